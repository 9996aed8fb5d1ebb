/*
 * Keeps the books of each schedule slot and finds tasks and schedules across the slot tables.
 * Describe opens an allocation and returns its generation; Reset ends it by raising the generation
 * again, and writers that are given a generation drop their write when it no longer matches, so
 * late work of a closed schedule cannot reach the next one. Strings, per-file tables and pinned
 * files sit behind lock_, while the counters are atomics that can be read without it. Tables also
 * creates the semaphores and events threads wait on and hands out echo slots by compare-and-swap.
 */
#include "state/tables.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "platform/wire_protocol.h"

namespace velmoran {

namespace {

// 128 bits from the system's random source, as 32 lower-case hex digits.
std::string RandomRunId() {
  std::random_device source;
  std::string id;
  for (int word = 0; word < 4; ++word) {
    char hex[9];
    // Zero padding keeps the length fixed: a draw of 0x2a still adds eight digits, 0000002a. The
    // ninth byte of the buffer holds the terminating null.
    std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(source()));
    id += hex;
  }
  return id;
}

}  // namespace

std::string TaskStateName(int32_t state) {
  // Indexed by state code, so the order must follow the kTask constants: Sealed is 6 and stands
  // after Closing, although a task passes through it earlier.
  constexpr std::array<const char*, 7> kNames = {"Free",     "Created", "Waiting", "Transferring",
                                                 "Cooldown", "Closing", "Sealed"};
  return state >= 0 && static_cast<size_t>(state) < kNames.size()
             ? kNames[static_cast<size_t>(state)]
             : std::to_string(state);
}

