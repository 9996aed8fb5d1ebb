/*
 * Turns the JSON snapshot of the service's state into Prometheus text. A small builder appends to
 * one string, and MetricsText writes each family's header directly followed by its samples,
 * because the format wants a family's lines together. Running totals are copied from the
 * snapshot's counters, while gauges are tallied here from its arrays of tasks, schedules, clients
 * and warnings. The snapshot is const, and indexing a const json by a missing key is undefined, so
 * the members read here must exist under exactly these names.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "status/status_report.h"

namespace velmoran {

namespace {

using nlohmann::json;

// Builds the exposition: each family's HELP and TYPE lines, then its samples.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    text_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
  }
  // Without a label the braces are left out altogether. Sample("velmoran_tasks", 2, "state",
  // "Waiting") appends velmoran_tasks{state="Waiting"} 2 and a line break.
  void Sample(std::string_view name, const json& value, std::string_view label = {},
              std::string_view label_value = {}) {
    text_ += name;
    if (!label.empty())
      text_ += "{" + std::string(label) + "=\"" + LabelValue(label_value) + "\"}";
    text_ += " " + Number(value) + "\n";
  }
  // One sample per member of `values`, labelled with the member's name.
  void Samples(std::string_view name, std::string_view label, const json& values) {
    for (const auto& [key, value] : values.items())
      Sample(name, value, label, key);
  }
  // Moves the text out instead of copying it, so this has to be the last call on the builder.
  std::string Take() { return std::move(text_); }

 private:
  // A label value with its backslashes, quotes and line breaks escaped, as the format asks.
  static std::string LabelValue(std::string_view value) {
    std::string escaped;
    for (const char ch : value) {
      // A raw line break would end the sample in the middle of its label, so it becomes a
      // backslash and the letter n; the continue keeps the break itself from being appended below.
      if (ch == '\n') {
        escaped += "\\n";
        continue;
      }
      // Only the backslash goes in here and the character follows below, so a"b becomes a\"b.
      if (ch == '\\' || ch == '"')
        escaped += '\\';
      escaped += ch;
    }
    return escaped;
  }
  static std::string Number(const json& value) {
    // Seventeen significant digits are enough to read the same double back, and the longest such
    // text, about 24 characters, fits the buffer easily.
    if (value.is_number_float()) {
      char text[64];
      std::snprintf(text, sizeof(text), "%.17g", value.get<double>());
      return text;
    }
    // An integer dumps as its plain digits. A JSON string would keep its quotes and spoil the
    // line, so values passed in must be numbers; text such as the version travels as a label
    // instead.
    return value.dump();
  }

  std::string text_;
};

}  // namespace

std::string MetricsText(const json& snapshot) {
  const json& counters = snapshot["counters"];
  Exposition out;
  out.Family("velmoran_requests_total", "counter", "Requests received, by type.");
  out.Samples("velmoran_requests_total", "type", counters["requests"]);
  out.Family("velmoran_replies_total", "counter", "Replies sent, by code.");
  out.Samples("velmoran_replies_total", "code", counters["replies"]);
  out.Family("velmoran_datagrams_sent_total", "counter", "Multicast datagrams sent, by kind.");
  out.Samples("velmoran_datagrams_sent_total", "kind", counters["datagrams"]);
  out.Family("velmoran_datagram_bytes_sent_total", "counter",
             "Bytes of the multicast datagrams sent, by kind.");
  out.Samples("velmoran_datagram_bytes_sent_total", "kind", counters["datagram_bytes"]);
  out.Family("velmoran_resend_blocks_total", "counter",
             "Blocks sent by Resend tasks, once per block.");
  out.Sample("velmoran_resend_blocks_total", counters["resend_blocks"]);
  out.Family("velmoran_datagram_send_errors_total", "counter",
             "Multicast datagrams that could not be sent.");
  out.Sample("velmoran_datagram_send_errors_total", counters["datagram_send_errors"]);
  out.Family("velmoran_transfers_total", "counter", "Transfers run to their end.");
  out.Sample("velmoran_transfers_total", counters["transfers"]);
  out.Family("velmoran_files_changed_total", "counter",
             "Transfers ended because their file was changed in place after its request.");
  out.Sample("velmoran_files_changed_total", counters["files_changed"]);
  out.Family("velmoran_transfer_seconds_total", "counter", "Seconds spent sending transfers.");
  out.Sample("velmoran_transfer_seconds_total", counters["transfer_seconds"]);
  out.Family("velmoran_clients_given_up_total", "counter",
             "Clients given up in their schedules, each time one was.");
  out.Sample("velmoran_clients_given_up_total", counters["clients_given_up"]);
  out.Family(
      "velmoran_results_total", "counter",
      "Result reports of ended schedules, by reason: finished, no response, file changed, or "
      "closed by the administrator.");
  out.Samples("velmoran_results_total", "reason", counters["results"]);

  // Tasks by state, every state listed so that a state's series does not vanish at zero.
  std::map<std::string, int> states = {{"Created", 0}, {"Waiting", 0},  {"Transferring", 0},
                                       {"Sealed", 0},  {"Cooldown", 0}, {"Closing", 0}};
  // Indexing the map adds a name that is not listed above, starting at zero, so such a state gets
  // its own series instead of being lost.
  for (const json& task : snapshot["tasks"])
    ++states[task["state"].get<std::string>()];
  out.Family("velmoran_tasks", "gauge", "Tasks by state.");
  for (const auto& [state, count] : states)
    out.Sample("velmoran_tasks", count, "state", state);
  double longest_wait = 0;
  for (const json& task : snapshot["tasks"]) {
    // TaskJson writes this member only for a task in the waiting state with a recorded start, so
    // its presence has to be tested before it is read. With no such task the maximum stays at its
    // initial 0.
    if (task.contains("admission_wait_seconds"))
      longest_wait = std::max(longest_wait, task["admission_wait_seconds"].get<double>());
  }
  out.Family(
      "velmoran_tasks_waiting_longest_seconds", "gauge",
      "Seconds the longest-waiting task has been Waiting for its turn to send; 0 when none.");
  out.Sample("velmoran_tasks_waiting_longest_seconds", longest_wait);

  int registered = 0;
  int given_up = 0;
  // The snapshot holds only schedules in use, so the array's size serves as the gauge below.
  // Clients served alone sit in a separate array and are not counted here.
  for (const json& schedule : snapshot["schedules"]) {
    for (const json& client : schedule["clients"]) {
      ++registered;
      // This tallies the flags as they stand now, unlike the running total taken from the counters
      // above.
      given_up += client["given_up"].get<bool>() ? 1 : 0;
    }
  }
  out.Family("velmoran_schedules_in_use", "gauge", "Update schedules in use.");
  out.Sample("velmoran_schedules_in_use", snapshot["schedules"].size());
  out.Family("velmoran_clients_registered", "gauge", "Clients registered in the schedules.");
  out.Sample("velmoran_clients_registered", registered);
  out.Family("velmoran_clients_given_up", "gauge", "Registered clients given up.");
  out.Sample("velmoran_clients_given_up", given_up);
  out.Family("velmoran_clients_black_listed", "gauge", "Clients on the black list.");
  out.Sample("velmoran_clients_black_listed", snapshot["black_list"].size());

  out.Family("velmoran_log_lines_written_total", "counter", "Lines written to the log file.");
  out.Sample("velmoran_log_lines_written_total", counters["log_lines_written"]);
  out.Family("velmoran_log_lines_dropped_total", "counter",
             "Log lines dropped while the log file could not be written.");
  out.Sample("velmoran_log_lines_dropped_total", counters["log_lines_dropped"]);
  // Warnings by kind, every kind listed so that a kind's series does not vanish at zero.
  std::map<std::string, int> warnings = {
      {"file_changed", 0}, {"image_set", 0}, {"log", 0},           {"multicast_interface", 0},
      {"send", 0},         {"settings", 0},  {"status_address", 0}};
  // Each entry adds one whatever its own count says: a single warning raised 40 times still shows
  // as 1.
  for (const json& warning : snapshot["warnings"])
    ++warnings[warning["kind"].get<std::string>()];
  out.Family("velmoran_warnings", "gauge", "Current warnings, by kind.");
  for (const auto& [kind, count] : warnings)
    out.Sample("velmoran_warnings", count, "kind", kind);

  out.Family("velmoran_uptime_seconds", "gauge", "Seconds since the service started.");
  out.Sample("velmoran_uptime_seconds", snapshot["uptime_seconds"]);
  out.Family("velmoran_build_info", "gauge", "The service's version, as a label.");
  // The value is a constant 1; the information is in the label, which queries can join to other
  // series.
  out.Sample("velmoran_build_info", 1, "version", snapshot["version"].get<std::string>());
  return out.Take();
}

}  // namespace velmoran
