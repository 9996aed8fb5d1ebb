#include "client_run.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error_text.h"
#include "fetch_report.h"
#include "file_digest.h"
#include "network_link.h"
#include "platform/clock.h"
#include "platform/wire_protocol.h"
#include "set_walk.h"

namespace velmoran::client {

namespace {

// A line on the error output: a problem, or what the client is doing where no progress bar
// shows it.
void Say(std::FILE* err, const std::string& text) {
  std::fprintf(err, "velmoran-client: %s\n", text.c_str());
  std::fflush(err);
}

int MillisecondsOf(double seconds) {
  return static_cast<int>(std::lround(seconds * 1000));
}

}  // namespace

int RunClient(const ClientOptions& options, std::FILE* out, std::FILE* err) {
  const std::optional<Target> target = ParseTarget(options.target, options.one_file);
  if (!target.has_value()) {
    Say(err, "\"" + options.target +
                 "\" is neither an image set (firmware/T1) nor a file of one "
                 "(firmware/T1/wes.f01)");
    return kExitUsage;
  }
  if (options.first_index.has_value() && !target->is_set) {
    Say(err, "--from needs an image set as PATH, not the file " + target->path);
    return kExitUsage;
  }
  const Ipv4Endpoint server{options.server, options.port};
  uint32_t interface = options.interface;
  if (interface == 0) {
    const Result<uint32_t> local = LocalAddressTowards(server);
    if (!local.ok()) {
      Say(err, "no route to " + DottedQuad(server.address) + ": " + ErrorText(local.error()));
      return kExitFailed;
    }
    interface = local.value();
  }
  std::error_code made;
  std::filesystem::create_directories(options.output, made);
  if (made) {
    Say(err, "cannot make the folder " + options.output.string() + ": " + made.message());
    return kExitFailed;
  }
  Result<NetworkLink> link = NetworkLink::Open(server, interface, options.timeout_seconds * 1000);
  if (!link.ok()) {
    Say(err, "cannot receive on UDP port " + std::to_string(kMulticastPort) + ": " +
                 ErrorText(link.error()));
    return kExitFailed;
  }

  const std::unique_ptr<Clock> clock = MakeSystemClock();
  std::mt19937 random{std::random_device{}()};
  std::bernoulli_distribution dropped(options.drop_percent / 100);
  FetchSettings settings;
  settings.protocol = options.old_protocol ? 0 : 1;
  settings.service_addresses = {server.address};
  if (options.data_source != 0 && options.data_source != server.address)
    settings.service_addresses.push_back(options.data_source);
  settings.retries = options.retries;
  settings.first_datagram_wait_ms = options.wait_seconds * 1000;
  settings.silence_timeout_ms = options.timeout_seconds * 1000;
  if (options.drop_percent > 0)
    settings.drop = [&] { return dropped(random); };
  settings.progress_delay_ms = MillisecondsOf(options.progress_delay_seconds);
  settings.stop_after_percent = options.stop_after_percent;
  settings.ask_at_percent = options.ask_at_percent;
  settings.notice = [&](const std::string& text) { Say(err, text); };

  const bool show_bar = !options.json && isatty(fileno(out)) == 1;
  const FetchOne fetch = [&](const std::string& request_path) {
    const std::string name = std::filesystem::path(request_path).filename().string();
    std::optional<ProgressBar> bar;
    ProgressCallback progress;
    if (show_bar) {
      // The bar shows the wait, redrawn, and then the blocks.
      bar.emplace(out, name);
      progress = [&](const FetchProgress& now) { bar->Update(now); };
    } else {
      // Elsewhere one line says that the client waits, and what for.
      progress = [&, said = false](const FetchProgress& now) mutable {
        if (now.waiting && !said) {
          Say(err, request_path + ": " + kWaitingText);
          said = true;
        }
      };
    }
    FetchResult result =
        FetchFile(link.value(), *clock, request_path, options.output / name, settings, progress);
    // Only the first file waits for another client's transfer; the set's next files follow.
    settings.ask_at_percent.reset();
    return result;
  };
  bool powered_off = false;
  // The files' lines wait for the end of the walk: each completed file is read back for its
  // SHA-256 only then, so that no file's reading holds up the request for the next one, which
  // the whole fleet's next transfer waits for. A problem is said at once.
  std::vector<std::pair<std::string, FetchResult>> fetched;
  const ReportFile report = [&](const std::string& request_path, const FetchResult& result) {
    powered_off = powered_off || result.status == FetchStatus::kPoweredOff;
    fetched.emplace_back(request_path, result);
    // On a terminal the summary line says it, at the end.
    if (result.status != FetchStatus::kComplete && !show_bar)
      Say(err, SummaryLine(request_path, result));
  };
  const auto print_fetched = [&] {
    for (auto& [request_path, result] : fetched) {
      if (result.status == FetchStatus::kComplete)
        result.sha256 =
            Sha256OfFile(options.output / std::filesystem::path(request_path).filename());
      const std::string line =
          options.json ? JsonLine(request_path, result) : SummaryLine(request_path, result);
      std::fprintf(out, "%s\n", line.c_str());
    }
    std::fflush(out);
  };

  // A machine that boots later than the others.
  if (options.start_delay_seconds > 0)
    link.value().Pause(MillisecondsOf(options.start_delay_seconds));
  if (!target->is_set) {
    const FetchResult result = fetch(target->path);
    report(target->path, result);
    print_fetched();
    if (powered_off)
      return kExitPoweredOff;
    return result.status == FetchStatus::kComplete ? kExitComplete : kExitFailed;
  }
  const WalkOutcome walk = WalkSet(target->path, options.first_index.value_or(0), fetch, report);
  print_fetched();
  // Where the walk ended says whether the set is whole: it ends at the first file the service
  // does not have, as every set does, also at a misnamed or missing one.
  if (options.json)
    std::fprintf(out, "%s\n", SetEndJson(target->path, walk).c_str());
  else if (walk.ok)
    std::fprintf(out, "%s\n", SetEndLine(target->path, walk).c_str());
  std::fflush(out);
  if (!walk.ok)
    Say(err, SetEndLine(target->path, walk));
  if (powered_off)
    return kExitPoweredOff;
  return walk.ok ? kExitComplete : kExitFailed;
}

}  // namespace velmoran::client