uint32_t BlockCountOf(uint32_t file_size, uint32_t block_size) {
  if (block_size == 0)
    return 0;
  // Rounds up by testing the remainder, since adding block_size - 1 first could overflow 32 bits
  // for a file near 4 GiB. 1000 bytes in blocks of 300 give 3 + 1 = 4; 900 bytes give exactly 3;
  // an empty file gives 0.
  return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

uint32_t BlockSizeOf(int32_t new_protocol, int32_t data_block) {
  return new_protocol != 0 ? static_cast<uint32_t>(data_block) : kOldProtocolBlockSize;
}

uint64_t Schedule::Describe(const LocalTime& start_time, std::string set_path, int32_t file_count) {
  std::string run_id = RandomRunId();
  MutexLock guard(lock_);
  start_time_ = start_time;
  run_id_ = std::move(run_id);
  set_path_ = std::move(set_path);
  // One row more than the count, so that file_count itself is a valid index: 5 gives rows 0 to 5.
  // A negative count gives no rows, and the per-file methods then refuse every index.
  const size_t rows = file_count >= 0 ? static_cast<size_t>(file_count) + 1 : 0;
  ProgressTable.assign(rows, {});
  ResendCounts.assign(rows, 0);
  succeeded_files_.assign(rows, 0);
  counted_reports_.clear();
  rounds_ = ClientRounds();
  pinned_set_.clear();
  changed_file_.clear();
  set_warnings_.clear();
  pace_ = {};
  pace_rounds_.assign(rows, {});
  // Whatever a stale writer left in the freed slot does not reach the new allocation.
  ResetCounters();
  FileCount.store(file_count);
  Closing.store(0);
  // Raised under lock_ after the fields are set, so a writer that matches the new number finds the
  // tables ready. Reset raises it too: a slot opened as 5 becomes 6 when closed and 7 when opened
  // again.
  return Generation.fetch_add(1) + 1;
}

void Schedule::ResetCounters() {
  FirstTaskPending.store(1);
  Transferring.store(0);
  Finished.store(0);
  ClientMaxCount.store(0);
  ClientCount.store(0);
  GiveUpCount.store(0);
  TaskCounter.store(0);
  LossRounds.store(0);
  ImageType.store(0);
  SetKind.store(0);
  FileSuccessCount.store(0);
  ClientsInPosition.store(0);
  NeverGiveUp.store(0);
  FileChanged.store(0);
  SendSeconds.store(0);
  WaitMilliseconds.store(0);
  CollectMilliseconds.store(0);
  StartCounter.store(0);
  EndCounter.store(0);
  NoResponseCountdown.store(-1);
  // -1 is below every valid file index, so CountFileSuccess cannot finish the schedule until a
  // real last index is stored, and the first file done, even index 0, raises CurrentDoneFileIndex.
  LastFileIndex.store(-1);
  RequestedFileIndex.store(-1);
  CurrentDoneFileIndex.store(-1);
}

LocalTime Schedule::StartTime() const {
  MutexLock guard(lock_);
  return start_time_;
}

std::string Schedule::RunId() const {
  MutexLock guard(lock_);
  return run_id_;
}

std::string Schedule::SetPath() const {
  MutexLock guard(lock_);
  return set_path_;
}

int32_t Schedule::Progress(int32_t file_index, int counter) const {
  MutexLock guard(lock_);
  if (file_index < 0 || static_cast<size_t>(file_index) >= ProgressTable.size() || counter < 0 ||
      counter >= kProgressCounters) {
    return 0;
  }
  return ProgressTable[static_cast<size_t>(file_index)][static_cast<size_t>(counter)];
}

int32_t Schedule::MaxProgress(int32_t file_index) const {
  MutexLock guard(lock_);
  if (file_index < 0 || static_cast<size_t>(file_index) >= ProgressTable.size())
    return 0;
  const auto& row = ProgressTable[static_cast<size_t>(file_index)];
  // The largest of the first three counters, not their sum: counts of 3, 5 and 2 give 5.
  return std::max({row[0], row[1], row[2]});
}

bool Schedule::AddProgress(uint64_t generation, int32_t file_index, int counter, uint32_t client) {
  MutexLock guard(lock_);
  // The insertion must stay the last condition: a report refused for its generation or range then
  // leaves no entry behind. It fails for a file, counter and client already seen, so a repeated
  // report is counted once.
  if (Generation.load() != generation || file_index < 0 ||
      static_cast<size_t>(file_index) >= ProgressTable.size() || counter < 0 ||
      counter >= kProgressCounters ||
      !counted_reports_.emplace(file_index, counter, client).second) {
    return false;
  }
  ++ProgressTable[static_cast<size_t>(file_index)][static_cast<size_t>(counter)];
  return true;
}

int32_t Schedule::ResendCount(int32_t file_index) const {
  MutexLock guard(lock_);
  if (file_index < 0 || static_cast<size_t>(file_index) >= ResendCounts.size())
    return 0;
  return ResendCounts[static_cast<size_t>(file_index)];
}

int32_t Schedule::AddResend(uint64_t generation, int32_t file_index) {
  MutexLock guard(lock_);
  if (Generation.load() != generation || file_index < 0 ||
      static_cast<size_t>(file_index) >= ResendCounts.size()) {
    return 0;
  }
  // Returns the count after this resend, 1 for the file's first, so 0 can only mean that the call
  // was refused.
  return ++ResendCounts[static_cast<size_t>(file_index)];
}

void Schedule::RoundOpened(uint64_t generation, int32_t file_index, uint16_t task_number) {
  MutexLock guard(lock_);
  if (Generation.load() == generation)
    rounds_.Opened(file_index, task_number);
}

void Schedule::ClientServed(uint64_t generation, uint32_t client, int32_t file_index,
                            uint16_t task_number, std::optional<uint64_t> missing_blocks) {
  MutexLock guard(lock_);
  if (Generation.load() == generation)
    rounds_.Served(client, file_index, task_number, missing_blocks);
}

int32_t Schedule::StalledRounds(uint32_t client, int32_t file_index) const {
  MutexLock guard(lock_);
  return rounds_.StalledRounds(client, file_index);
}

// Takes no lock itself; SilentClients and SilentThroughLatestRound call it with lock_ held. A
// report under any one counter is enough.
bool Schedule::Reported(int32_t file_index, uint32_t client) const {
  for (int counter = 0; counter < kProgressCounters; ++counter) {
    if (counted_reports_.contains({file_index, counter, client}))
      return true;
  }
  return false;
}

std::vector<uint32_t> Schedule::SilentClients(int32_t file_index, uint16_t task_number,
                                              std::span<const uint32_t> clients) const {
  MutexLock guard(lock_);
  std::vector<uint32_t> silent;
  for (const uint32_t client : clients) {
    // A client is silent only if it has no counted report for the file and the round history
    // agrees. This method judges that history against the given task number,
    // SilentThroughLatestRound against the file's latest round.
    if (!Reported(file_index, client) && rounds_.SilentBefore(client, file_index, task_number))
      silent.push_back(client);
  }
  return silent;
}

std::vector<uint32_t> Schedule::SilentThroughLatestRound(int32_t file_index,
                                                         std::span<const uint32_t> clients) const {
  MutexLock guard(lock_);
  std::vector<uint32_t> silent;
  for (const uint32_t client : clients) {
    if (!Reported(file_index, client) && rounds_.SilentInLatestRound(client, file_index))
      silent.push_back(client);
  }
  return silent;
}

bool Schedule::CountFileSuccess(uint64_t generation, int32_t file_index, int64_t now) {
  MutexLock guard(lock_);
  if (Generation.load() != generation || file_index < 0 ||
      static_cast<size_t>(file_index) >= succeeded_files_.size() ||
      succeeded_files_[static_cast<size_t>(file_index)] != 0) {
    return false;
  }
  succeeded_files_[static_cast<size_t>(file_index)] = 1;
  FileSuccessCount.fetch_add(1);
  RaiseCurrentDoneFileIndex(file_index);
  if (file_index == LastFileIndex.load()) {
    // The end time is stored before the flag, so a thread that sees Finished set also finds the
    // end time.
    EndCounter.store(now);
    Finished.store(1);
  }
  return true;
}

bool Schedule::RaiseCurrentDoneFileIndex(int32_t file_index) {
  int32_t done = CurrentDoneFileIndex.load();
  // A failed exchange reloads `done`, so the loop compares with the newest value and never lowers
  // the index. Raising 3 to 5 while another thread stores 7 ends the loop and returns false.
  while (done < file_index) {
    if (CurrentDoneFileIndex.compare_exchange_weak(done, file_index))
      return true;
  }
  return false;
}

std::vector<std::string> Schedule::SetWarnings() const {
  MutexLock guard(lock_);
  return set_warnings_;
}

void Schedule::SetSetWarnings(uint64_t generation, std::vector<std::string> warnings) {
  MutexLock guard(lock_);
  if (Generation.load() == generation)
    set_warnings_ = std::move(warnings);
}

size_t Schedule::FileRows() const {
  MutexLock guard(lock_);
  return ProgressTable.size();
}

void Schedule::PinSet(uint64_t generation, std::vector<PinnedFile> files) {
  MutexLock guard(lock_);
  if (Generation.load() == generation)
    pinned_set_ = std::move(files);
}

std::vector<PinnedFile> Schedule::PinnedSet() const {
  MutexLock guard(lock_);
  return pinned_set_;
}

std::optional<CheckedFile> Schedule::PinnedFileNamed(std::string_view name) const {
  MutexLock guard(lock_);
  for (const PinnedFile& pinned : pinned_set_) {
    if (pinned.name == name)
      return pinned.file;
  }
  return std::nullopt;
}

bool Schedule::RecordDigest(uint64_t generation, const ReadableFile* file, std::string sha256) {
  MutexLock guard(lock_);
  if (Generation.load() != generation)
    return false;
  for (PinnedFile& pinned : pinned_set_) {
    // Matches the open file object itself, not its name, and skips entries that already have a
    // digest, so the first digest recorded for an entry stays.
    if (pinned.file.file.get() == file && pinned.sha256.empty()) {
      pinned.sha256 = std::move(sha256);
      return true;
    }
  }
  return false;
}

bool Schedule::CloseForChange(uint64_t generation, std::string file_name) {
  // allocation_lock is taken before lock_; code that needs both must keep this order or risk a
  // deadlock.
  MutexLock allocation(allocation_lock);
  MutexLock guard(lock_);
  // Only the first change of an allocation counts: a second changed file returns false and leaves
  // the recorded name alone.
  if (!IsAllocation(generation) || FileChanged.load() != 0)
    return false;
  changed_file_ = std::move(file_name);
  FileChanged.store(1);
  Closing.store(1);
  return true;
}

std::string Schedule::ChangedFile() const {
  MutexLock guard(lock_);
  return changed_file_;
}

SchedulePace Schedule::Pace() const {
  MutexLock guard(lock_);
  return pace_;
}

std::optional<SchedulePace> Schedule::ChangePace(
    uint64_t generation, const std::function<SchedulePace(const SchedulePace&)>& next) {
  MutexLock guard(lock_);
  if (Generation.load() != generation)
    return std::nullopt;
  // `next` runs with lock_ held, so no other pace change can fall between reading the old pace and
  // storing the new one. The caller gets the pace that was replaced.
  return std::exchange(pace_, next(pace_));
}

void Schedule::RecordPassSent(uint64_t generation, int32_t file_index, uint64_t blocks) {
  MutexLock guard(lock_);
  if (Generation.load() == generation && file_index >= 0 &&
      static_cast<size_t>(file_index) < pace_rounds_.size()) {
    pace_rounds_[static_cast<size_t>(file_index)].blocks_sent = blocks;
  }
}

void Schedule::RecordMissing(uint64_t generation, int32_t file_index, uint32_t client,
                             uint64_t blocks) {
  MutexLock guard(lock_);
  if (Generation.load() != generation || file_index < 0 ||
      static_cast<size_t>(file_index) >= pace_rounds_.size()) {
    return;
  }
  uint64_t& missing = pace_rounds_[static_cast<size_t>(file_index)].missing[client];
  // Indexing creates the client's entry at 0, so a client reporting 0 missing blocks still appears
  // in the round. Several lists keep the largest: 120 and then 80 stays 120.
  missing = std::max(missing, blocks);
}

ResendRound Schedule::TakeResendRound(uint64_t generation, int32_t file_index) {
  MutexLock guard(lock_);
  ResendRound round;
  if (Generation.load() != generation || file_index < 0 ||
      static_cast<size_t>(file_index) >= pace_rounds_.size()) {
    return round;
  }
  PaceRound& file = pace_rounds_[static_cast<size_t>(file_index)];
  round.blocks_sent = file.blocks_sent;
  for (const auto& [client, blocks] : file.missing)
    round.missing.push_back(blocks);
  // Only the missing lists are used up. blocks_sent stays until the next RecordPassSent overwrites
  // it, so a second call straight after returns the same number with no missing entries.
  file.missing.clear();
  return round;
}

void Schedule::Reset() {
  {
    // First: a task or report of the closed allocation, which checks the generation under the
    // lock, writes nothing after the reset values below.
    MutexLock guard(lock_);
    Generation.fetch_add(1);
  }
  ResetCounters();
  {
    MutexLock guard(lock_);
    set_path_.clear();
    // Assigning a fresh vector gives the memory back while the slot lies idle; clear() would keep
    // the capacity.
    ProgressTable = std::vector<std::array<int32_t, kProgressCounters>>();
    ResendCounts = std::vector<int32_t>();
    succeeded_files_ = std::vector<uint8_t>();
    counted_reports_.clear();
    rounds_ = ClientRounds();
    // The descriptors close here, unless a task still sending holds one.
    pinned_set_ = std::vector<PinnedFile>();
    changed_file_.clear();
    set_warnings_ = std::vector<std::string>();
    pace_ = {};
    pace_rounds_ = std::vector<PaceRound>();
  }
  // Only now, with the set path gone: until then the closing mark keeps the slot from looking
  // open to a request that matches schedules by their set.
  Closing.store(0);
  FileCount.store(-1);
  // Comes last, with release order: a thread that reads 0 here with acquire order also sees every
  // reset value above, so the slot cannot be taken half cleared.
  InUse.store(0, std::memory_order_release);
}

void Tables::CreateSemaphores() {
  for (int slot = 0; slot < kTaskCount; ++slot) {
    SendingSemaphore[slot] = std::make_unique<Semaphore>(clock_, 0, kSemaphoreMaximum);
    MergeSemaphore[slot] = std::make_unique<Semaphore>(clock_, 0, kSemaphoreMaximum);
  }
}

void Tables::CreateTaskEvents(int slot) {
  TaskStartEvent[slot] = std::make_unique<Event>(clock_, Event::Reset::kAuto);
  tasks[slot].AdmitEvent = std::make_unique<Event>(clock_, Event::Reset::kAuto);
  ReloadSemaphore[slot] = std::make_unique<Semaphore>(clock_, 0, kReloadSemaphoreMaximum);
}

void Tables::ClearEchoSlots() {
  for (std::atomic<int32_t>& slot : EchoSlots)
    slot.store(kEchoFree);
}

void Tables::ResetSchedule(int slot) {
  schedules[slot].Reset();
}

bool Tables::FileHasTask(int32_t schedule, uint64_t generation, int32_t file_index,
                         bool (*in_state)(int32_t state), int except_slot) {
  for (int slot = 0; slot < kTaskCount; ++slot) {
    Task& task = tasks[slot];
    // The atomics are tested first so that only likely slots are locked; FileIndex is guarded by
    // the task's lock and must be read under it. The default except_slot of -1 excludes no slot.
    if (slot == except_slot || !in_state(task.State.load()) ||
        task.ScheduleIndex.load() != schedule || task.ScheduleGeneration.load() != generation) {
      continue;
    }
    MutexLock guard(task.lock);
    if (task.FileInfo.FileIndex == file_index)
      return true;
  }
  return false;
}

Schedule* Tables::ScheduleOf(const Task& task) {
  const int32_t index = task.ScheduleIndex.load();
  // The two pseudo schedules skip the generation check. For the others the range test must precede
  // IsAllocation, because a task without a schedule has index -1, which would read outside the
  // array.
  if (index == kSingleSchedule || index == kOldSchedule)
    return &schedules[index];
  if (index < 0 || index >= kUpdateScheduleCount ||
      !schedules[index].IsAllocation(task.ScheduleGeneration.load())) {
    return nullptr;
  }
  return &schedules[index];
}

int Tables::TakeEchoSlot() {
  for (int slot = 0; slot < kEchoSlotCount; ++slot) {
    // Set anew for each slot because a failed exchange overwrites it with the state found. If slot
    // 0 is running, `expected` becomes 1, and without this line a running slot 1 would match and
    // be handed out twice.
    int32_t expected = kEchoFree;
    if (EchoSlots[slot].compare_exchange_strong(expected, kEchoRunning))
      return slot;
  }
  return -1;
}

}  // namespace velmoran
