#pragma once

#include <string>

#include "config/settings.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/descriptor_closer.h"
#include "request/wire_format.h"
#include "state/black_list.h"
#include "state/client_registry.h"
#include "state/single_client_records.h"
#include "state/tables.h"
#include "state/task_manager.h"
#include "transfer/single_echo.h"

namespace velmoran {

// What the request dispatcher works on: the service's tables, lists and settings, the
// notifier for old clients, the task manager it wakes after each file request, the closer that
// releases the connections it is done with, and the folder that requested paths are resolved
// under.
struct RequestContext {
  Tables& tables;
  const Settings& settings;
  Logger& logger;
  Clock& clock;
  ClientRegistry& registry;
  BlackList& black_list;
  SingleClientRecords& single_clients;
  SingleEcho& echo;
  TaskManager& task_manager;
  DescriptorCloser& closer;
  const std::string& ImageRoot;

  // Sends a connection's reply (SendReply) and counts it when it went out.
  bool Answer(TcpConnection& connection, const Reply& reply) const {
    const bool sent = SendReply(connection, reply, logger);
    if (sent)
      tables.counters.CountReply(reply.code());
    return sent;
  }
};

// Tag of every line the dispatcher writes.
inline constexpr char kDispatcherTag[] = "SocketHandle";

}  // namespace velmoran
