/*
 * Carries out the control commands against the tables, client registry and black list of the
 * running service. Run hands each request to its method; lines for the caller go out through the
 * ControlAnswer as they arise, and the returned ControlOutcome carries success or failure with the
 * closing text. Status only reads: Summary gathers the state as JSON, and SummaryLines words that
 * same JSON for people. The other commands check first and log who asked once there is something
 * to change. Close and Drain then poll until the service's own threads have finished the work, and
 * `drain_lock_` keeps the draining flag and its start time in step.
 */
#include "control/control_commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

#include "platform/executable.h"
#include "platform/socket.h"
#include "platform/wire_protocol.h"
#include "transfer/result_record.h"

namespace velmoran {

namespace {

constexpr char kTag[] = "Control";
// Handed to the log as the line argument, one number for each command that changes something;
// status logs nothing and has none.
constexpr int kCloseLine = 902;
constexpr int kReleaseLine = 903;
constexpr int kDrainLine = 904;
constexpr int kUndrainLine = 905;

// A JSON string for the two special schedules and a number for the others; SummaryLines tells them
// apart by that type.
nlohmann::json ScheduleName(int32_t schedule) {
  if (schedule == kSingleSchedule)
    return "Single";
  if (schedule == kOldSchedule)
    return "OLD";
  return schedule;
}

// Closing is tested first, so a schedule with both marks set reads as "closing". Close tests the
// marks in the same order.
std::string ScheduleState(const Schedule& schedule) {
  if (schedule.Closing.load() != 0)
    return "closing";
  if (schedule.Finished.load() != 0)
    return "finished";
  return "running";
}

// The ISO text with a blank for its "T", for people; the JSON summary keeps the "T".
std::string TimeText(const LocalTime& time) {
  std::string text = IsoTimeText(time);
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text;
}

std::string VersionText() {
  const std::array<int, 4> version = ExecutableVersion();
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
         std::to_string(version[2]) + "." + std::to_string(version[3]);
}

// Every count but 1 takes the plural, 0 included: "0 clients", "1 client", "2 clients".
std::string Plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string PeerText(const PeerCredentials& peer) {
  return "uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")";
}

// Drops fractions and picks the unit by size: 119.9 gives "119 s", 120 gives "2 min", 7199 gives
// "119 min" and 9000 gives "2 h 30 min" (9000 / 3600 is 2; 9000 / 60 is 150, and 150 % 60 is 30).
std::string DurationText(double seconds) {
  const auto whole = static_cast<int64_t>(seconds);
  if (whole < 120)
    return std::to_string(whole) + " s";
  if (whole < 7200)
    return std::to_string(whole / 60) + " min";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

}  // namespace

ControlOutcome ControlCommands::Run(const ControlRequest& request, const PeerCredentials& peer,
                                    ControlAnswer& answer) {
  switch (request.command) {
    case ControlCommand::kStatus:
      return Status(request.json, answer);
    case ControlCommand::kClose:
      return Close(request.schedule, peer, answer);
    // Release and Undrain take no ControlAnswer: they neither wait nor send lines on the way, and
    // their closing text says it all.
    case ControlCommand::kRelease:
      return Release(request.address, peer);
    case ControlCommand::kDrain:
      return Drain(request.timeout, peer, answer);
    case ControlCommand::kUndrain:
      return Undrain(peer);
  }
  // Reached only by a command value that has no case above.
  return {false, "unknown command"};
}

// Called only after a command's checks have passed, so a refused command, or one that finds
// nothing to change, leaves no such line in the log.
void ControlCommands::LogChange(int line, const PeerCredentials& peer, const std::string& what) {
  context_.logger.WriteLog(kTag, line, "velmoran ctl by " + PeerText(peer) + ": " + what);
}

std::string ControlCommands::SetOf(const Schedule& schedule) const {
  return PathBelowRoot(schedule.SetPath(), context_.image_root);
}

// Gathers the state piece by piece, with no lock over the whole. The service goes on working
// meanwhile, so figures from different places, such as a schedule's registered count and its
// client list, may differ slightly.
nlohmann::json ControlCommands::Summary() const {
  using nlohmann::json;
  json summary = {{"version", VersionText()}};
  {
    // Drain sets the flag before the time. Without the lock, a summary taken between the two steps
    // could show draining with no start time.
    MutexLock guard(drain_lock_);
    const bool draining = context_.tables.draining.load();
    summary["draining"] = draining;
    summary["draining_since"] =
        draining && drain_since_ ? json(IsoTimeText(*drain_since_)) : json(nullptr);
  }

  // One copy of the client list serves all schedules, so a client that moves meanwhile is not
  // listed under two of them.
  const std::vector<ClientNode> nodes = context_.registry.Nodes();
  json schedules = json::array();
  for (int32_t s = 0; s < kUpdateScheduleCount; ++s) {
    const Schedule& schedule = context_.tables.schedules[s];
    // The acquire load keeps the reads of the slot's other fields from moving ahead of this test.
    if (schedule.InUse.load(std::memory_order_acquire) != 1)
      continue;
    json clients = json::array();
    // Counted from the client list, whereas "clients_registered" below comes from the schedule's
    // own counter.
    int32_t given_up = 0;
    for (const ClientNode& node : nodes) {
      if (node.ScheduleIndex != s)
        continue;
      clients.push_back({{"address", DottedQuad(node.Address.address)},
                         {"mac", node.MacText},
                         {"given_up", node.GiveUp != 0}});
      given_up += node.GiveUp != 0 ? 1 : 0;
    }
    schedules.push_back({
        {"index", s},
        {"set_path", SetOf(schedule)},
        {"state", ScheduleState(schedule)},
        {"start_time", IsoTimeText(schedule.StartTime())},
        {"file_count", schedule.FileCount.load()},
        {"last_file_index", schedule.LastFileIndex.load()},
        {"done_file_index", schedule.CurrentDoneFileIndex.load()},
        {"files_done", schedule.FileSuccessCount.load()},
        {"clients_registered", schedule.ClientCount.load()},
        {"clients_given_up", given_up},
        {"clients", std::move(clients)},
    });
  }
  summary["schedules"] = std::move(schedules);

  json tasks = json::array();
  for (int slot = 0; slot < kTaskCount; ++slot) {
    Task& task = context_.tables.tasks[slot];
    const int32_t state = task.State.load(std::memory_order_acquire);
    if (state == kTaskFree)
      continue;
    std::string path;
    {
      // The path is a text and cannot be read in one step like the counters beside it, so it is
      // copied under the task's lock; the lock is released before the JSON is built.
      MutexLock guard(task.lock);
      path = task.RequestPath;
    }
    tasks.push_back({
        {"slot", slot},
        {"state", TaskStateName(state)},
        {"request_type", task.RequestType.load() == kRequestNew ? "New" : "Resend"},
        {"path", path},
        {"schedule", ScheduleName(task.ScheduleIndex.load())},
        {"clients", task.ClientCount.load()},
        {"datagrams_sent", task.SentDatagrams.load()},
        {"datagrams_to_send", task.TransferDatagrams.load()},
    });
  }
  summary["tasks"] = std::move(tasks);

  json black_list = json::array();
  for (const BlackListEntry& entry : context_.black_list.Entries()) {
    black_list.push_back({{"address", DottedQuad(entry.Address.address)},
                          {"seconds_left", static_cast<int64_t>(entry.SecondsLeft())}});
  }
  summary["black_list"] = std::move(black_list);
  return summary;
}

// Words the JSON of Summary instead of reading the tables again, so both forms of status draw on
// the same facts. The keys must match those Summary writes: on a const object, operator[] with an
// absent key is undefined behaviour in this JSON library.
std::vector<std::string> ControlCommands::SummaryLines() const {
  const nlohmann::json summary = Summary();
  std::vector<std::string> lines;
  std::string head = "velmoran " + summary["version"].get<std::string>() + ": ";
  if (summary["draining"].get<bool>()) {
    head += "draining";
    if (summary["draining_since"].is_string()) {
      std::string since = summary["draining_since"].get<std::string>();
      std::replace(since.begin(), since.end(), 'T', ' ');
      head += " since " + since;
    }
    head += ", no new schedule opens";
  } else {
    head += "not draining";
  }
  lines.push_back(head);

  const nlohmann::json& schedules = summary["schedules"];
  lines.push_back("schedules: " + std::to_string(schedules.size()) + " in use (of " +
                  std::to_string(kUpdateScheduleCount) + ")");
  for (const nlohmann::json& schedule : schedules) {
    std::string start = schedule["start_time"].get<std::string>();
    std::replace(start.begin(), start.end(), 'T', ' ');
    // Negative while no file is done. 0 is a real result, file 0 done, so the test below is for
    // less than 0: a last index of 4 and a done index of 2 give "files 0 to 4, done up to 2".
    const int done = schedule["done_file_index"].get<int>();
    std::string line = "  schedule " + std::to_string(schedule["index"].get<int>()) + ": " +
                       schedule["set_path"].get<std::string>() + ", " +
                       schedule["state"].get<std::string>() + " since " + start + ", " +
                       Plural(schedule["clients"].size(), "client", "clients");
    if (const int given_up = schedule["clients_given_up"].get<int>(); given_up > 0)
      line += " (" + std::to_string(given_up) + " given up)";
    line += ", files 0 to " + std::to_string(schedule["last_file_index"].get<int>()) +
            (done < 0 ? ", none done yet" : ", done up to " + std::to_string(done));
    lines.push_back(line);
    for (const nlohmann::json& client : schedule["clients"]) {
      std::string entry = "    " + client["address"].get<std::string>();
      if (!client["mac"].get<std::string>().empty())
        entry += " " + client["mac"].get<std::string>();
      if (client["given_up"].get<bool>())
        entry += " given up";
      lines.push_back(entry);
    }
  }

  const nlohmann::json& tasks = summary["tasks"];
  lines.push_back("tasks: " + std::to_string(tasks.size()) + " in use (of " +
                  std::to_string(kTaskCount) + ")");
  for (const nlohmann::json& task : tasks) {
    // A string is taken with get, since dump would put quotes around it; a number goes through
    // dump, which turns 3 into "3".
    const nlohmann::json& schedule = task["schedule"];
    lines.push_back("  slot " + std::to_string(task["slot"].get<int>()) + ": " +
                    task["state"].get<std::string>() + " " +
                    task["request_type"].get<std::string>() + " " +
                    task["path"].get<std::string>() + " in schedule " +
                    (schedule.is_string() ? schedule.get<std::string>() : schedule.dump()) + ", " +
                    Plural(task["clients"].get<int>(), "client", "clients") + ", " +
                    std::to_string(task["datagrams_sent"].get<uint64_t>()) + " of " +
                    std::to_string(task["datagrams_to_send"].get<uint64_t>()) + " datagrams sent");
  }

  const nlohmann::json& black_list = summary["black_list"];
  lines.push_back("black list: " + std::to_string(black_list.size()));
  for (const nlohmann::json& entry : black_list) {
    lines.push_back("  " + entry["address"].get<std::string>() + ", released in " +
                    DurationText(entry["seconds_left"].get<double>()));
  }
  return lines;
}

ControlOutcome ControlCommands::Status(bool json, ControlAnswer& answer) const {
  if (json) {
    // An answer travels line by line, so the indented JSON is cut at its line breaks. JSON escapes
    // a line break inside a string, so the cuts fall only between elements and joining the lines
    // gives the document back.
    std::istringstream text(Summary().dump(2));
    for (std::string line; std::getline(text, line);) {
      if (!answer.Text(line))
        return {false, "the peer went away"};
    }
    return {true, ""};
  }
  for (const std::string& line : SummaryLines()) {
    if (!answer.Text(line))
      return {false, "the peer went away"};
  }
  return {true, ""};
}

// Does not close the schedule itself: it asks the task manager to, then watches the slot until
// that allocation is gone, and reports from the result record. Giving up the wait does not
// withdraw the request.
ControlOutcome ControlCommands::Close(int32_t s, const PeerCredentials& peer,
                                      ControlAnswer& answer) {
  // Tested before the range, so that these two get their own explanation and not "no such
  // schedule".
  if (s == kSingleSchedule || s == kOldSchedule) {
    return {false, "schedule " + std::to_string(s) + " is " +
                       (s == kSingleSchedule ? "Single" : "OLD") +
                       ", which holds tasks outside any update schedule: only update schedules "
                       "(0 to 9) close"};
  }
  if (s < 0 || s >= kUpdateScheduleCount) {
    return {false, "no such schedule: " + std::to_string(s) + " (update schedules are 0 to " +
                       std::to_string(kUpdateScheduleCount - 1) + ")"};
  }
  Schedule& schedule = context_.tables.schedules[s];
  // Identifies this use of the slot. The request and the wait below both go by it, so a new
  // schedule that opens in the same slot is not mistaken for the one to close.
  const uint64_t generation = schedule.Generation.load();
  if (schedule.InUse.load(std::memory_order_acquire) != 1)
    return {false, "no such schedule: schedule " + std::to_string(s) + " is not in use"};
  const std::string set = SetOf(schedule);
  const std::string name = "schedule " + std::to_string(s) + " (" + set + ")";
  if (schedule.Closing.load() != 0)
    return {false, name + " is closing already"};
  if (schedule.Finished.load() != 0)
    return {false, name + " has finished: its result report is being written"};

  // Written before the request, so that it stands in the log ahead of anything the request sets
  // off.
  LogChange(kCloseLine, peer, "close " + name);
  context_.task_manager.RequestClose(s, generation);
  const int64_t frequency = context_.clock.CounterFrequency();
  // The frequency is in ticks per second, so frequency / 1000 is ticks per millisecond: at
  // 10,000,000 ticks per second a wait of 2000 ms adds 2000 * 10,000 = 20,000,000 ticks.
  const int64_t deadline = context_.clock.Counter() + kCloseWaitMs * (frequency / 1000);
  while (schedule.IsAllocation(generation)) {
    if (context_.clock.Counter() >= deadline) {
      return {false, name + " did not close within " + std::to_string(kCloseWaitMs / 1000) +
                         " seconds; the task manager closes it at its next pass"};
    }
    // Serves as both the pause between polls and the check that the caller and the service are
    // still there.
    if (!answer.Wait(kPollMs))
      return {false, "the peer went away or the service stops; " + name + " closes all the same"};
  }
  // The report is written before the slot is reset: the latest one of the slot is its own.
  const std::vector<ResultRecord> recent = context_.results.Recent();
  // Searches from the back, since earlier schedules in the same slot may have left records with
  // the same number.
  const auto record = std::find_if(recent.rbegin(), recent.rend(),
                                   [&](const ResultRecord& r) { return r.schedule == s; });
  // The schedule can end for another reason between the checks above and the task manager's turn.
  // It is gone either way, so this still counts as done, and the reason is passed on, or "?" when
  // no record of the slot is in the list.
  if (record == recent.rend() ||
      record->reason != static_cast<int32_t>(CloseReason::kClosedByAdministrator)) {
    const std::string reason =
        record == recent.rend() ? std::string("?") : std::to_string(record->reason);
    return {true, name + " ended by itself meanwhile (result report reason " + reason + ")"};
  }
  // The result of Text is not looked at: the schedule is closed by now, and a caller that has left
  // changes nothing about that.
  answer.Text("result report: reason 4 (closed by the administrator), " +
              Plural(record->registered_clients, "client", "clients") + " registered, " +
              std::to_string(record->lost_clients) + " lost, " +
              std::to_string(record->file_success_count) + " of " +
              std::to_string(record->file_count) + " files a success, " +
              Plural(record->task_count, "task", "tasks"));
  return {true, "closed " + name + "; its clients' next requests open a new schedule"};
}

// A client can be held back in two places, by the given-up mark in the registry and by the black
// list; either is enough to go on, and both are cleared. Clients are matched by IP address alone,
// without the port.
ControlOutcome ControlCommands::Release(uint32_t ip, const PeerCredentials& peer) {
  const std::string address = DottedQuad(ip);
  const bool listed = context_.black_list.IsBlackListed(ip);
  const std::vector<ClientNode> nodes = context_.registry.Nodes();
  const bool given_up = std::any_of(nodes.begin(), nodes.end(), [&](const ClientNode& node) {
    return node.Address.address == ip && node.GiveUp == 1;
  });
  // Refused before anything is logged or changed, so a mistyped address does not pass for a
  // release.
  if (!listed && !given_up) {
    return {false, address +
                       " is neither given up in a schedule nor on the black list: "
                       "nothing to release"};
  }
  LogChange(kReleaseLine, peer, "release client " + address);
  // Both releases run whatever the checks found, and their results, not the checks, decide what is
  // reported, since the service may have acted in between.
  const int32_t schedule = context_.registry.ReleaseGivenUpClient(ip);
  const int32_t passes_left = context_.black_list.Release(ip);
  std::vector<std::string> done;
  if (passes_left > 0) {
    // The remaining passes are put into a temporary entry so that SecondsLeft converts them, the
    // same conversion the status list uses.
    done.push_back("taken off the black list (" +
                   DurationText(BlackListEntry{.Countdown = passes_left}.SecondsLeft()) +
                   " before its release)");
  }
  // 0 is a valid schedule index, so only a negative result means that no schedule held the client.
  if (schedule >= 0)
    done.push_back("no longer given up in schedule " + std::to_string(schedule));
  // Both holds ended by themselves after the check. The client is free, which is what was asked,
  // so this is a success.
  if (done.empty())
    return {true, "released " + address + " meanwhile by the service itself"};
  std::string text = "released " + address + ": " + done.front();
  if (done.size() > 1)
    text += ", " + done[1];
  return {true, text + "; its next request is served as a new client's"};
}

// Lists every slot in use, closing and finished schedules included, so a drain waits until they
// have left their slots too. The client count is part of each text, so Drain sees a client joining
// or leaving as a change.
std::vector<std::string> ControlCommands::RunningSchedules() const {
  std::vector<std::string> running;
  const std::vector<ClientNode> nodes = context_.registry.Nodes();
  for (int32_t s = 0; s < kUpdateScheduleCount; ++s) {
    const Schedule& schedule = context_.tables.schedules[s];
    if (schedule.InUse.load(std::memory_order_acquire) != 1)
      continue;
    const auto clients = std::count_if(nodes.begin(), nodes.end(), [&](const ClientNode& node) {
      return node.ScheduleIndex == s;
    });
    running.push_back("schedule " + std::to_string(s) + " (" + SetOf(schedule) + ", " +
                      Plural(clients, "client", "clients") + ")");
  }
  return running;
}

// Turns draining on, then waits until no schedule is in use. A timeout, a lost caller or a
// stopping service ends only the wait: no path here clears the flag, which is left to Undrain.
ControlOutcome ControlCommands::Drain(std::optional<int64_t> timeout_seconds,
                                      const PeerCredentials& peer, ControlAnswer& answer) {
  bool began = false;
  std::optional<LocalTime> since;
  {
    MutexLock guard(drain_lock_);
    // The exchange returns the former value, so of two drains at once just one records the time
    // and writes the log line; the other reports the first one's start time.
    if (!context_.tables.draining.exchange(true)) {
      drain_since_ = context_.clock.LocalNow();
      began = true;
    }
    since = drain_since_;
  }
  std::vector<std::string> running = RunningSchedules();
  if (began) {
    LogChange(kDrainLine, peer,
              "drain: no new schedule opens from now on; " +
                  Plural(static_cast<int64_t>(running.size()), "schedule runs", "schedules run"));
    if (!answer.Text("draining: no new schedule opens from now on"))
      return {false, "the peer went away"};
  } else if (!answer.Text("draining already" + (since ? " since " + TimeText(*since) : "") +
                          ": no new schedule opens")) {
    return {false, "the peer went away"};
  }

  const Clock& clock = context_.clock;
  const int64_t ticks_per_ms = clock.CounterFrequency() / 1000;
  const int64_t start = clock.Counter();
  int64_t last_text = start;
  std::vector<std::string> shown;
  for (;;) {
    running = RunningSchedules();
    // Tested before the timeout, so a service with nothing running counts as drained even with a
    // limit of 0.
    if (running.empty()) {
      return {true,
              "drained: no schedule runs; new schedules stay refused until velmoran ctl undrain "
              "or a restart"};
    }
    const int64_t now = clock.Counter();
    const double waited =
        static_cast<double>(now - start) / static_cast<double>(ticks_per_ms * 1000);
    std::string list = running.front();
    for (size_t i = 1; i < running.size(); ++i)
      list += ", " + running[i];
    // Checked once per poll, so the wait can overrun the limit by about one poll interval. Without
    // a timeout this never applies.
    if (timeout_seconds && now - start >= *timeout_seconds * 1000 * ticks_per_ms) {
      return {false, "still running after " + DurationText(waited) + ": " + list +
                         "; the service goes on draining (velmoran ctl undrain ends it)"};
    }
    // A line goes out when the list changes or a heartbeat is due. The first round always sends
    // one, since `shown` is still empty; it leaves out the time waited. The heartbeat keeps the
    // client's idle limit, which is derived from the same constant, from running out.
    if (running != shown || now - last_text >= kDrainHeartbeatMs * ticks_per_ms) {
      if (!answer.Text("waiting for " + list +
                       (shown.empty() ? "" : " (" + DurationText(waited) + " so far)"))) {
        return {false, "the peer went away"};
      }
      shown = running;
      last_text = now;
    }
    if (!answer.Wait(kDrainPollMs))
      return {false, "the peer went away or the service stops; the service goes on draining"};
  }
}

// Clears the flag and the start time under one lock, so a later drain starts with a fresh time and
// status does not show a stale one.
ControlOutcome ControlCommands::Undrain(const PeerCredentials& peer) {
  bool was = false;
  {
    MutexLock guard(drain_lock_);
    was = context_.tables.draining.exchange(false);
    drain_since_.reset();
  }
  // Asking for a state that already holds is a success, but it is not logged, as nothing changed.
  if (!was)
    return {true, "not draining: nothing changed"};
  LogChange(kUndrainLine, peer, "undrain: new schedules open again");
  return {true, "drain off: new schedules open again"};
}

}  // namespace velmoran
