/*
 * Writes a report on whether the service could run from a given installation folder, with exit
 * status 0 when no problem was found and 1 otherwise. CheckInstallation tests the path, reads the
 * settings once together with the source of each value, and hands both to the report functions in
 * turn, followed by the image sets and the log folder. They all write through one CheckReport,
 * which prints each line at once and adds up the problems; Finish turns that sum into the last
 * line and the status. Only an unusable APP_PATH ends the report early, so one run can name
 * several problems.
 */
#include "service/installation_check.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/read_xml_config.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/multicast_interface.h"
#include "platform/text.h"
#include "platform/wire_protocol.h"
#include "request/image_set.h"
#include "service/service_host.h"
#include "state/task.h"

namespace velmoran {

namespace {

// The most bytes of a settings text the report quotes.
constexpr size_t kMaxQuotedBytes = 64;

// Each word serves both as the folder's name under the installation folder and as the first part
// of a set path such as "snapshot/NAME".
constexpr std::string_view kImageFolders[] = {"firmware", "snapshot"};

// The report being written, and the problems it has named.
class CheckReport {
 public:
  // Keeps a reference to the stream, which has to outlive the report.
  explicit CheckReport(std::ostream& out) : out_(out) {}

  // For facts that leave the exit status alone; whatever should turn it to 1 has to go through
  // Problem.
  void Line(std::string_view text) { out_ << text << '\n'; }
  // A line about something that keeps the service from running cleanly; `count` problems.
  void Problem(std::string_view indent, std::string_view text, size_t count = 1) {
    // The text is one line even when `count` is larger, so the final number can exceed the number
    // of "problem:" lines.
    out_ << indent << "problem: " << text << '\n';
    problems_ += count;
  }
  // The last line: "ready", or how many problems there are.
  int Finish() {
    if (problems_ == 0) {
      out_ << "ready\n";
      return 0;
    }
    out_ << problems_ << (problems_ == 1 ? " problem\n" : " problems\n");
    return 1;
  }

