#include "transfer/single_echo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/thread_name.h"
#include "platform/wire_protocol.h"
#include "transfer/datagram.h"

namespace velmoran {

namespace {

// How long, in 1 ms tries, a freeing notifier waits for a transfer that has claimed its entry.
constexpr int kReleaseWaitTries = 1000;

constexpr char kTag[] = "SingleEcho";
// Not-found datagrams go to 224.0.0.0, where every old client listens.
constexpr uint32_t kNotFoundGroup = 0xE0000000;

bool OwnsEntry(const EchoJob& job) {
  return job.Kind == EchoKind::kDelayClient && job.EchoSlot >= 0 && job.EchoSlot < kEchoSlotCount;
}

}  // namespace

SingleEcho::SingleEcho(Tables& tables, Logger& logger, Clock& clock, UdpSender& udp)
    : tables_(tables), logger_(logger), clock_(clock), udp_(udp) {}

SingleEcho::~SingleEcho() {
  Stop();
}

Status SingleEcho::Start(EchoJob job) {
  // Declared before the lock, so that the finished threads are joined after it is released.
  std::list<Worker> finished;
  MutexLock guard(mutex_);
  ReapLocked(finished);
  Worker& worker = workers_.emplace_back();
  const bool owns_entry = OwnsEntry(job);
  const int32_t task_slot = job.TaskSlot;
  const int32_t echo_slot = job.EchoSlot;
  try {
    // The new thread touches only `finished`; `thread` is used under the lock alone.
    worker.thread = std::jthread([this, &worker, job = std::move(job)](std::stop_token stop) {
      NameCurrentThread("SingleEcho");
      Run(job, stop);
      worker.finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    workers_.pop_back();
    if (owns_entry)
      ReleaseEntry(task_slot, echo_slot);
    return Status::Error(error.code().value());
  }
  return Status::Ok();
}

void SingleEcho::Stop() {
  std::list<Worker> workers;
  {
    MutexLock guard(mutex_);
    workers.swap(workers_);
  }
  // Every job is asked first, so that they end side by side; clearing joins them.
  for (Worker& worker : workers)
    worker.thread.request_stop();
  workers.clear();
}

size_t SingleEcho::Threads() {
  std::list<Worker> finished;
  MutexLock guard(mutex_);
  ReapLocked(finished);
  return workers_.size();
}

void SingleEcho::ReapLocked(std::list<Worker>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    const auto next = std::next(it);
    if (it->finished.load(std::memory_order_acquire))
      finished.splice(finished.end(), workers_, it);
    it = next;
  }
}

void SingleEcho::Run(const EchoJob& job, std::stop_token stop) {
  const bool delay_client = job.Kind == EchoKind::kDelayClient;
  if (delay_client && !OwnsEntry(job))
    return;  // no entry to poll: the job could never end
  if (delay_client && (job.TaskSlot < 0 || job.TaskSlot >= kTaskCount)) {
    ReleaseEntry(job.TaskSlot, job.EchoSlot);
    return;
  }

  Result<std::unique_ptr<UdpSocket>> opened = udp_.Open();
  if (!opened.ok()) {
    logger_.WriteLog(kTag, 1785, "socket() Failed");
    if (delay_client)
      ReleaseEntry(job.TaskSlot, job.EchoSlot);
    return;
  }
  UdpSocket& socket = *opened.value();
  if (!socket.SetMulticastTtl(kMulticastTtl).ok()) {
    logger_.WriteLog(kTag, 1796, "Setsockopt() Failed");
    if (delay_client)
      ReleaseEntry(job.TaskSlot, job.EchoSlot);
    return;
  }
  // The datagrams leave through the interface on which the client reached the server. A
  // failed bind leaves the choice to the system.
  socket.Bind(job.LocalAddress.address);

  switch (job.Kind) {
    case EchoKind::kFileNotFound:
      if (const SendOutcome outcome =
              SendCounted(socket, {kNotFoundGroup, kMulticastPort}, NotFoundDatagram(job.FileTag),
                          DatagramKind::kNotFound, tables_.counters);
          !outcome.sent) {
        logger_.WriteLogLastError(kTag, 1805, "Send length is different!", outcome.error);
      }
      break;
    case EchoKind::kDelayClient:
      RunDelayClient(job, socket, stop);
      break;
  }
}

void SingleEcho::RunDelayClient(const EchoJob& job, UdpSocket& socket, std::stop_token stop) {
  Task& task = tables_.tasks[job.TaskSlot];
  std::shared_ptr<const ReadableFile> file;
  std::string file_tag;
  std::string group_text;
  uint32_t file_size = 0;
  {
    MutexLock guard(task.lock);
    file = task.File;
    file_tag = task.FileTag;
    group_text = task.GroupAddressText;
    file_size = task.FileSize.load();
  }

  // Block 0 as an old client's transfer sends it: always 8832 bytes, zeros past the file's end.
  std::vector<uint8_t> datagram(kHeaderSize + kOldProtocolBlockSize, 0);
  if (file == nullptr) {
    ReleaseEntry(job.TaskSlot, job.EchoSlot);
    return;
  }
  const std::span<uint8_t> payload = std::span(datagram).subspan(kHeaderSize);
  if (const Result<size_t> read =
          file->ReadAt(0, std::span(reinterpret_cast<char*>(payload.data()), payload.size()));
      !read.ok()) {
    std::fill(payload.begin(), payload.end(), uint8_t{0});
  }
  WriteDataHeader(datagram, file_size, 0, static_cast<uint16_t>(kOldProtocolBlockSize), file_tag);
  const Ipv4Endpoint group{ParseDottedQuad(group_text).value_or(0), kMulticastPort};

  char text[1024];
  std::snprintf(text, sizeof(text), "\t\t\t\t\t\t Task %d:%d delay client start.", job.TaskSlot,
                job.EchoSlot);
  logger_.WriteLog(kTag, 1914, text);

  // Tested before every send: a job released before its first send sends nothing. A send
  // that fails shows in the task's fields; only the job's first failure is logged, since a
  // network that takes nothing would fail every 10 ms.
  std::atomic<int32_t>& entry = tables_.EchoSlots[job.EchoSlot];
  bool failure_logged = false;
  while (entry.load() != kEchoSending && !stop.stop_requested()) {
    if (const SendOutcome outcome =
            SendCounted(socket, group, datagram, DatagramKind::kNotifier, tables_.counters);
        !outcome.sent) {
      task.LastSendError.store(outcome.error);
      task.SendErrors.fetch_add(1);
      if (!std::exchange(failure_logged, true))
        logger_.WriteLogLastError(kTag, 1921, "Send length is different!", outcome.error);
    }
    clock_.Sleep(kPollMs, stop);
  }
  if (entry.load() == kEchoSending)
    entry.store(kEchoFree);
  else
    ReleaseEntry(job.TaskSlot, job.EchoSlot);  // stopped before the transfer began

  std::snprintf(text, sizeof(text), "\t\t\t\t\t\t Task %d:%d delay client end.", job.TaskSlot,
                job.EchoSlot);
  logger_.WriteLog(kTag, 1928, text);
}

void SingleEcho::ReleaseEntry(int32_t task_slot, int32_t echo_slot) {
  // The task forgets the entry before it is freed: once free, a new job may take it, and the
  // task's transfer must not release that job. When the transfer has taken the entry off the
  // task already, it is about to turn it to sending; that is awaited, so the entry is freed
  // only after the transfer is done with it.
  if (task_slot >= 0 && task_slot < kTaskCount) {
    int32_t expected = echo_slot;
    if (!tables_.tasks[task_slot].EchoSlot.compare_exchange_strong(expected, -1)) {
      for (int tries = 0;
           tries < kReleaseWaitTries && tables_.EchoSlots[echo_slot].load() == kEchoRunning;
           ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  tables_.EchoSlots[echo_slot].store(kEchoFree);
}

}  // namespace velmoran
