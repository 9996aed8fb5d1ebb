#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "state/checked_file.h"
#include "state/client_rounds.h"

namespace velmoran {

inline constexpr int kScheduleCount = 12;
// Slots 0..9 are update schedules; 10 and 11 are never allocated and mark a task that belongs
// to no schedule.
inline constexpr int kUpdateScheduleCount = 10;
inline constexpr int32_t kSingleSchedule = 10;  // "Single": a current client outside any schedule
inline constexpr int32_t kOldSchedule = 11;     // "OLD": an old-protocol client

inline constexpr int kProgressCounters = 3;

// One file of the set a schedule opened when it began: every task of the schedule sends from
// this descriptor, so that a rename, a folder swap or a delete afterwards changes nothing the
// schedule's clients receive.
struct PinnedFile {
  std::string name;  // as the set folder lists it
  CheckedFile file;
  std::string sha256;  // hex, of the bytes a first full pass sent; empty until then
};

// The pace a schedule's transfers send at: `datagrams` data datagrams, then a pause of `ms`
// milliseconds (0: no pauses); adaptive when the schedule's resend rounds lower and raise it.
// Unset (datagrams 0) until the schedule's first transfer sets it.
struct SchedulePace {
  int32_t datagrams = 0;
  int32_t ms = 0;
  bool adaptive = false;
  bool operator==(const SchedulePace&) const = default;
};

// What the clients that asked for a file again missed since the file's round was last taken:
// one resend round, for the adaptive pace.
struct ResendRound {
  uint64_t blocks_sent = 0;       // a pass of the file's last transfer; 0: none recorded
  std::vector<uint64_t> missing;  // blocks each client asking named, one entry a client
};

// One slot of the schedule table: a group of clients that update together through the image
// files of one set.
//
// The scalar fields are atomic: the dispatcher, the task threads and the task manager poll
// them. `Generation` names each allocation of the slot, so that a task can tell that its
// schedule was closed (and the slot perhaps taken again) while it ran. The per-file tables, the
// set path and the start time are reached only through the methods below, which hold `lock_`,
// check the row index against the table and, where given, the generation.
class Schedule {
 public:
  std::atomic<int32_t> InUse{0};
  std::atomic<uint64_t> Generation{0};
  // 1 once the task manager has begun to close the allocation: nothing new joins it from then
  // on. Set under `allocation_lock`.
  std::atomic<int32_t> Closing{0};
  std::atomic<int32_t> FirstTaskPending{1};
  std::atomic<int32_t> Transferring{0};
  std::atomic<int32_t> Finished{0};
  std::atomic<int32_t> ClientMaxCount{0};
  std::atomic<int32_t> ClientCount{0};
  std::atomic<int32_t> GiveUpCount{0};
  std::atomic<uint16_t> TaskCounter{0};
  std::atomic<int32_t> LossRounds{0};
  std::atomic<int32_t> NoResponseCountdown{-1};  // task-manager passes left; -1 not running
  std::atomic<int32_t> ImageType{0};
  std::atomic<int32_t> SetKind{0};
  std::atomic<int32_t> FileCount{-1};
  std::atomic<int32_t> LastFileIndex{-1};
  std::atomic<int32_t> RequestedFileIndex{-1};
  std::atomic<int32_t> CurrentDoneFileIndex{-1};
  std::atomic<double> SendSeconds{0};
  std::atomic<double> WaitMilliseconds{0};
  std::atomic<double> CollectMilliseconds{0};
  std::atomic<int32_t> FileSuccessCount{0};
  std::atomic<int32_t> ClientsInPosition{0};
  std::atomic<int32_t> NeverGiveUp{0};
  // 1 once a file of the set was found changed in place: the task manager closes the
  // schedule with CloseReason::kFileChanged. Set with Closing by CloseForChange.
  std::atomic<int32_t> FileChanged{0};
  // The generation an administrator asked to close (velmoran ctl close); 0 none. The task
  // manager closes the allocation of that generation with CloseReason::kClosedByAdministrator.
  std::atomic<uint64_t> CloseRequested{0};
  std::atomic<int64_t> StartCounter{0};
  std::atomic<int64_t> EndCounter{0};

