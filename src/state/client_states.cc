/*
 * Remembers what each client last did in each schedule allocation and works out its present phase
 * when asked. Served, Reported and GivenUp store the event through Update and Find; Of and Alone
 * pass the stored records through Current, which compares them with the live task and the clock
 * without changing them. Clients of update schedules stay until Forget or Clear, while those
 * served alone share a bounded queue. One lock guards the records and the queue.
 */
#include "state/client_states.h"

#include <algorithm>

#include "state/schedule.h"
#include "state/tables.h"

namespace velmoran {

const char* ClientPhaseName(ClientPhase phase) {
  switch (phase) {
    case ClientPhase::kWaiting:
      return "waiting";
    case ClientPhase::kReceiving:
      return "receiving";
    case ClientPhase::kReported:
      return "reported";
    case ClientPhase::kSilent:
      return "silent";
    case ClientPhase::kGivenUp:
      return "given up";
  }
  return "waiting";
}

namespace {

bool IsUpdateSchedule(int32_t schedule) {
  return schedule >= 0 && schedule < kUpdateScheduleCount;
}

}  // namespace

// Called with lock_ held. The first contact creates the record and gives it the next order number,
// which later contacts keep.
ClientStates::Record& ClientStates::Find(uint32_t address, int32_t schedule, uint64_t generation) {
  const Key key{schedule, generation, address};
  auto [found, added] = records_.try_emplace(key);
  if (added) {
    found->second.state.address = address;
    found->second.state.schedule = schedule;
    found->second.state.generation = generation;
    found->second.order = next_order_++;
  }
  if (!IsUpdateSchedule(schedule)) {
    // Served alone: the latest kAloneKept clients are kept.
    const auto queued = std::find(alone_.begin(), alone_.end(), key);
    // A returning client moves to the back, so the front is the one whose last contact is oldest.
    if (queued != alone_.end())
      alone_.erase(queued);
    alone_.push_back(key);
    // The key just queued is at the back and is dropped last, so the lookup at the end still finds
    // it as long as kAloneKept is at least 1. Record and queue entry are removed together, because
    // Alone looks up each queued key with at(), which throws when the record is missing.
    while (alone_.size() > kAloneKept) {
      records_.erase(alone_.front());
      alone_.pop_front();
    }
  }
  return records_.at(key);
}

ClientStates::Record& ClientStates::Update(uint32_t address, int32_t schedule, uint64_t generation,
                                           ClientPhase phase, const FileInfo& file, int64_t now) {
  Record& record = Find(address, schedule, generation);
  record.state.phase = phase;
  record.state.file = file.FileName;
  record.state.file_index = file.FileIndex;
  record.state.last_request = now;
  return record;
}

void ClientStates::Served(uint32_t address, int32_t schedule, uint64_t generation, int slot,
                          uint64_t task_generation, const FileInfo& file, bool resend,
                          int64_t now) {
  MutexLock guard(lock_);
  Record& record = Update(address, schedule, generation, ClientPhase::kWaiting, file, now);
  record.state.resend_requests += resend ? 1 : 0;
  // The generation is kept beside the slot so that Current can tell this task from a later one in
  // the same slot.
  record.slot = slot;
  record.task_generation = task_generation;
}

void ClientStates::Reported(uint32_t address, int32_t schedule, uint64_t generation,
                            const FileInfo& file, int64_t now) {
  MutexLock guard(lock_);
  Record& record = Update(address, schedule, generation, ClientPhase::kReported, file, now);
  // A set of names, so a file reported twice counts once in files_reported.
  record.reported.insert(file.FileName);
  record.state.files_reported = static_cast<int32_t>(record.reported.size());
  record.slot = -1;
}

void ClientStates::GivenUp(uint32_t address, int32_t schedule, uint64_t generation,
                           const FileInfo& file, int64_t now) {
  MutexLock guard(lock_);
  Record& record = Update(address, schedule, generation, ClientPhase::kGivenUp, file, now);
  record.slot = -1;
}

ClientState ClientStates::Current(const Record& record, int32_t last_file_index, int64_t now,
                                  int64_t round_ticks) const {
  // Works on a copy, so a phase derived here is not stored, and a later query judges the record
  // afresh.
  ClientState state = record.state;
  if (state.phase == ClientPhase::kWaiting && record.slot >= 0 && record.slot < kTaskCount) {
    const Task& task = tables_.tasks[static_cast<size_t>(record.slot)];
    const int32_t task_state = task.State.load(std::memory_order_acquire);
    // The task has ended or its slot was taken again, and the client has neither reported nor
    // asked since; otherwise its phase would no longer be waiting on this task.
    if (task.Generation.load() != record.task_generation || task_state == kTaskFree) {
      state.phase = ClientPhase::kSilent;
    } else if (task_state != kTaskCreated && task_state != kTaskWaiting) {
      state.phase = ClientPhase::kReceiving;
    }
  } else if (state.phase == ClientPhase::kReported && round_ticks > 0 &&
             now - state.last_request > round_ticks && state.file_index < last_file_index) {
    state.phase = ClientPhase::kSilent;
  }
  return state;
}

std::vector<ClientState> ClientStates::Of(int32_t schedule, uint64_t generation,
                                          int32_t last_file_index, int64_t now,
                                          int64_t round_ticks) const {
  std::vector<const Record*> found;
  MutexLock guard(lock_);
  // Keys sort by schedule, generation and then address, so address 0 marks the start of the
  // allocation's records and the loop ends at the first key of another.
  for (auto it = records_.lower_bound({schedule, generation, 0});
       it != records_.end() && std::get<0>(it->first) == schedule &&
       std::get<1>(it->first) == generation;
       ++it) {
    found.push_back(&it->second);
  }
  // The map yields address order; this restores the order of first contact. The pointers stay
  // valid because lock_ is held throughout.
  std::sort(found.begin(), found.end(),
            [](const Record* a, const Record* b) { return a->order < b->order; });
  std::vector<ClientState> states;
  for (const Record* record : found)
    states.push_back(Current(*record, last_file_index, now, round_ticks));
  return states;
}

std::vector<ClientState> ClientStates::Alone() const {
  MutexLock guard(lock_);
  std::vector<ClientState> states;
  // Listed from the oldest last contact to the newest. The zeros turn off the time rule for
  // reported clients; the check against the task still applies.
  for (const Key& key : alone_)
    states.push_back(Current(records_.at(key), 0, 0, 0));
  return states;
}

void ClientStates::Forget(int32_t schedule, uint64_t generation) {
  MutexLock guard(lock_);
  for (auto it = records_.lower_bound({schedule, generation, 0});
       it != records_.end() && std::get<0>(it->first) == schedule &&
       std::get<1>(it->first) == generation;) {
    // erase returns the following element, so the loop has no increment of its own. alone_ is not
    // touched, which suits update schedules, whose keys are never queued there.
    it = records_.erase(it);
  }
}

void ClientStates::Clear() {
  MutexLock guard(lock_);
  records_.clear();
  alone_.clear();
}

}  // namespace velmoran
