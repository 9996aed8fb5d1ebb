#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "request/file_request.h"
#include "request/image_set.h"
#include "request/request_context.h"
#include "state/checked_file.h"
#include "state/schedule.h"

namespace velmoran {

// What opening an image file for clients found: the file, or why not (a kind other than a
// regular file, or too large for the datagrams' 32-bit size; neither for a file that is missing,
// unreadable or outside the image root).
struct ImageFileOpening {
  std::optional<CheckedFile> file;
  std::string_view non_regular_kind;
  bool too_large = false;
};

// Opens `relative_path` below `image_root` as clients may be sent it: a regular file that lies
// inside the image root, followed links included, of less than 4 GiB. Logs nothing.
ImageFileOpening OpenImageFile(const std::string& image_root, const std::string& relative_path);

// The files a new schedule of the set `set_path` pins: each file of `set_check` that clients
// ask for, opened, or `requested` (the file the schedule's first request opened) for its own
// name. A file that cannot be opened now is left out.
std::vector<PinnedFile> PinnedSetOf(const std::string& image_root, const std::string& set_path,
                                    const ImageSetCheck& set_check,
                                    std::optional<PinnedFile> requested);

// The fields of the task a request creates, from the request, its checked file and the settings:
// its gathering time (`opens_schedule`: the task opens a new schedule), cooldown, admission
// priority, the block map (every block for a New request, else the blocks of `missing`) and
// the notifier entry `echo_slot` of an old client (-1 none). Changes nothing.
TaskDraft DraftTask(const FileRequest& file_request, const CheckedFile& file,
                    const Settings& settings, bool opens_schedule, const SegmentList& missing,
                    int echo_slot);

// Keeps in the client states that the task in slot `slot` (use `task_generation`) serves the
// file request, with the task's schedule; with Count_Stalled_Rounds or Skip_Silent on, also
// in the schedule's rounds, a Resend with the length of its list.
void RecordServed(const RequestContext& context, const FileRequest& file_request, int slot,
                  uint64_t task_generation);

// Creates the task for a file request that found no running task: checks the file, chooses
// the schedule (admission of a registered client, OLD, a new schedule, or a running schedule
// the client may still join), opens the new schedule, fills a free slot, starts the old
// client's notifier, wakes the task thread and answers.
//
// Called by the dispatcher thread only.
class TaskCreation {
 public:
  explicit TaskCreation(RequestContext context) : context_(context) {}

  void CreateTask(FileRequest& file_request);

  // The running schedule 0..9 that an unregistered client asking for `info` may join, or 10
  // (Single) when none fits.
  int32_t FindExistUpdateGroup(const FileInfo& info, const Ipv4Endpoint& client);

 private:
  // The file behind the request, opened; nothing (logged and answered) when it is missing,
  // unreadable, not a plain file, too large, or outside the image root.
  std::optional<CheckedFile> CheckFile(FileRequest& file_request, const Ipv4Endpoint& local);
  // The file a request gets in schedule `s` (0..9, not just opened): from the set the schedule
  // pinned when the request names a file of that set, else `checked` (the file at the path,
  // checked now when not yet). Nothing when the set lacks the file: answered as missing, or, for
  // a gap before the set's last file, given up.
  std::optional<CheckedFile> SetFileOf(FileRequest& file_request, const Ipv4Endpoint& local,
                                       int32_t s, std::optional<CheckedFile> checked);
  // The schedule the new task goes into; nothing when the request was answered here (given
  // up, rejected). Sets `opened` when a new schedule is to be taken.
  std::optional<int32_t> ChooseSchedule(FileRequest& file_request, bool& opened);
  // Opens update schedule `slot` for the request's set: counts its files, logs the schedule's
  // start and the doubts about the set, describes the slot, arms its no-response countdown and
  // registers the client. Returns the new allocation's generation; nothing when the set folder
  // cannot be listed (answered as a missing file, the slot left free).
  std::optional<uint64_t> OpenSchedule(FileRequest& file_request, const Ipv4Endpoint& local,
                                       const CheckedFile& file, int32_t slot);
  // The created task: the schedule it went into and the use of the slot it began.
  struct Published {
    int32_t schedule = kSingleSchedule;
    uint64_t task_generation = 0;
  };
  // Creates task `slot` from `draft` in schedule `s` (allocation `generation`), after the
  // schedule's request and resend counters. Under the schedule's allocation lock, so that it
  // excludes the schedule's closing; a schedule that is no longer open gets no task, which goes
  // to Single instead.
  Published Publish(const FileRequest& file_request, int slot, TaskDraft draft, int32_t s,
                    uint64_t generation);
  // Publish's work once the schedule is settled: the schedule's request and resend counters,
  // then the task.
  Published Place(const FileRequest& file_request, int slot, TaskDraft draft, int32_t s,
                  uint64_t generation);
  // Ends the cooldown of the tasks of schedule `s` still waiting for reports on the file of the
  // new Resend task `slot`: it takes over from them.
  void EndSiblingCooldowns(int slot, int32_t s);
  // Answers a request that a full table cannot take: ReplyUnknownType asks a current client
  // to send it again; an old client gets nothing.
  void RejectFull(FileRequest& file_request, const char* table);
  // Answers "no such file" and logs it, with the detail "Error" in the log file; the echo
  // shows it at `priority`: information where the answer is a step of a client's walk through
  // a set (its end, or an optional first file the set does not have).
  void AnswerFileMissing(FileRequest& file_request, const Ipv4Endpoint& local,
                         const std::string& full_path, LogPriority priority = LogPriority::kError);

  RequestContext context_;
};

}  // namespace velmoran
