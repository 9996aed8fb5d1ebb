#pragma once

#include "platform/socket.h"
#include "request/file_request.h"
#include "request/request_context.h"
#include "request/task_creation.h"

namespace velmoran {

// The request dispatcher, the SocketHandle thread: takes the accepted connections one at a
// time in accept order, receives the one request each carries, decides what it means for the
// tables, answers and closes. It is the only place where clients enter tasks and schedules.
//
// HandleConnection is called by one thread at a time (the dispatcher thread, or a test).
class RequestDispatcher {
 public:
  // A connection is handed over once it is readable, so the receive does not wait long.
  static constexpr int kReceiveTimeoutMs = 1000;
  static constexpr int64_t kSendingPollMs = 1;

  explicit RequestDispatcher(RequestContext context);

  // One request, from the receive to the close.
  void HandleConnection(TcpConnection connection);

 private:
  void Progress(TcpConnection& connection, const Request& request, const Ipv4Endpoint& client,
                int32_t client_schedule);
  // A running task found for a request: its slot and the use of the slot it was found in.
  struct RunningTask {
    int slot = -1;
    uint64_t generation = 0;
  };
  // A found task may end before the client is added to it; the request then looks again, at
  // most this many times, before it creates a task of its own.
  static constexpr int kJoinAttempts = 3;

  void FileRequestReceived(FileRequest& file_request);
  // The schedule the client counts as registered in: -1 when none, or when its schedule has
  // finished or is closing (its clients are served as if unregistered).
  int32_t ClientSchedule(uint32_t ip) const;
  // Joins the client to the found task and answers; false (nothing answered) when the task
  // ended in between.
  bool Join(FileRequest& file_request, const RunningTask& found);
  // Merges the request's missing-block list into the found task while it waits; true when the
  // list arrived short. Nothing is merged into the slot's next task.
  bool Merge(FileRequest& file_request, const RunningTask& found);
  RunningTask FindRunningTask(const FileRequest& file_request);

  RequestContext context_;
  TaskCreation creation_;
};

}  // namespace velmoran
