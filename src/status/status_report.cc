/*
 * Builds the JSON documents of the status service from the live tables. Snapshot and Clients each
 * copy the registry's nodes once and pass them to ScheduleClientsJson, which matches them by
 * address with the recorded client states and lets ClientStateJson write each one. Tasks, warnings
 * and counters have their own helpers. Values are read one after another under separate locks and
 * atomics, so a document is not a picture of a single instant, and related numbers may differ
 * slightly. MetricsText reads Snapshot's result by member name, so renaming a member here means
 * changing it there too.
 */
#include "status/status_report.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "config/read_xml_config.h"
#include "platform/text.h"
#include "request/wire_format.h"
#include "state/counters.h"
#include "transfer/datagram.h"
#include "transfer/result_record.h"

namespace velmoran {

namespace {

using nlohmann::json;

struct ReplyName {
  // The code doubles as the index into the reply counters, and the name becomes the JSON member
  // and then the label value in the metrics.
  uint8_t code;
  std::string_view name;
};
// The size is written out, so adding a reply means raising it too: an extra entry would not
// compile, and a size too large would leave an entry with code 0 and an empty name.
constexpr std::array<ReplyName, 7> kReplyNames = {{
    {kReplyGroup, "group"},
    {kReplyGroupPartial, "group_partial"},
    {kReplyProgressAck, "progress_ack"},
    {kReplyMember, "member"},
    {kReplyGiveUp, "give_up"},
    {kReplyUnknownType, "unknown_type"},
    {kReplyFileNotExist, "file_not_exist"},
}};

// Beyond the cooldown and the next file's gathering, the time a client that reported a file
// may take to ask for the next one before it counts as silent.
constexpr int kRoundMarginSeconds = 10;
// Blocks counted under one hold of a task's lock: a map of millions of blocks is counted in
// short holds, so that the dispatcher never waits long for the lock.
constexpr size_t kBlocksPerHold = 65536;

std::string RequestTypeName(uint8_t type) {
  if (type == kRequestNew)
    return "New";
  if (type == kRequestResend)
    return "Resend";
  // An unknown type is shown by its number. The uint8_t is promoted to an integer here, so 7 gives
  // the text 7 and not a control character.
  return std::to_string(type);
}

// The result is a string for the two special indices and a number for the others, so a reader of
// the document has to accept both.
json ScheduleName(int32_t index) {
  if (index == kSingleSchedule)
    return "Single";
  if (index == kOldSchedule)
    return "OLD";
  return index;
}

// Blocks the task's map marks to be sent. Stops early, with what it counted, when the map is
// replaced between two holds (the task was reset).
uint64_t CountMarkedBlocks(Task& task) {
  uint64_t marked = 0;
  const std::atomic<uint8_t>* map = nullptr;
  size_t size = 0;
  // The position k outlives each pass while the lock does not: a map of 150000 blocks is counted
  // in three holds, ending at 65536, 131072 and 150000. An empty map returns 0 in the first pass.
  for (size_t k = 0;;) {
    MutexLock guard(task.lock);
    // The first hold remembers the map's address and size, only to be compared in later holds. The
    // remembered pointer is never read through, since the map may have been replaced by then.
    if (k == 0) {
      map = task.BlockMap.data();
      size = task.BlockMap.size();
    } else if (task.BlockMap.data() != map || task.BlockMap.size() != size) {
      return marked;
    }
    const size_t end = std::min(size, k + kBlocksPerHold);
    // Only the value 1 counts as marked. Relaxed loads are enough for a tally that orders nothing
    // else, and marks may change between holds, so the result is approximate while a task is
    // active.
    for (; k < end; ++k)
      marked += task.BlockMap[k].load(std::memory_order_relaxed) == 1 ? 1 : 0;
    if (k >= size)
      return marked;
  }
}

json CountersJson(const Counters& counters, const Logger& logger,
                  const ResultReport::Totals& results) {
  json requests = json::object();
  // Names and counters are paired by position, so the name table must keep the order in which the
  // counters are indexed.
  for (size_t i = 0; i < kRequestKindNames.size(); ++i)
    requests[std::string(kRequestKindNames[i])] = counters.requests[i].load();
  json replies = json::object();
  for (const ReplyName& reply : kReplyNames)
    replies[std::string(reply.name)] = counters.replies[reply.code].load();
  json datagrams = json::object();
  json datagram_bytes = json::object();
  // One loop fills both objects, so each kind has a datagram count and a byte count under the same
  // name.
  for (size_t i = 0; i < kDatagramKindNames.size(); ++i) {
    datagrams[std::string(kDatagramKindNames[i])] = counters.datagrams[i].load();
    datagram_bytes[std::string(kDatagramKindNames[i])] = counters.datagram_bytes[i].load();
  }
  return {
      {"requests", std::move(requests)},
      {"replies", std::move(replies)},
      {"datagrams", std::move(datagrams)},
      {"datagram_bytes", std::move(datagram_bytes)},
      {"resend_blocks", counters.resend_blocks.load()},
      {"datagram_send_errors", counters.datagram_send_errors.load()},
      {"transfers", counters.transfers.load()},
      {"files_changed", counters.files_changed.load()},
      {"transfer_seconds", counters.transfer_seconds.load()},
      {"clients_given_up", counters.clients_given_up.load()},
      {"log_lines_written", logger.lines_written()},
      {"log_lines_dropped", logger.lines_dropped()},
      {"results",
       {{"finished", results.finished},
        {"no_response", results.no_response},
        {"file_changed", results.file_changed},
        {"closed", results.closed}}},
  };
}

// TaskJson passes false, so the clients listed under a task carry no given_up member; readers find
// that flag in the schedules' client lists.
json ClientJson(const ClientNode& node, bool with_give_up) {
  json client = {{"address", DottedQuad(node.Address.address)}, {"mac", node.MacText}};
  if (with_give_up)
    client["given_up"] = node.GiveUp != 0;
  return client;
}

}  // namespace

json StatusReport::ClientStateJson(const ClientState& state, const ClientNode* node) const {
  const double frequency = static_cast<double>(clock_.CounterFrequency());
  json client = {
      {"address", DottedQuad(state.address)},
      {"mac", node != nullptr ? node->MacText : ""},
      {"given_up", node != nullptr && node->GiveUp != 0},
      // The registry's give-up stands for the client until it is resumed.
      {"state", node != nullptr && node->GiveUp != 0 ? "given up" : ClientPhaseName(state.phase)},
      {"file", state.file},
      {"files_reported", state.files_reported},
      {"resend_requests", state.resend_requests},
  };
  // Zero means no request time is recorded. The member is then left out, as subtracting zero would
  // report the counter's whole value as an age.
  if (state.last_request != 0) {
    client["seconds_since_request"] =
        static_cast<double>(clock_.Counter() - state.last_request) / frequency;
  }
  // This runs after the state was set above, so a black-listed client shows as such even when it
  // was also given up; its given_up member still tells.
  for (const BlackListEntry& entry : black_list_.Entries()) {
    if (entry.Address.address == state.address) {
      client["state"] = "black-listed";
      client["black_listed_seconds_left"] = entry.SecondsLeft();
    }
  }
  return client;
}

json StatusReport::ScheduleClientsJson(int32_t schedule,
                                       const std::vector<ClientNode>& nodes) const {
  const Schedule& slot = tables_.schedules[static_cast<size_t>(schedule)];
  // The division drops its remainder: a last wait of 25, a next-file delay of 3 and the margin
  // give 2 + 3 + 10 = 15 seconds. The sum is widened to 64 bits before it is multiplied by the
  // counter frequency, as 300 seconds at 10,000,000 ticks would already overflow 32 bits.
  const int64_t round_ticks =
      int64_t{settings_.ReSendingLastWait / 10 + settings_.NextFileDelay + kRoundMarginSeconds} *
      clock_.CounterFrequency();
  const std::vector<ClientState> states = tables_.client_states.Of(
      schedule, slot.Generation.load(), slot.LastFileIndex.load(), clock_.Counter(), round_ticks);
  json clients = json::array();
  for (const ClientNode& node : nodes) {
    // The nodes are the whole registry's, so those of other schedules are skipped here; the order
    // of the remaining ones is kept.
    if (node.ScheduleIndex != schedule)
      continue;
    const auto state = std::find_if(states.begin(), states.end(), [&](const ClientState& c) {
      return c.address == node.Address.address;
    });
    // A registered client without a recorded state is still listed, from a default state that
    // holds just its address.
    ClientState registered;
    registered.address = node.Address.address;
    clients.push_back(ClientStateJson(state != states.end() ? *state : registered, &node));
  }
  return clients;
}

// There is no registry node to pass on, so these clients show an empty mac and given_up false. The
// schedule is added from the state itself, because Clients filters on it.
json StatusReport::AloneClientsJson() const {
  json clients = json::array();
  for (const ClientState& state : tables_.client_states.Alone()) {
    json client = ClientStateJson(state, nullptr);
    client["schedule"] = state.schedule;
    clients.push_back(std::move(client));
  }
  return clients;
}

json StatusReport::Clients(std::optional<int32_t> schedule) const {
  const std::vector<ClientNode> nodes = registry_.Nodes();
  json clients = json::array();
  for (int32_t index = 0; index < kUpdateScheduleCount; ++index) {
    // With no schedule asked for, each one in use is taken. A requested schedule that is not in
    // use adds nothing here and raises no error.
    if ((schedule && *schedule != index) ||
        tables_.schedules[static_cast<size_t>(index)].InUse.load(std::memory_order_acquire) != 1) {
      continue;
    }
    for (json& client : ScheduleClientsJson(index, nodes)) {
      client["schedule"] = index;
      clients.push_back(std::move(client));
    }
  }
  for (json& client : AloneClientsJson()) {
    // The comparison is between a number and a JSON value. An index beyond the update schedules
    // matched nothing in the loop above, so its clients can come only from here.
    if (!schedule || *schedule == client["schedule"])
      clients.push_back(std::move(client));
  }
  // The double braces matter: they make an object with one member, where a single pair would make
  // a two-element array.
  return {{"clients", std::move(clients)}};
}

json StatusReport::TaskJson(int slot) const {
  Task& task = tables_.tasks[static_cast<size_t>(slot)];
  // The state is read once and reused below, so the name shown and the members that depend on the
  // state agree even if the task moves on meanwhile.
  const int32_t state = task.State.load(std::memory_order_acquire);
  std::string path;
  std::string group;
  json clients = json::array();
  {
    // The lock covers just the copying of the texts and the client list. It must be released
    // before CountMarkedBlocks is called below, since that function takes the same lock itself.
    MutexLock guard(task.lock);
    path = task.RequestPath;
    group = task.GroupAddressText;
    for (const ClientNode& node : task.ClientList)
      clients.push_back(ClientJson(node, false));
  }
  const int32_t new_protocol = task.NewProtocol.load();
  const uint32_t block_size = BlockSizeOf(new_protocol, settings_.DataBlock);
  json result = {
      {"slot", slot},
      {"state", TaskStateName(state)},
      {"request_type", RequestTypeName(task.RequestType.load())},
      {"task_number", task.TaskNumber.load()},
      {"path", path},
      {"schedule", ScheduleName(task.ScheduleIndex.load())},
      {"protocol", new_protocol != 0 ? "current" : "old"},
      {"group", group},
      {"clients", std::move(clients)},
      {"file_size", task.FileSize.load()},
      {"block_size", block_size},
      {"block_count", task.BlockCount.load()},
      {"blocks_marked", CountMarkedBlocks(task)},
      {"wait_seconds", task.WaitSeconds.load()},
      {"cooldown_seconds", task.CooldownSeconds.load()},
      {"datagrams_sent", task.SentDatagrams.load()},
      {"datagrams_to_send", task.TransferDatagrams.load()},
      {"send_errors", task.SendErrors.load()},
  };
  if (const int32_t error = task.LastSendError.load(); error != 0)
    result["send_error"] = ErrorText(error);
  const double frequency = static_cast<double>(clock_.CounterFrequency());
  // The member exists only while the task waits and its start is known; MetricsText relies on that
  // to find the longest wait.
  if (const int64_t since = task.WaitingSince.load(); state == kTaskWaiting && since != 0)
    result["admission_wait_seconds"] = static_cast<double>(clock_.Counter() - since) / frequency;
  const int64_t start = task.TransferStart.load();
  // The rate is the average since the start, worked out from the datagram count and not from
  // measured bytes: 1000 datagrams in 2 seconds give 500 times the block size plus header.
  if (TaskLifecycle::Sending(state) && start != 0) {
    const double seconds = static_cast<double>(clock_.Counter() - start) / frequency;
    const double bytes =
        static_cast<double>(task.SentDatagrams.load()) * (block_size + kHeaderSize);
    result["sending_seconds"] = seconds;
    // A zero interval would give infinity or NaN, which JSON cannot express, so the rate is then
    // 0.
    result["rate_bytes_per_second"] = seconds > 0 ? bytes / seconds : 0.0;
  }
  return result;
}

json StatusReport::WarningsJson() const {
  json warnings = json::array();
  for (const Warnings::Warning& warning : tables_.warnings.List()) {
    warnings.push_back({
        {"kind", warning.kind},
        {"subject", warning.subject},
        {"text", warning.text},
        {"count", warning.count},
        {"first_time", IsoTimeText(warning.first)},
        {"last_time", IsoTimeText(warning.last)},
    });
  }
  // The log file's state as it stands now: one entry, without times.
  const uint64_t pending = logger_.lines_pending();
  const uint64_t dropped = logger_.lines_dropped();
  const int error = logger_.log_file_error();
  std::string text;
  // A failure with lines still pending is reported as current. Otherwise only earlier losses are
  // mentioned, and an error with nothing pending and nothing dropped adds no entry.
  if (error != 0 && pending > 0) {
    text = "The log file cannot be written (" + ErrorText(error) + "): " + std::to_string(pending) +
           " lines pending, " + std::to_string(dropped) + " dropped";
  } else if (dropped > 0) {
    // Written again, but what was dropped meanwhile is lost.
    text =
        std::to_string(dropped) + " log lines were dropped while the log file could not be written";
  }
  if (!text.empty()) {
    // This entry is composed afresh on each call and is not in the warnings table, so its count is
    // fixed at 1 and Clear cannot remove it.
    warnings.push_back({
        {"kind", "log"},
        {"subject", logger_.log_file_path()},
        {"text", std::move(text)},
        {"count", 1},
        {"first_time", nullptr},
        {"last_time", nullptr},
    });
  }
  return warnings;
}

SchedulePace StatusReport::PaceOf(const Schedule& schedule) const {
  // The pace is fetched once, so the values tested are the ones returned. A datagram count above
  // zero marks a pace that is already set.
  const SchedulePace pace = schedule.Pace();
  if (pace.datagrams > 0)
    return pace;
  // Before its first transfer: the configured pace.
  return {settings_.BroadcastDelayInTime, settings_.BroadcastDelay,
          settings_.AdaptivePacing() && settings_.BroadcastDelay > 0};
}

json StatusReport::Snapshot() const {
  const double frequency = static_cast<double>(clock_.CounterFrequency());
  json settings = json::object();
  for (const auto& [key, value] : SettingValues(settings_))
    settings[key] = value;
  settings["Status_Address"] = StatusAddressText(settings_.StatusAddress);
  settings["Multicast_Interface"] = settings_.MulticastInterface;
  // Optional settings appear only when they hold a value, so a missing member means the setting
  // was not given. Flags are written as 1 or 0.
  if (settings_.InitialFileExpectedClients)
    settings["InitialFile/Expected_Clients"] = *settings_.InitialFileExpectedClients;
  if (settings_.ReSendingPrompt)
    settings["ReSending/Prompt"] = *settings_.ReSendingPrompt ? 1 : 0;
  if (settings_.PaceSmooth)
    settings["Pace/Smooth"] = *settings_.PaceSmooth ? 1 : 0;
  if (settings_.PaceAdaptive)
    settings["Pace/Adaptive"] = *settings_.PaceAdaptive ? 1 : 0;
  if (settings_.ReSendingCountStalledRounds)
    settings["ReSending/Count_Stalled_Rounds"] = *settings_.ReSendingCountStalledRounds ? 1 : 0;
  if (settings_.ReSendingSkipSilent)
    settings["ReSending/Skip_Silent"] = *settings_.ReSendingSkipSilent ? 1 : 0;

  // One copy of the nodes serves both the client lists and the given-up counts, so these two agree
  // within a document. The registered count comes from the schedule itself and may be a moment
  // apart.
  const std::vector<ClientNode> nodes = registry_.Nodes();
  json schedules = json::array();
  for (int32_t index = 0; index < kUpdateScheduleCount; ++index) {
    const Schedule& schedule = tables_.schedules[static_cast<size_t>(index)];
    if (schedule.InUse.load(std::memory_order_acquire) != 1)
      continue;
    json files = json::array();
    for (size_t row = 0; row < schedule.FileRows(); ++row) {
      const auto file = static_cast<int32_t>(row);
      files.push_back(
          {{"index", file},
           {"progress",
            {schedule.Progress(file, 0), schedule.Progress(file, 1), schedule.Progress(file, 2)}},
           {"resends", schedule.ResendCount(file)}});
    }
    json set_files = json::array();
    for (const PinnedFile& pinned : schedule.PinnedSet()) {
      // An empty digest becomes null, so a reader can tell that there is none.
      set_files.push_back(
          {{"name", pinned.name},
           {"size", pinned.file.size},
           {"sha256", pinned.sha256.empty() ? json(nullptr) : json(pinned.sha256)}});
    }
    json clients = ScheduleClientsJson(index, nodes);
    int32_t given_up = 0;
    // The conditional applies to the whole condition: a node adds 1 only if it belongs to this
    // schedule and is given up.
    for (const ClientNode& node : nodes)
      given_up += node.ScheduleIndex == index && node.GiveUp != 0 ? 1 : 0;
    schedules.push_back({
        {"index", index},
        {"run", schedule.RunId()},
        {"set_path", PathBelowRoot(schedule.SetPath(), image_root_)},
        {"image_type", ImageTypeName(schedule.ImageType.load())},
        {"start_time", IsoTimeText(schedule.StartTime())},
        {"clients_registered", schedule.ClientCount.load()},
        {"clients_given_up", given_up},
        {"expected_clients", schedule.ClientMaxCount.load()},
        {"never_give_up", schedule.NeverGiveUp.load() != 0},
        {"file_count", schedule.FileCount.load()},
        {"done_file_index", schedule.CurrentDoneFileIndex.load()},
        {"files_done", schedule.FileSuccessCount.load()},
        {"files", std::move(files)},
        {"set_files", std::move(set_files)},
        {"clients", std::move(clients)},
        {"warnings", schedule.SetWarnings()},
        {"pace", ToJson(PaceOf(schedule))},
    });
    // The entry was pushed just above, so back() is this schedule's. Without a timeline the member
    // is absent, not null.
    if (const std::optional<ScheduleTimeline> timeline = RunningTimeline(index))
      schedules.back()["timeline"] = ToJson(*timeline);
  }

  json tasks = json::array();
  for (int slot = 0; slot < kTaskCount; ++slot) {
    // TaskJson loads the state again, so a task freed after this test can still appear, with its
    // newer state.
    if (tables_.tasks[static_cast<size_t>(slot)].State.load(std::memory_order_acquire) !=
        kTaskFree) {
      tasks.push_back(TaskJson(slot));
    }
  }

  json black_list = json::array();
  for (const BlackListEntry& entry : black_list_.Entries()) {
    black_list.push_back(
        {{"address", DottedQuad(entry.Address.address)}, {"seconds_left", entry.SecondsLeft()}});
  }

  json results = json::array();
  for (const ResultRecord& record : results_.Recent())
    results.push_back(ToJson(record));
  // Records and timelines come from two separate calls, so a schedule ending in between may show
  // up in only one of the lists.
  json recent_timelines = json::array();
  for (const ScheduleTimeline& timeline : results_.RecentTimelines())
    recent_timelines.push_back(ToJson(timeline));

  // The time and uptime are taken after the tables were read. Uptime is ticks since the start
  // divided by the frequency: 25,000,000 ticks at 10,000,000 per second give 2.5.
  return {
      {"version", start_.version},
      {"start_time", IsoTimeText(start_.time)},
      {"time", IsoTimeText(clock_.LocalNow())},
      {"uptime_seconds", static_cast<double>(clock_.Counter() - start_.counter) / frequency},
      {"settings", std::move(settings)},
      {"schedules", std::move(schedules)},
      {"tasks", std::move(tasks)},
      {"black_list", std::move(black_list)},
      {"clients_alone", AloneClientsJson()},
      {"results", std::move(results)},
      {"recent_timelines", std::move(recent_timelines)},
      {"counters", CountersJson(tables_.counters, logger_, results_.ReportsByReason())},
      {"warnings", WarningsJson()},
  };
}

}  // namespace velmoran
