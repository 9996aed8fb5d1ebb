/*
 * Tracks which client belongs to which schedule and turns give-ups and resumes into changes of the
 * schedule counters. Both RegisterClient forms end in Append, which alone adds nodes;
 * MarkClientStatus then changes their give-up state, and a repeated give-up passes the client on
 * to the black list. AddTaskClient works on a task's own list first and calls MarkClientStatus
 * afterwards to resume the client. The node list and its give-up fields change under RegistryLock,
 * while the counters are atomics that other code can read without it.
 */
#include "state/client_registry.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace velmoran {

namespace {

constexpr int kRegisterLine = 779;
constexpr int kGiveUpLine = 708;
constexpr int kNeverGiveUpLines[] = {712, 713, 714};
constexpr int kResumeLine = 734;
constexpr int kReleaseLine = 735;
constexpr char kMarkTag[] = "MarkClientStatus";
constexpr char kRule[] =
    "=====================================================================================";
constexpr char kNeverGiveUpBanner[] =
    "============================== Enter Never Give Up Mode =============================";

bool IsSchedule(int32_t schedule) {
  return schedule >= 0 && schedule < kScheduleCount;
}

bool HasAddress(const std::vector<ClientNode>& nodes, uint32_t ip) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const ClientNode& node) { return node.Address.address == ip; });
}

}  // namespace

ClientRegistry::ClientRegistry(Tables& tables, const Settings& settings, Logger& logger,
                               BlackList& black_list, const NeighbourTable& neighbours)
    : tables_(tables),
      settings_(settings),
      logger_(logger),
      black_list_(black_list),
      neighbours_(neighbours) {}

// Passes false to Append, so a node the address already has stays, even when its schedule is no
// longer open. No allocation is checked here.
void ClientRegistry::RegisterClient(int32_t schedule, const Ipv4Endpoint& address) {
  if (!IsSchedule(schedule))
    return;
  Append(ClientNode{.Address = address,
                    .ScheduleIndex = schedule,
                    .MacText = LookupMacAddress(neighbours_, address.address)},
         false);
}

bool ClientRegistry::RegisterClient(int32_t schedule, uint64_t generation,
                                    const Ipv4Endpoint& address) {
  if (schedule < 0 || schedule >= kUpdateScheduleCount)
    return false;
  ClientNode node{.Address = address,
                  .ScheduleIndex = schedule,
                  .MacText = LookupMacAddress(neighbours_, address.address)};
  Schedule& target = tables_.schedules[schedule];
  // Held until Append has returned, so the allocation found open is still the one the client is
  // counted in. This sets the lock order: allocation_lock first, RegistryLock inside it.
  MutexLock allocation(target.allocation_lock);
  if (!target.IsOpenAllocation(generation))
    return false;
  return Append(std::move(node), true);
}

bool ClientRegistry::Append(ClientNode node, bool replace_closed) {
  const int32_t schedule = node.ScheduleIndex;
  const std::string dotted = DottedQuad(node.Address.address);
  MutexLock guard(RegistryLock);
  const auto existing = std::find_if(nodes_.begin(), nodes_.end(), [&](const ClientNode& other) {
    return other.Address.address == node.Address.address;
  });
  if (existing != nodes_.end()) {
    const int32_t own = existing->ScheduleIndex;
    // A client of a schedule that has finished or is closing starts over like a new one.
    if (own == schedule || !replace_closed ||
        (IsSchedule(own) && tables_.schedules[own].IsOpen())) {
      // The answer concerns the schedule asked for, not registration as such: a client held by
      // open schedule 3 that asks for 5 gets false, and one that asks for 3 again gets true
      // without being counted twice.
      return own == schedule;
    }
    // Only the node goes; the counters of its former schedule are left as they are. The client
    // rejoins at the end of the registration order with no strikes and not given up.
    nodes_.erase(existing);
  }
  Schedule& joined = tables_.schedules[schedule];
  // fetch_add returns the value before the addition, so the + 1 gives this client's own number:
  // with 4 clients counted, it is number 5 in both the timeline and the log.
  const int32_t count = joined.ClientCount.fetch_add(1) + 1;
  tables_.timelines.ClientJoined(schedule, joined.Generation.load(), count, dotted);
  char text[1024];
  // Formatted before the node is moved into the list, since the move may leave MacText empty.
  std::snprintf(text, sizeof(text), "Client number %4d of Schedule %d register by IP: %-15s [%s]",
                count, schedule, dotted.c_str(), node.MacText.c_str());
  nodes_.push_back(std::move(node));
  logger_.WriteLog("RegisterClient", kRegisterLine, text);
  return true;
}