  // Fills the description of a newly allocated slot: a new generation, a new run id, every
  // per-allocation counter at its reset value, the start time, the set folder and the per-file
  // tables for `file_count` files (rows 0..file_count, all zero). Returns the new generation.
  // InUse is left to the caller, which sets it last.
  uint64_t Describe(const LocalTime& start_time, std::string set_path, int32_t file_count);

  LocalTime StartTime() const;
  std::string SetPath() const;
  // The allocation's run id: 128 random bits as 32 lower-case hex digits, made by Describe.
  // Slot numbers are reused; the run id tells every schedule apart, across restarts too.
  std::string RunId() const;

  // Progress counter `counter` (0..2) of file `file_index`; 0 outside the table.
  int32_t Progress(int32_t file_index, int counter) const;
  // The largest of the three progress counters of file `file_index`; 0 outside the table.
  int32_t MaxProgress(int32_t file_index) const;
  // Counts the report of `client` (its IPv4 address) in a progress counter of the allocation
  // `generation`: each client once per file and counter, however often it reports. False
  // (nothing written) for a repeat, outside the table or when the slot has been reset since.
  bool AddProgress(uint64_t generation, int32_t file_index, int counter, uint32_t client);

  // Resend requests for file `file_index`; 0 outside the table.
  int32_t ResendCount(int32_t file_index) const;
  // Adds one and returns the new count; 0 (nothing written) outside the table or when the slot
  // has been reset since.
  int32_t AddResend(uint64_t generation, int32_t file_index);

  // The rounds of the files and what they saw of each client (ClientRounds), kept while
  // Count_Stalled_Rounds or Skip_Silent is on. Writes for an allocation other than
  // `generation` are dropped.
  void RoundOpened(uint64_t generation, int32_t file_index, uint16_t task_number);
  void ClientServed(uint64_t generation, uint32_t client, int32_t file_index, uint16_t task_number,
                    std::optional<uint64_t> missing_blocks);
  int32_t StalledRounds(uint32_t client, int32_t file_index) const;
  // Those of `clients` that have not reported file `file_index` and asked nothing for it in the
  // round before round `task_number`, nor since.
  std::vector<uint32_t> SilentClients(int32_t file_index, uint16_t task_number,
                                      std::span<const uint32_t> clients) const;
  // Those of `clients` that have not reported file `file_index` and asked nothing for it in its
  // latest round: silent through a whole round of the file before the next file's gathering.
  std::vector<uint32_t> SilentThroughLatestRound(int32_t file_index,
                                                 std::span<const uint32_t> clients) const;

  // Counts the success of file `file_index` in the allocation `generation`: every client the
  // schedule waits for has completed it. A file counts once, however many of its tasks end
  // with it: the first call adds one to FileSuccessCount, raises CurrentDoneFileIndex to the
  // file and, for the set's last file, sets EndCounter to `now` and Finished. True for that
  // first call; false (nothing written) for a repeat, outside the table or when the slot has
  // been reset since.
  bool CountFileSuccess(uint64_t generation, int32_t file_index, int64_t now);

  // Raises CurrentDoneFileIndex to `file_index`; never lowers it. True when it was raised.
  bool RaiseCurrentDoneFileIndex(int32_t file_index);

  // Returns the slot to free with every reset value, freeing the per-file tables, and ends the
  // allocation's generation; InUse is written last. The start time is kept until the next
  // allocation.
  void Reset();

  // True while the slot holds the allocation `generation`.
  bool IsAllocation(uint64_t generation) const {
    return InUse.load(std::memory_order_acquire) == 1 && Generation.load() == generation;
  }
  // True while the slot holds an allocation that clients may still enter: neither finished nor
  // closing. Checked under `allocation_lock` by whatever then adds to the allocation.
  bool IsOpen() const {
    return InUse.load(std::memory_order_acquire) == 1 && Closing.load() == 0 &&
           Finished.load() == 0;
  }
  bool IsOpenAllocation(uint64_t generation) const {
    return IsOpen() && Generation.load() == generation;
  }

  // Marks the allocation closing under `allocation_lock` and returns its generation: whoever
  // adds a task or a client to the allocation holds that lock while it checks IsOpen, so
  // after this returns nothing new enters it.
  uint64_t MarkClosing() {
    MutexLock guard(allocation_lock);
    Closing.store(1);
    return Generation.load();
  }

