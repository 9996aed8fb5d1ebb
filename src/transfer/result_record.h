#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "state/schedule.h"

namespace velmoran {

// The figures of one result report, as the report logs them, with the schedule's clients:
// what the records file and the status service give to the administrators' own tools.
struct ResultRecord {
  struct Client {
    std::string address;
    std::string mac;  // empty when unknown
    bool given_up = false;
    // How it ended: "complete" (it reported the set's last file), or where it stood at the close
    // ("reported", "receiving", "waiting", "silent", "given up"), with the file.
    std::string outcome;
    std::string file;
    int32_t files_reported = 0;
    int32_t resend_requests = 0;
  };
  // A file of the set as the schedule sent it.
  struct File {
    std::string name;
    uint32_t size = 0;
    std::string sha256;  // empty when no full pass of it was sent
  };
  // The time summary, for the reasons that print it.
  struct Times {
    double schedule_seconds = 0;
    double sending_seconds = 0;
    double collect_seconds = 0;
    double waiting_seconds = 0;
    double idle_seconds = 0;
  };

  int32_t schedule = 0;  // the slot, reused by later schedules
  std::string run;       // the schedule's run id, unique to it
  int32_t reason = 0;
  LocalTime start_time;
  LocalTime end_time;
  std::string type;  // "Firmware", "Snapshot" or "Unknown"
  std::string path;  // the set's folder, below the image root
  int32_t registered_clients = 0;
  int32_t lost_clients = 0;
  int32_t file_count = 0;
  int32_t file_success_count = 0;
  int32_t clients_in_position = 0;
  int32_t task_count = 0;
  std::optional<Times> times;
  std::vector<Client> clients;
  std::vector<File> files;
  std::string changed_file;          // for CloseReason::kFileChanged: the file changed in place
  std::optional<SchedulePace> pace;  // the schedule's last pace; none when it sent nothing
};

// "Firmware" (1), "Snapshot" (2) or "Unknown", as the result report names a set's image type.
std::string ImageTypeName(int32_t image_type);

// `path` below `root` and the separator after it; as it is when it lies elsewhere.
std::string PathBelowRoot(const std::string& path, const std::string& root);

// "YYYY-MM-DDThh:mm:ss", the service's local time.
std::string IsoTimeText(const LocalTime& time);

nlohmann::json ToJson(const ResultRecord& record);
// {"datagrams": 20, "ms": 1, "adaptive": false}
nlohmann::json ToJson(const SchedulePace& pace);

// One line of JSON, without a line end. Bytes that are not UTF-8 (a client's path, say)
// become U+FFFD instead of failing.
std::string JsonLine(const nlohmann::json& json);

}  // namespace velmoran
