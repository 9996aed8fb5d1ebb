#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "log/logger.h"
#include "platform/mutex.h"
#include "platform/neighbour_table.h"
#include "platform/socket.h"
#include "state/black_list.h"
#include "state/client_node.h"
#include "state/tables.h"

namespace velmoran {

// MarkClientStatus statuses.
inline constexpr int32_t kClientResume = 0;
inline constexpr int32_t kClientGiveUp = 1;

// The clients that have joined a schedule, one node per IPv4 address in registration order,
// with their give-up state; it feeds the schedule counters ClientCount, GiveUpCount,
// ClientMaxCount and NeverGiveUp. Also adds clients to a task's ClientList.
//
// Schedule arguments outside the schedule table, and task slots outside the task table, are
// ignored. The counters changed are always those of the schedule passed in, whatever schedule
// the client registered in.
//
// Thread-safe. The request dispatcher registers, marks and adds task clients; the task manager
// removes a closed schedule's clients; the task thread and the result report count. Locks:
// RegistryLock, then BlackListLock inside it (a give-up that black-lists); a task's `lock` is
// never held with either. The hardware address is looked up before any lock is taken.
class ClientRegistry {
 public:
  ClientRegistry(Tables& tables, const Settings& settings, Logger& logger, BlackList& black_list,
                 const NeighbourTable& neighbours);
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Registers `address` in `schedule` and counts it there; does nothing when its IPv4 address
  // is registered already, in any schedule.
  void RegisterClient(int32_t schedule, const Ipv4Endpoint& address);
  // Registers `address` in the allocation `generation` of update schedule `schedule`, only
  // while that allocation is open (checked under its allocation lock, so that a closing
  // schedule takes no client). A node of a schedule that has finished or is closing, whose
  // client counts as unregistered, is replaced; one of an open schedule stays. True when the
  // client is registered there now, also when it was already.
  bool RegisterClient(int32_t schedule, uint64_t generation, const Ipv4Endpoint& address);
  // Gives up (kClientGiveUp) or resumes (kClientResume) every node of `address`.
  // `resend_count` is how often the file was resent, `reason` its name. A give-up on a file
  // resent ReSendingRetry times or more is a strike; from the second strike on, a give-up
  // black-lists the client instead of counting it.
  void MarkClientStatus(int32_t schedule, int32_t status, int32_t resend_count,
                        std::string_view reason, const Ipv4Endpoint& address);
  // Drops every node registered in `schedule`, keeping the order of the others.
  void RemoveScheduleClients(int32_t schedule);
  // The administrator's release (velmoran ctl release) of the client with the IPv4 address `ip`
  // (host byte order): a node of it that is given up is dropped, with its strikes, and its
  // schedule's give-up count falls by one, so that the client's next request is served as a new
  // client's (a new schedule, a running one it may join, or alone) instead of being given up
  // again. Logs the release. Returns the schedule it was given up in; -1 when no node of it was
  // given up (nothing changed).
  int32_t ReleaseGivenUpClient(uint32_t ip);
  // Adds `address` to the client list of task slot `slot` while the slot still holds the task
  // `task_generation` in a state TaskLifecycle::Joinable takes (checked under the task's lock),
  // and resumes it in the task's schedule. 1 added, 0 already a member, -1 that task is gone.
  static constexpr int kTaskGone = -1;
  int AddTaskClient(int slot, uint64_t task_generation, const Ipv4Endpoint& address);
  // Nodes registered in `schedule` that are given up.
  int32_t CountGivenUp(int32_t schedule) const;
  // The schedule of the first node with the IPv4 address `ip` (host byte order); -1 when none.
  int32_t FindRegisteredSchedule(uint32_t ip) const;
  // Start-up: no nodes.
  void Clear();

  // The nodes in registration order.
  std::vector<ClientNode> Nodes() const;

 private:
  // Appends the node unless its address is registered already; with `replace_closed`, a node
  // of a schedule that is not open is replaced instead. True when the address is registered in
  // `node.ScheduleIndex` now.
  bool Append(ClientNode node, bool replace_closed);

  Tables& tables_;
  const Settings& settings_;
  Logger& logger_;
  BlackList& black_list_;
  const NeighbourTable& neighbours_;

  mutable Mutex RegistryLock;
  std::vector<ClientNode> nodes_ GUARDED_BY(RegistryLock);
};

}  // namespace velmoran