  // Held while a task or a client is added to the allocation, and by MarkClosing: the two
  // exclude each other. Taken before the registry's and a task's locks, never inside them.
  Mutex allocation_lock;

  // Rows the per-file tables hold: FileCount + 1, or 0 when there are none.
  size_t FileRows() const;

  // The set's files as the schedule opened them, in the folder's order; written once by the
  // dispatcher, for the allocation `generation`, before any task of it is created.
  void PinSet(uint64_t generation, std::vector<PinnedFile> files);
  std::vector<PinnedFile> PinnedSet() const;
  // The pinned file named `name` (exact letter case, as opening the path would find it);
  // nothing when the set had no such file at its open.
  std::optional<CheckedFile> PinnedFileNamed(std::string_view name) const;
  // Keeps the SHA-256 of pinned file `file`, the first one given; false when the allocation is
  // gone, the file is not one of its set or its digest is known already.
  bool RecordDigest(uint64_t generation, const ReadableFile* file, std::string sha256);

  // A file of the allocation `generation` was changed in place: marks the allocation closing
  // (nothing new joins it from now on) and keeps the file's name for the result report. The
  // first change counts; false when the allocation is gone or a change was marked already.
  bool CloseForChange(uint64_t generation, std::string file_name);
  // The file named by CloseForChange; empty when none.
  std::string ChangedFile() const;

  // What the check of the set's folder found when the schedule opened (one text each); empty
  // for a sound set. Written once by the dispatcher, for the allocation `generation`.
  std::vector<std::string> SetWarnings() const;
  void SetSetWarnings(uint64_t generation, std::vector<std::string> warnings);

  // The pace its transfers send at; unset before the first one.
  SchedulePace Pace() const;
  // Replaces the pace of the allocation `generation` by `next(pace)`, all under the lock, so
  // that two transfers of the schedule change it one after the other. Returns the pace it
  // replaced; nothing (nothing written) when the allocation is gone.
  std::optional<SchedulePace> ChangePace(
      uint64_t generation, const std::function<SchedulePace(const SchedulePace&)>& next);
  // A pass of a transfer of file `file_index` sent `blocks` blocks: the share a later round's
  // clients miss is taken of these.
  void RecordPassSent(uint64_t generation, int32_t file_index, uint64_t blocks);
  // A list from `client` asking for `blocks` blocks of file `file_index` again was merged into a
  // task of the allocation; a client's largest list of the round counts.
  void RecordMissing(uint64_t generation, int32_t file_index, uint32_t client, uint64_t blocks);
  // The file's round so far, which begins again empty; empty outside the table or when the
  // allocation is gone.
  ResendRound TakeResendRound(uint64_t generation, int32_t file_index);

 private:
  // Every counter and index an allocation starts from (all but InUse, Generation, Closing,
  // FileCount and the tables).
  void ResetCounters();

  mutable Mutex lock_;
  LocalTime start_time_ GUARDED_BY(lock_);
  std::string run_id_ GUARDED_BY(lock_);
  std::string set_path_ GUARDED_BY(lock_);
  std::vector<std::array<int32_t, kProgressCounters>> ProgressTable GUARDED_BY(lock_);
  std::vector<int32_t> ResendCounts GUARDED_BY(lock_);
  std::vector<uint8_t> succeeded_files_ GUARDED_BY(lock_);  // 1 once the file's success is counted
  // (file index, counter, client address) of every report counted.
  std::set<std::tuple<int32_t, int, uint32_t>> counted_reports_ GUARDED_BY(lock_);
  // True when `client` reported file `file_index` on any counter.
  bool Reported(int32_t file_index, uint32_t client) const REQUIRES(lock_);
  ClientRounds rounds_ GUARDED_BY(lock_);
  std::vector<PinnedFile> pinned_set_ GUARDED_BY(lock_);
  std::string changed_file_ GUARDED_BY(lock_);
  std::vector<std::string> set_warnings_ GUARDED_BY(lock_);
  SchedulePace pace_ GUARDED_BY(lock_);
  // Per file: the blocks of its last pass and each asking client's missing blocks.
  struct PaceRound {
    uint64_t blocks_sent = 0;
    std::map<uint32_t, uint64_t> missing;
  };
  std::vector<PaceRound> pace_rounds_ GUARDED_BY(lock_);
};

}  // namespace velmoran
