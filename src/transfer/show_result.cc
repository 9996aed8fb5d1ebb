/*
 * Reports how a schedule ended. ShowResult gathers the schedule's counters, clients and files into
 * one record, logs them as a text block, and for certain reasons also writes the record as a JSON
 * line. It then stores the record and the schedule's timeline in two bounded histories and counts
 * the reason. Those histories and totals are shared under recent_lock_, and the reading methods
 * return copies taken under the same lock.
 */
#include "transfer/show_result.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "log/log_text.h"

namespace velmoran {

namespace {

constexpr std::string_view kTag = "ShowResult";
constexpr std::string_view kEmptyLine = "EMPTYLINE";
constexpr std::string_view kHeader =
    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> Result <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<";
constexpr std::string_view kFooter =
    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>><<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<";

// These values must agree with the cases in ImageTypeName, which names the type in the record
// while these choose the logged line.
constexpr int32_t kFirmwareType = 1;
constexpr int32_t kSnapshotType = 2;

std::string TimeText(const char* label, const LocalTime& time) {
  return LogText("%s%04d-%02d-%02d %02d:%02d:%02d", label, time.year, time.month, time.day,
                 time.hour, time.minute, time.second);
}

}  // namespace

// An index outside 0 to kScheduleCount - 1 is ignored without a log line, so the table access
// below stays in range.
void ResultReport::ShowResult(int32_t schedule_index, CloseReason reason) {
  if (schedule_index < 0 || schedule_index >= kScheduleCount)
    return;
  const Schedule& schedule = tables_.schedules[schedule_index];
  const auto log = [this](int line, std::string_view text) { logger_.WriteLog(kTag, line, text); };

  ResultRecord record;
  record.schedule = schedule_index;
  record.run = schedule.RunId();
  record.reason = static_cast<int32_t>(reason);
  record.start_time = schedule.StartTime();
  record.end_time = clock_.LocalNow();
  // Loaded once, so that the record and the logged type line agree even if the field changes
  // meanwhile.
  const int32_t image_type = schedule.ImageType.load();
  record.type = ImageTypeName(image_type);
  const std::string set_path = schedule.SetPath();
  record.path = PathBelowRoot(set_path, image_root_);
  record.registered_clients = schedule.ClientCount.load();
  record.lost_clients = registry_.CountGivenUp(schedule_index);
  record.file_count = schedule.FileCount.load();
  record.file_success_count = schedule.FileSuccessCount.load();
  record.clients_in_position = schedule.ClientsInPosition.load();
  record.task_count = schedule.TaskCounter.load();
  if (const SchedulePace pace = schedule.Pace(); pace.datagrams > 0)
    record.pace = pace;
  const int32_t last_file_index = schedule.LastFileIndex.load();
  // Fetched once before the loop, so every client is judged against the same list and the same
  // last file index.
  const std::vector<ClientState> states = tables_.client_states.Of(
      schedule_index, schedule.Generation.load(), last_file_index, clock_.Counter(), 0);
  for (const ClientNode& node : registry_.Nodes()) {
    if (node.ScheduleIndex != schedule_index)
      continue;
    ResultRecord::Client client;
    client.address = DottedQuad(node.Address.address);
    client.mac = node.MacText;
    client.given_up = node.GiveUp != 0;
    // A client with no entry in the states keeps this outcome, with an empty file and zero counts.
    // Having been given up outranks whatever phase its state shows.
    client.outcome = client.given_up ? "given up" : "waiting";
    // Matching is by address alone and does not stop at the first hit: if several states share an
    // address, the last one in the list decides.
    for (const ClientState& state : states) {
      if (state.address != node.Address.address)
        continue;
      client.file = state.file;
      client.files_reported = state.files_reported;
      client.resend_requests = state.resend_requests;
      if (!client.given_up) {
        // Both conditions are needed for "complete": with a last file index of 4, a client that
        // has reported file 3 gets its phase name instead.
        client.outcome =
            state.phase == ClientPhase::kReported && state.file_index == last_file_index
                ? "complete"
                : ClientPhaseName(state.phase);
      }
    }
    record.clients.push_back(std::move(client));
  }
  for (const PinnedFile& pinned : schedule.PinnedSet())
    record.files.push_back({pinned.name, pinned.file.size, pinned.sha256});
  if (reason == CloseReason::kFileChanged)
    record.changed_file = schedule.ChangedFile();

  log(2669, kEmptyLine);
  log(2670, kHeader);
  log(2672, LogText("Schedule ID: %d", schedule_index));
  log(2676, TimeText("Start Time: ", record.start_time));
  log(2683, TimeText("End Time:   ", record.end_time));
  if (image_type == kFirmwareType)
    log(2686, "Type: Firmware");
  else if (image_type == kSnapshotType)
    log(2688, "Type: Snapshot");
  else
    log(2690, "Type: Unknown");
  log(2693, LogText("Register clients: %d, lost clients: %d", record.registered_clients,
                    record.lost_clients));
  // The log shows the full path, while the record holds only the part below the image root.
  log(2696, LogText("Path: %s", set_path.c_str()));
  log(2699, LogText("File count: %d", record.file_count));
  log(2702, LogText("File success count: %d", record.file_success_count));
  log(2705, LogText("Client in Position: %d (All client request is receive. The First file would "
                    "not count)",
                    record.clients_in_position));
  log(2708, LogText("Task count: %d", static_cast<int>(record.task_count)));

  if (reason == CloseReason::kFinished || reason == CloseReason::kNoResponse) {
    // A schedule none of whose tasks ended has no end point of its own: it runs until now.
    int64_t end_counter = schedule.EndCounter.load();
    if (end_counter == 0)
      end_counter = clock_.Counter();
    // Counter differences are divided by this to give milliseconds: at 10 MHz it is 10,000, so
    // 600,000,000 ticks are 60,000 ms, logged as 60 seconds and 1 minute.
    const double ticks_per_ms = static_cast<double>(clock_.CounterFrequency()) / 1000.0;
    const double schedule_ms =
        static_cast<double>(end_counter - schedule.StartCounter.load()) / ticks_per_ms;
    const double send_seconds = schedule.SendSeconds.load();
    const double collect_ms = schedule.CollectMilliseconds.load();
    const double wait_ms = schedule.WaitMilliseconds.load();

    log(2756, "Time summary");
    log(2758, LogText("  Total Schedule Time: %03.03f/%03.02f Seconds/Minutes",
                      schedule_ms / 1000.0, schedule_ms / 60000.0));
    log(2761, LogText("  Total Spending Time: %03.03f seconds", send_seconds));
    log(2764, LogText("  Collect Client Time: %03.03f seconds", collect_ms / 1000.0));
    // The wait figure includes the collect time, so collecting is taken out here, but the idle
    // time below subtracts the whole wait just once. With a schedule of 60 s, 40 s sending, 15 s
    // wait and 5 s collecting, waiting is 10 s and idle 5 s. With 50 s sending the rest would be
    // -5 s, which becomes 0.
    log(2767, LogText("  Total Waiting Time : %03.03f seconds", (wait_ms - collect_ms) / 1000.0));
    // Tasks of a schedule send and gather side by side, so their sums may exceed the
    // schedule's time: the rest is then none.
    const double idle_ms = std::max(0.0, schedule_ms - send_seconds * 1000.0 - wait_ms);
    log(2770, LogText("  IDEL Time          : %03.03f seconds", idle_ms / 1000.0));
    // Filling this in is also what gets the record written as JSON below for these two reasons.
    record.times = ResultRecord::Times{
        .schedule_seconds = schedule_ms / 1000.0,
        .sending_seconds = send_seconds,
        .collect_seconds = collect_ms / 1000.0,
        .waiting_seconds = (wait_ms - collect_ms) / 1000.0,
        .idle_seconds = idle_ms / 1000.0,
    };
  }

  log(2773, kFooter);
  log(2774, kEmptyLine);

  // A schedule closed for a changed file, or by the administrator, has no time summary, but
  // its record tells what was sent before (and which file changed).
  if (record.times || reason == CloseReason::kFileChanged ||
      reason == CloseReason::kClosedByAdministrator)
    logger_.WriteRecord(JsonLine(ToJson(record)));
  // Fetched before recent_lock_ is taken, as the logging above is done, so readers of the
  // histories wait only for the short updates that follow.
  std::optional<ScheduleTimeline> timeline = tables_.timelines.Timeline(schedule_index);
  MutexLock guard(recent_lock_);
  if (timeline) {
    timeline->finished = true;
    // Uses record.path, so this block has to stay ahead of the move of the record into recent_.
    timeline->set_path = record.path;
    recent_timelines_.push_back(std::move(*timeline));
    // Drops the oldest entry once the limit is passed. A schedule without a timeline adds only a
    // report, so the two histories need not line up entry by entry.
    if (recent_timelines_.size() > kRecentReports)
      recent_timelines_.pop_front();
  }
  // The totals keep counting after old reports have left the history, so they can exceed its size.
  // A reason not named here raises none of them.
  if (reason == CloseReason::kFinished)
    ++totals_.finished;
  else if (reason == CloseReason::kNoResponse)
    ++totals_.no_response;
  else if (reason == CloseReason::kFileChanged)
    ++totals_.file_changed;
  else if (reason == CloseReason::kClosedByAdministrator)
    ++totals_.closed;
  recent_.push_back(std::move(record));
  if (recent_.size() > kRecentReports)
    recent_.pop_front();
}

// Returns a copy, oldest report first, that the caller can use without the lock.
std::vector<ResultRecord> ResultReport::Recent() const {
  MutexLock guard(recent_lock_);
  return {recent_.begin(), recent_.end()};
}

std::vector<ScheduleTimeline> ResultReport::RecentTimelines() const {
  MutexLock guard(recent_lock_);
  return {recent_timelines_.begin(), recent_timelines_.end()};
}

ResultReport::Totals ResultReport::ReportsByReason() const {
  MutexLock guard(recent_lock_);
  return totals_;
}

}  // namespace velmoran