void ClientRegistry::MarkClientStatus(int32_t schedule, int32_t status, int32_t resend_count,
                                      std::string_view reason, const Ipv4Endpoint& address) {
  if (!IsSchedule(schedule) || (status != kClientGiveUp && status != kClientResume))
    return;
  Schedule& counters = tables_.schedules[schedule];
  const std::string dotted = DottedQuad(address.address);
  char text[1024];

  MutexLock guard(RegistryLock);
  for (ClientNode& node : nodes_) {
    if (node.Address.address != address.address)
      continue;
    if (status == kClientResume) {
      // Only a node that is given up lowers the count. AddTaskClient sends a resume for each
      // client it adds, so most resumes must pass through here without touching a counter.
      // StrikeCount is kept: a resumed client still carries its strikes.
      if (node.GiveUp == 1) {
        node.GiveUp = 0;
        std::snprintf(text, sizeof(text),
                      ">> Schedule ID: %d Resume Client %-15s, Current Give Up %d", schedule,
                      dotted.c_str(), counters.GiveUpCount.fetch_sub(1) - 1);
        logger_.WriteLog(kMarkTag, kResumeLine, text);
      }
      continue;
    }
    // With ReSendingRetry at 3, a give-up at resend count 2 is no strike and one at 3 is. The
    // first strike still takes the counting branch below; the second takes the black-list branch,
    // which leaves GiveUpCount alone.
    if (resend_count >= settings_.ReSendingRetry)
      ++node.StrikeCount;
    // Must come before the branches set GiveUp: only the change from active to given up is counted
    // here, whichever branch follows.
    if (node.GiveUp == 0)
      tables_.counters.clients_given_up.fetch_add(1);
    if (node.StrikeCount >= 2) {
      black_list_.addClientToBlackList(address);
      node.GiveUp = 1;
    } else if (node.GiveUp == 0) {
      const int32_t give_up_count = counters.GiveUpCount.fetch_add(1) + 1;
      std::snprintf(text, sizeof(text),
                    ">> Schedule ID: %d New Give up Client %-15s by %.*s, Current Give Up %d",
                    schedule, dotted.c_str(), static_cast<int>(reason.size()), reason.data(),
                    give_up_count);
      logger_.WriteLog(kMarkTag, kGiveUpLine, text);
      // With NotOneLessTriggerClient at 3, the third client given up at once switches the mode on.
      // Each later new give-up at or above the limit logs the banner again and takes a fresh copy
      // of ClientCount into ClientMaxCount.
      if (give_up_count >= settings_.NotOneLessTriggerClient) {
        logger_.WriteLog(kMarkTag, kNeverGiveUpLines[0], kRule);
        logger_.WriteLog(kMarkTag, kNeverGiveUpLines[1], kNeverGiveUpBanner);
        logger_.WriteLog(kMarkTag, kNeverGiveUpLines[2], kRule);
        counters.NeverGiveUp.store(1);
        counters.ClientMaxCount.store(counters.ClientCount.load());
      }
      node.GiveUp = 1;
    }
  }
}

// Removes nodes only; the schedule's counters are not adjusted here.
void ClientRegistry::RemoveScheduleClients(int32_t schedule) {
  MutexLock guard(RegistryLock);
  std::erase_if(nodes_, [&](const ClientNode& node) { return node.ScheduleIndex == schedule; });
}

