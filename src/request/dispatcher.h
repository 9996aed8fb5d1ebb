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
  void FileRequestReceived(FileRequest& file_request);
  void Join(FileRequest& file_request, int slot);
  // Merges the request's missing-block list into waiting task `slot`; true when the list
  // arrived short.
  bool Merge(FileRequest& file_request, int slot);
  int FindRunningTask(const FileRequest& file_request);

  RequestContext context_;
  TaskCreation creation_;
};

}  // namespace velmoran
