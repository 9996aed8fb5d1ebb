#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "request/file_request.h"
#include "request/request_context.h"

namespace velmoran {

// Creates the task for a file request that found no running task: checks the file, chooses
// the schedule (admission of a registered client, OLD, a new schedule, or a running schedule
// the client may still join), fills a free slot, opens the new schedule, starts the old
// client's notifier, prepares the block map, wakes the task thread and answers.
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
  // The file behind the request, opened: its full path, size, the open file and its stamp;
  // nothing (logged and answered) when it is missing, unreadable, not a plain file, too large,
  // or outside the image root.
  struct CheckedFile {
    std::string path;
    uint32_t size = 0;
    std::shared_ptr<const ReadableFile> file;
    FileStamp stamp;
  };
  std::optional<CheckedFile> CheckFile(FileRequest& file_request, const Ipv4Endpoint& local);
  // The schedule the new task goes into; nothing when the request was answered here (given
  // up, rejected). Sets `opened` when a new schedule was taken.
  std::optional<int32_t> ChooseSchedule(FileRequest& file_request, bool& opened);
  // Publishes the filled task `slot` in schedule `s` (allocation `generation`): the
  // schedule's request, resend and task counters, then the task's schedule and State. Under the
  // schedule's allocation lock, so that it excludes the schedule's closing; a schedule that is
  // no longer open gets no task, which goes to Single instead. Returns the schedule published.
  int32_t Publish(const FileRequest& file_request, int slot, int32_t s, uint64_t generation);
  // Answers a request that a full table cannot take: ReplyUnknownType asks a current client
  // to send it again; an old client gets nothing.
  void RejectFull(FileRequest& file_request, const char* table);
  void AnswerFileMissing(FileRequest& file_request, const Ipv4Endpoint& local,
                         const std::string& full_path);

  RequestContext context_;
};

}  // namespace velmoran