 private:
  std::ostream& out_;
  size_t problems_ = 0;
};

std::string Quoted(std::string_view text) {
  return "\"" + std::string(Utf8Prefix(text, kMaxQuotedBytes)) + "\"";
}

// Returns a view into `text`, which has to stay alive as long as the result is used. For "  80 \n"
// the first kept character is at 2 and the last at 3, so the length is 3 - 2 + 1 = 2 and the
// result "80". Once a first character is found a last one exists too, so the second search cannot
// fail.
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Gives the first entry with that key, or null when there is none, which callers have to test. The
// pointer leads into `sources` and is good only while that vector is unchanged.
const SettingSource* FindSource(const std::vector<SettingSource>& sources, std::string_view key) {
  for (const SettingSource& source : sources) {
    if (source.key == key)
      return &source;
  }
  return nullptr;
}

// Where a value in force came from, as the report says it; `shown` is the value as the report
// shows it, to tell whether the file wrote it in another form.
std::string OriginText(const SettingSource* source, std::string_view shown) {
  if (source == nullptr)
    return "built-in: the file has no such element";
  switch (source->origin) {
    case SettingOrigin::kFile:
      // The comparison ignores surrounding blanks but the quotation keeps them: " 80 " shown as 80
      // is plainly "from the file", while " 080 " adds: written " 080 ".
      if (Trimmed(source->text) != shown)
        return "from the file, written " + Quoted(source->text);
      return "from the file";
    case SettingOrigin::kNoFile:
      return "built-in: there is no settings file";
    case SettingOrigin::kUnloadable:
      return "built-in: the settings file cannot be loaded";
    case SettingOrigin::kMissing:
      return "built-in: the file has no such element, or it has no text";
    case SettingOrigin::kUnusable:
      return "built-in: the file's value " + Quoted(source->text) + " cannot be used";
  }
  // Reached only by an origin outside the cases above; the function must still return a string.
  return {};
}

void ReportSettingsFile(const std::string& app_path, const std::vector<SettingSource>& sources,
                        CheckReport& report) {
  const std::string path = NativePath(SettingsFilePath(app_path));
  // The first entry's origin speaks for the whole file, and an empty list is taken as no file at
  // all.
  const SettingOrigin origin = sources.empty() ? SettingOrigin::kNoFile : sources.front().origin;
  if (origin == SettingOrigin::kNoFile) {
    // A missing file is not a problem, since the built-in values are enough to run with.
    report.Line("Settings file " + path + ": none there; every setting takes its built-in value");
  } else if (origin == SettingOrigin::kUnloadable) {
    report.Line("Settings file " + path);
    // The reason is taken from the first entry's text. An unloadable file is counted here once;
    // ReportSettings prints its values as plain lines, so it does not add a problem for each
    // setting.
    report.Problem("  ", "it cannot be loaded (" + sources.front().text +
                             "); every setting takes its built-in value");
  } else {
    report.Line("Settings file " + path);
  }
}

void ReportSettings(const Settings& settings, const std::vector<SettingSource>& sources,
                    CheckReport& report) {
  report.Line("Settings:");
  for (const auto& [name, value] : SettingValues(settings)) {
    // Source keys start with "//" and the names of the values do not, so the prefix is added for
    // the lookup.
    const SettingSource* source = FindSource(sources, "//" + name);
    const std::string shown = std::to_string(value);
    const std::string text = name + " = " + shown + " (" + OriginText(source, shown) + ")";
    // Only a value that the file gives but that cannot be used is a problem; a missing element is
    // an ordinary way to get the built-in value.
    if (source != nullptr && source->origin == SettingOrigin::kUnusable)
      report.Problem("  ", text);
    else
      report.Line("  " + text);
  }
}

// The prompt rounds' settings, when the file has their elements.
void ReportPromptRounds(const Settings& settings, const std::vector<SettingSource>& sources,
                        CheckReport& report) {
  // Prints nothing when the element has no entry, so a file that does not use these settings gets
  // no lines about them.
  const auto report_one = [&](std::string_view key, const std::string& shown) {
    const SettingSource* source = FindSource(sources, key);
    if (source == nullptr)
      return;
    // Drops the leading "//": "//ReSending/Prompt" is reported as "ReSending/Prompt".
    const std::string name(key.substr(2));
    if (source->origin == SettingOrigin::kUnusable) {
      report.Problem("  ", name + ": the file's value " + Quoted(source->text) +
                               " cannot be used, so the setting is left out");
    } else {
      report.Line("  " + name + " = " + shown + " (" + OriginText(source, shown) + ")");
    }
  };
  // The text is built before report_one looks for the element, so an unset value needs a stand-by;
  // 0 is what is shown for it.
  report_one("//InitialFile/Expected_Clients",
             std::to_string(settings.InitialFileExpectedClients.value_or(0)));
  report_one("//ReSending/Prompt", settings.PromptResending() ? "1" : "0");
}

void ReportStatusAddress(const Settings& settings, const std::vector<SettingSource>& sources,
                         CheckReport& report) {
  const SettingSource* source = FindSource(sources, "//Status_Address");
  const std::string shown = StatusAddressText(settings.StatusAddress);
  // The file's own trimmed text is passed as the shown value, so OriginText finds no difference
  // and does not quote the address a second time.
  const std::string origin =
      source != nullptr ? OriginText(source, Trimmed(source->text)) : "built-in";
  const std::string text = "Status service " + shown + " (" + origin + ")";
  // An unusable address ends here, because the tests below would describe the setting in force and
  // not what the file asked for.
  if (source != nullptr && source->origin == SettingOrigin::kUnusable) {
    report.Problem("", text);
    return;
  }
  // No address means that the status service is off, which is a valid choice and not a problem.
  // The test also guards the access to the address below.
  if (!settings.StatusAddress) {
    report.Line(text + ": off");
    return;
  }
  const uint32_t address = settings.StatusAddress->address;
  if (address == 0) {
    report.Line(text + ": every interface of this machine");
  } else if (address >> 24 == 127) {
    report.Line(text + ": this machine only");
  } else if (const std::optional<NetworkInterface> found =
                 FindNetworkInterface(DottedQuad(address))) {
    report.Line(text + ": interface " + found->name);
  } else {
    report.Problem("", text + ": no interface of this machine has " + DottedQuad(address) +
                           ", so the status service cannot listen there");
  }
}

void ReportMulticastInterface(const Settings& settings, const std::vector<SettingSource>& sources,
                              CheckReport& report) {
  const std::string& wanted = settings.MulticastInterface;
  if (wanted.empty()) {
    const SettingSource* source = FindSource(sources, "//Multicast_Interface");
    const std::string not_set = std::string("Multicast interface not set") +
                                (source != nullptr ? " (its element has no text)" : "") +
                                ": the system's routing chooses";
    // With no interface named, the system is asked which one it would use to reach the multicast
    // group, so the report can show the outcome of the routing.
    const Result<NetworkInterface> routed =
        RoutedInterface(ParseDottedQuad(kCurrentGroupText).value_or(0));
    // Having no route is the only problem in this branch; a route whose interface has no name is
    // still reported, just without the details.
    if (!routed.ok()) {
      report.Problem("", not_set + ", but no route leads to the multicast group " +
                             kCurrentGroupText + " (" + ErrorText(routed.error()) +
                             "): name the server's interface in Multicast_Interface or add a "
                             "224.0.0.0/4 route");
    } else if (!routed.value().name.empty()) {
      report.Line(not_set + " " + routed.value().name + " (" + DottedQuad(routed.value().address) +
                  ")");
    } else {
      report.Line(not_set);
    }
    return;
  }
  const std::string named = "Multicast interface " + Quoted(wanted) + " (from the file)";
  // The setting may be an interface name or an address; the line shows both for the interface that
  // was found.
  if (const std::optional<NetworkInterface> found = FindNetworkInterface(wanted)) {
    report.Line(named + ": datagrams leave through " + found->name + " (" +
                DottedQuad(found->address) + ")");
  } else {
    report.Problem("", named +
                           ": no interface of this machine has that name or address; the "
                           "system's routing would choose");
  }
}

std::string KindText(SetFileKind kind) {
  switch (kind) {
    case SetFileKind::kSingleFile:
      return "single file";
    case SetFileKind::kPartitionImage:
      return "partition image";
    case SetFileKind::kArchive:
      return "first archive";
    case SetFileKind::kContinuation:
      return "continuation file";
  }
  return {};
}

void ReportImageSet(const std::string& app_path, const std::string& set_path, CheckReport& report) {
  const ImageSetCheck check = CheckImageSet(app_path, set_path);
  // Without a listing there are no counts or files to report, so the set ends with this one
  // problem.
  if (!check.listed) {
    report.Problem("  ", set_path + ": the folder cannot be listed");
    return;
  }
  report.Line("  " + set_path + ": Total Files " + std::to_string(check.file_count) +
              ", last file index " + std::to_string(check.last_file_index));
  if (check.files.empty())
    report.Line("    no file a client asks for");
  for (const SetFile& file : check.files) {
    report.Line("    " + file.name + ": " + KindText(file.kind) + ", index " +
                std::to_string(file.index));
  }
  for (const SetWarning& warning : check.warnings)
    report.Problem("    ", warning.text);
  // Doubts beyond those listed share one line but count in full: with 5 warnings and 3 left off,
  // the set adds 8 problems.
  if (check.left_off > 0) {
    report.Problem("    ", std::to_string(check.left_off) + " more doubts about this set",
                   check.left_off);
  }
}

void ReportImageSets(const std::string& app_path, CheckReport& report) {
  report.Line("Image sets:");
  for (const std::string_view word : kImageFolders) {
    const std::string folder = app_path + "\\" + std::string(word);
    const Result<std::vector<FolderEntry>> entries = ListFolder(folder, "*");
    // A folder that cannot be listed gets a plain line, so an installation with only one of the
    // two can still be "ready".
    if (!entries.ok()) {
      report.Line("  no " + std::string(word) + " folder (" + NativePath(folder) + ")");
      continue;
    }
    bool any = false;
    for (const FolderEntry& entry : entries.value()) {
      // Each set is a folder of its own; loose files beside the sets are passed over and do not
      // count as one.
      if (!entry.is_folder)
        continue;
      any = true;
      ReportImageSet(app_path, std::string(word) + "/" + entry.name, report);
    }
    if (!any)
      report.Line("  no set in the " + std::string(word) + " folder");
  }
}

// Writable for the user running the check.
bool Writable(const std::string& path) {
  // access() judges by the real user and group ids, so the answer holds for whoever runs the
  // check, which need not be the account the service runs as. A path that does not exist also
  // gives false.
  return ::access(NativePath(path).c_str(), W_OK) == 0;
}

void ReportLogFolder(const std::string& app_path, CheckReport& report) {
  const std::string folder = app_path + "\\logs";
  const std::string shown = "Log folder " + NativePath(folder);
  // Tested before writability, because Writable alone could not tell a missing folder from a
  // protected one.
  if (!ListFolder(folder, "*").ok()) {
    report.Problem("", shown + ": missing, so the service would run without a log");
    return;
  }
  if (!Writable(folder)) {
    report.Problem("", shown + ": not writable, so the service would run without a log");
    return;
  }
  const std::string log_file = folder + "\\Velmoran.log";
  // A log file that is not there yet is fine, since the writable folder lets it be created; an
  // existing one needs its own test because its permissions are separate from the folder's.
  if (CheckExists(log_file).ok() && !Writable(log_file)) {
    report.Problem("", shown + ": Velmoran.log there is not writable");
    return;
  }
  report.Line(shown + ": writable");
}

}  // namespace

int CheckInstallation(const std::string& app_path, std::ostream& out) {
  CheckReport report(out);
  if (app_path.empty()) {
    report.Problem("", "APP_PATH is not set, so the service would stay idle");
    return report.Finish();
  }
  // The length is in bytes, and a path of exactly the limit is accepted.
  if (app_path.size() > ServiceHost::kMaxAppPath) {
    report.Problem("", "APP_PATH is longer than " + std::to_string(ServiceHost::kMaxAppPath) +
                           " characters, so the service would stay idle");
    return report.Finish();
  }
  // A folder that cannot be listed is counted, but the report goes on.
  if (ListFolder(app_path, "*").ok())
    report.Line("Installation folder " + NativePath(app_path));
  else
    report.Problem("", "Installation folder " + NativePath(app_path) + ": it cannot be listed");

  // Read as the service reads them at start, without a log.
  const std::unique_ptr<Clock> clock = MakeSystemClock();
  // Declared after the clock it is given, so that it is destroyed before it.
  Logger no_log(*clock, "");
  std::vector<SettingSource> sources;
  // Fills `sources` as well, so this has to come before the report functions that look up where a
  // value came from.
  const Settings settings = readXMLConfig(app_path, no_log, &sources);
  ReportSettingsFile(app_path, sources, report);
  ReportSettings(settings, sources, report);
  ReportPromptRounds(settings, sources, report);
  ReportStatusAddress(settings, sources, report);
  ReportMulticastInterface(settings, sources, report);
  ReportImageSets(app_path, report);
  ReportLogFolder(app_path, report);
  return report.Finish();
}

}  // namespace velmoran
