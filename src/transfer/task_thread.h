#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

#include "config/settings.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "state/client_registry.h"
#include "state/tables.h"
#include "transfer/multicast_sender.h"

namespace velmoran {

// The thread of one task slot: sleeps until the dispatcher fills the slot, then runs the task
// through its life — gathers clients by its schedule's rules, waits for admission (or sends
// only the end datagram after five minutes without it), sends, cools down while the clients
// report completion, advances the schedule — and resets the slot.
//
// A schedule closed while its task runs (its slot perhaps taken again) is noticed through the
// task's schedule generation: the task finishes its own cycle, logs one "Doubt" line and
// leaves that schedule's fields alone from then on. A task the closing hands to the Single
// pseudo schedule (still gathering or waiting) ends its gathering and goes on as a Single task.
//
// RunCycle is called by one thread at a time: the slot's own thread, or a test.
class TaskThread {
 public:
  static constexpr int64_t kAdmitWaitMs = 300000;
  static constexpr int64_t kStepMs = 1000;
  static constexpr int64_t kIdleModeMs = 15000;
  static constexpr int64_t kMergePollMs = 10;
  // How often a prompt round looks whether its clients are there.
  static constexpr int64_t kPromptPollMs = 2;
  static constexpr int kSingleFileIterations = 5;
  static constexpr int32_t kIdleModeClients = 20;
  static constexpr int32_t kIdleModeFileStep = 5;

  TaskThread(int slot, Tables& tables, const Settings& settings, Logger& logger, Clock& clock,
             ClientRegistry& registry, MulticastSender& sender);
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Logs that the slot is ready, then runs cycles on a thread of its own until Stop.
  void Start();
  void Stop();

  // Waits for the slot's start event and runs one task from gathering to the slot's reset.
  // False when `stop` was requested first (a task under way is cut short and its slot reset).
  bool RunCycle(std::stop_token stop);

 private:
  class Cycle;

  const int slot_;
  Tables& tables_;
  const Settings& settings_;
  Logger& logger_;
  Clock& clock_;
  ClientRegistry& registry_;
  MulticastSender& sender_;
  std::jthread thread_;
};

}  // namespace velmoran