int32_t ClientRegistry::ReleaseGivenUpClient(uint32_t ip) {
  const std::string dotted = DottedQuad(ip);
  int32_t released = -1;
  MutexLock guard(RegistryLock);
  // The predicate has side effects: it lowers the count and logs. That works because erase_if
  // applies it exactly once to each node. Unlike MarkClientStatus, it uses the schedule stored in
  // the node, hence the range check before the table is indexed.
  std::erase_if(nodes_, [&](const ClientNode& node) {
    if (node.Address.address != ip || node.GiveUp != 1)
      return false;
    const int32_t schedule = node.ScheduleIndex;
    int32_t give_up_count = 0;
    if (IsSchedule(schedule))
      give_up_count = tables_.schedules[schedule].GiveUpCount.fetch_sub(1) - 1;
    char text[256];
    std::snprintf(text, sizeof(text),
                  ">> Schedule ID: %d Release Client %-15s by the administrator, Current Give "
                  "Up %d",
                  schedule, dotted.c_str(), give_up_count);
    logger_.WriteLog("ReleaseClient", kReleaseLine, text);
    released = schedule;
    return true;
  });
  return released;
}

int ClientRegistry::AddTaskClient(int slot, uint64_t task_generation, const Ipv4Endpoint& address) {
  if (slot < 0 || slot >= kTaskCount)
    return kTaskGone;
  Task& task = tables_.tasks[slot];
  // The same task, still running: a slot reset since, or taken again, takes no client of it.
  const auto gone = [&] {
    const int32_t state = task.State.load(std::memory_order_acquire);
    return task.Generation.load() != task_generation || !TaskLifecycle::Joinable(state);
  };
  {
    // This first look spares the hardware address lookup for a task that is gone or a client that
    // is already a member.
    MutexLock guard(task.lock);
    if (gone())
      return kTaskGone;
    if (HasAddress(task.ClientList, address.address))
      return 0;
  }
  ClientNode node{.Address = address, .MacText = LookupMacAddress(neighbours_, address.address)};
  int32_t schedule = -1;
  uint64_t schedule_generation = 0;
  {
    MutexLock guard(task.lock);
    // Checked again: the lookup ran without the lock.
    if (gone())
      return kTaskGone;
    if (HasAddress(task.ClientList, address.address))
      return 0;
    task.ClientList.push_back(std::move(node));
    // Raised under the same lock as the insertion, so the count and the list change together.
    task.ClientCount.fetch_add(1);
    // Copied while the lock still proves the slot holds this task; once it is released, the slot
    // may be reset and these fields may describe another task.
    schedule = task.ScheduleIndex.load();
    schedule_generation = task.ScheduleGeneration.load();
  }
  // A client that takes part in a task again is no longer given up; in a closed schedule
  // there is nothing to resume.
  if (schedule == kSingleSchedule || schedule == kOldSchedule ||
      (IsSchedule(schedule) &&
       tables_.schedules[schedule].Generation.load() == schedule_generation)) {
    // Called after the task's lock is released, because MarkClientStatus takes RegistryLock. If
    // the task came from generation 7 and the schedule slot is now at 8, the resume is skipped, so
    // the newer allocation's give-up count stays untouched.
    MarkClientStatus(schedule, kClientResume, 0, "", address);
  }
  return 1;
}

int32_t ClientRegistry::CountGivenUp(int32_t schedule) const {
  MutexLock guard(RegistryLock);
  // Counted from the nodes, not from GiveUpCount: a client given up by black-listing has GiveUp
  // set without having raised that counter, so the two can differ.
  return static_cast<int32_t>(std::count_if(
      nodes_.begin(), nodes_.end(),
      [&](const ClientNode& node) { return node.ScheduleIndex == schedule && node.GiveUp == 1; }));
}

int32_t ClientRegistry::FindRegisteredSchedule(uint32_t ip) const {
  MutexLock guard(RegistryLock);
  const auto node = std::find_if(nodes_.begin(), nodes_.end(), [&](const ClientNode& candidate) {
    return candidate.Address.address == ip;
  });
  return node != nodes_.end() ? node->ScheduleIndex : -1;
}

void ClientRegistry::Clear() {
  MutexLock guard(RegistryLock);
  nodes_.clear();
}

std::vector<ClientNode> ClientRegistry::Nodes() const {
  MutexLock guard(RegistryLock);
  return nodes_;
}

}  // namespace velmoran
