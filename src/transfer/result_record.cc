/*
 * Turns a result record into text for tools: one ToJson overload builds the whole JSON tree, using
 * IsoTimeText for the times and the other overload for the nested pace, and JsonLine flattens a
 * tree to a single line. The functions share no state. Parts that a record lacks are left out as
 * keys, except a file's missing digest, which is written as null.
 */
#include "transfer/result_record.h"

#include "log/log_text.h"

namespace velmoran {

std::string ImageTypeName(int32_t image_type) {
  switch (image_type) {
    case 1:
      return "Firmware";
    case 2:
      return "Snapshot";
    default:
      return "Unknown";
  }
}

// The separator check keeps a sibling folder from matching: with root "/img", "/img/a/b" gives
// "a/b", but "/img2/a" stays whole. A path equal to the root, or any path under an empty root,
// also comes back unchanged. The comparison is byte for byte, so letter case counts.
std::string PathBelowRoot(const std::string& path, const std::string& root) {
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      (path[root.size()] == '\\' || path[root.size()] == '/')) {
    return path.substr(root.size() + 1);
  }
  return path;
}

// The text carries no UTC offset, so a reader has to know the service's time zone.
std::string IsoTimeText(const LocalTime& time) {
  return LogText("%04d-%02d-%02dT%02d:%02d:%02d", time.year, time.month, time.day, time.hour,
                 time.minute, time.second);
}

nlohmann::json ToJson(const ResultRecord& record) {
  nlohmann::json clients = nlohmann::json::array();
  for (const ResultRecord::Client& client : record.clients) {
    clients.push_back({{"address", client.address},
                       {"mac", client.mac},
                       {"given_up", client.given_up},
                       {"outcome", client.outcome},
                       {"file", client.file},
                       {"files_reported", client.files_reported},
                       {"resend_requests", client.resend_requests}});
  }
  nlohmann::json files = nlohmann::json::array();
  for (const ResultRecord::File& file : record.files) {
    files.push_back(
        {{"name", file.name},
         {"size", file.size},
         {"sha256", file.sha256.empty() ? nlohmann::json(nullptr) : nlohmann::json(file.sha256)}});
  }
  nlohmann::json json = {
      {"schedule", record.schedule},
      {"run", record.run},
      {"reason", record.reason},
      {"start_time", IsoTimeText(record.start_time)},
      {"end_time", IsoTimeText(record.end_time)},
      {"type", record.type},
      {"path", record.path},
      {"registered_clients", record.registered_clients},
      {"lost_clients", record.lost_clients},
      {"file_count", record.file_count},
      {"file_success_count", record.file_success_count},
      {"clients_in_position", record.clients_in_position},
      {"task_count", record.task_count},
      {"clients", std::move(clients)},
      {"files", std::move(files)},
  };
  if (!record.changed_file.empty())
    json["changed_file"] = record.changed_file;
  if (record.pace)
    json["pace"] = ToJson(*record.pace);
  if (record.times) {
    json["time_summary"] = {
        {"schedule_seconds", record.times->schedule_seconds},
        {"sending_seconds", record.times->sending_seconds},
        {"collect_seconds", record.times->collect_seconds},
        {"waiting_seconds", record.times->waiting_seconds},
        {"idle_seconds", record.times->idle_seconds},
    };
  }
  return json;
}

nlohmann::json ToJson(const SchedulePace& pace) {
  return {{"datagrams", pace.datagrams}, {"ms", pace.ms}, {"adaptive", pace.adaptive}};
}

// An indent of -1 keeps the dump on one line, and line breaks inside strings are escaped, so a
// record cannot spill onto a second line. Valid non-ASCII text stays as UTF-8.
std::string JsonLine(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmoran
