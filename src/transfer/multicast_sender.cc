#include "transfer/multicast_sender.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wire_protocol.h"
#include "transfer/adaptive_pace.h"
#include "transfer/datagram.h"

namespace velmoran {

namespace {

constexpr char kTag[] = "TransferFile";
constexpr char kFileChangedWarning[] = "file_changed";

// "\t\t\t %-10s Error code: 0x%08X": the detail of the socket failure lines.
std::string SocketErrorDetail(std::string_view label, int error) {
  char detail[256];
  std::snprintf(detail, sizeof(detail), "\t\t\t %-10.*s Error code: 0x%08X",
                static_cast<int>(label.size()), label.data(), static_cast<unsigned>(error));
  return detail;
}

// Takes the task's delay-client entry and turns it from running to sending, which ends its
// notifier. Taking it off the task first means a notifier that has freed the entry itself (and
// a job that took it since) is never touched.
void ReleaseEchoSlot(Task& task, Tables& tables) {
  const int32_t echo_slot = task.EchoSlot.exchange(-1);
  if (echo_slot < 0 || echo_slot >= kEchoSlotCount)
    return;
  int32_t running = kEchoRunning;
  tables.EchoSlots[echo_slot].compare_exchange_strong(running, kEchoSending);
}

// Reads the marked blocks of one pass. A run of consecutive marked blocks is read with one
// positioned read of at most kReadAheadBytes, so that a whole file costs a system call every
// few dozen blocks rather than one a block; nothing read is kept from one pass to the next.
class PassReader {
 public:
  static constexpr size_t kReadAheadBytes = 64 * 1024;

  PassReader(const ReadableFile& file, const BlockMap& block_map, uint32_t block_count,
             uint32_t block_size)
      : file_(file),
        block_map_(block_map),
        block_count_(block_count),
        block_size_(block_size),
        blocks_per_read_(std::max<size_t>(1, kReadAheadBytes / block_size)),
        chunk_(blocks_per_read_ * block_size) {}

  // Copies `length` bytes of block `k` into `payload`; what the file does not hold is zero.
  void Read(uint32_t k, std::span<uint8_t> payload) {
    if (k < first_ || k >= first_ + blocks_)
      Load(k);
    const size_t offset = size_t{k - first_} * block_size_;
    const size_t available = offset < filled_ ? std::min(payload.size(), filled_ - offset) : 0;
    std::memcpy(payload.data(), chunk_.data() + offset, available);
    std::memset(payload.data() + available, 0, payload.size() - available);
  }

  // The next pass reads the file again.
  void NewPass() { blocks_ = 0; }
  // True once a read failed: what it should have given went out as zeros.
  bool Failed() const { return failed_; }

 private:
  void Load(uint32_t k) {
    first_ = k;
    blocks_ = 1;
    while (blocks_ < blocks_per_read_ && first_ + blocks_ < block_count_ &&
           block_map_[first_ + blocks_].load(std::memory_order_relaxed) == 1) {
      ++blocks_;
    }
    const Result<size_t> got =
        file_.ReadAt(int64_t{first_} * block_size_,
                     std::span(reinterpret_cast<char*>(chunk_.data()), blocks_ * block_size_));
    filled_ = got.ok() ? got.value() : 0;
    failed_ = failed_ || !got.ok();
  }

  const ReadableFile& file_;
  const BlockMap& block_map_;
  const uint32_t block_count_;
  const uint32_t block_size_;
  const size_t blocks_per_read_;
  std::vector<uint8_t> chunk_;
  uint32_t first_ = 0;
  size_t blocks_ = 0;  // blocks the chunk holds, from first_
  size_t filled_ = 0;  // bytes the last read gave
  bool failed_ = false;
};

// What a failed send is put down to, and what the administrator can do about it.
std::string SendFailureCause(int error, std::string_view group) {
  const std::string group_text(group);
  switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "no route to the multicast group " + group_text +
             "; name the server's interface in Multicast_Interface or add a 224.0.0.0/4 route";
    case EPERM:
    case EACCES:
      return "a firewall rule refuses datagrams to the multicast group " + group_text +
             "; allow UDP to port 10081 in its output rules";
    default:
      return "sending to the multicast group " + group_text + " failed";
  }
}

// The datagrams of one transfer that could not be sent. Every failed send is logged until
// kLoggedFailedSends have been, so that a network that takes nothing costs a few lines rather
// than three a datagram. A datagram lost (every attempt failed) shows at once in the task's
// fields, for the status service while the transfer runs; the transfer's end reports the lot.
class SendFailures {
 public:
  SendFailures(Logger& logger, Task& task) : logger_(logger), task_(task) {}

  // Datagrams handed to the socket, lost or not.
  void Offered(uint64_t datagrams) { offered_ += datagrams; }

  // A send that failed with `error` (0: the system took fewer bytes).
  void Failed(int error) {
    if (logged_ >= MulticastSender::kLoggedFailedSends)
      return;
    ++logged_;
    logger_.WriteLogLastError(kTag, 2569, "Send length is different!", error);
  }

  // A datagram that could not be sent, its last attempt failed with `error`.
  void Lost(int error) {
    ++lost_;
    last_error_ = error;
    task_.LastSendError.store(error);
    task_.SendErrors.fetch_add(1);
  }

  // After the transfer: the line that counts the datagrams lost, raised as the group's
  // warning; or, when none was lost, the group's warning taken back.
  void Report(std::string_view label, std::string_view group, Warnings& warnings) {
    if (lost_ == 0) {
      warnings.Clear(kSendWarning, group);
      return;
    }
    const std::string error_text =
        last_error_ != 0 ? ErrorText(last_error_) : "the system took fewer bytes";
    char text[1024];
    std::snprintf(text, sizeof(text), "%llu of %llu datagrams could not be sent (%s): %s",
                  static_cast<unsigned long long>(lost_), static_cast<unsigned long long>(offered_),
                  error_text.c_str(), SendFailureCause(last_error_, group).c_str());
    logger_.WriteTaskLog(kTag, 2645, label, text, "ERROR");
    warnings.Raise(kSendWarning, group, text);
  }

 private:
  static constexpr char kSendWarning[] = "send";

  Logger& logger_;
  Task& task_;
  uint64_t offered_ = 0;
  uint64_t lost_ = 0;
  int last_error_ = 0;
  int logged_ = 0;
};

// What went out of a run of data datagrams.
struct DataSent {
  size_t datagrams = 0;
  size_t bytes = 0;
};

// Sends the data datagrams laid end to end in `bytes`, `stride` bytes apart, in one batch
// where the socket can. Each datagram the batch loses is then tried on its own until it goes
// out or has had kSendAttempts attempts in all; the batch goes on behind it.
DataSent SendData(UdpSocket& socket, const Ipv4Endpoint& group, std::span<const uint8_t> bytes,
                  size_t stride, SendFailures& failures) {
  const size_t count = (bytes.size() + stride - 1) / stride;
  const auto datagram = [&](size_t i) {
    return bytes.subspan(i * stride, std::min(stride, bytes.size() - i * stride));
  };
  failures.Offered(count);
  DataSent sent;
  size_t next = 0;
  while (next < count) {
    const UdpSocket::BatchSent batch =
        socket.SendBatch(group, bytes.subspan(next * stride), stride);
    const size_t went = std::min(batch.datagrams, count - next);
    sent.datagrams += went;
    sent.bytes += std::min(went * stride, bytes.size() - next * stride);
    next += went;
    if (next >= count)
      break;
    failures.Failed(batch.error);
    // The datagrams the batch tried and lost have had their first attempt.
    const size_t lost_end = next + std::clamp<size_t>(batch.failed, 1, count - next);
    for (; next < lost_end; ++next) {
      const std::span<const uint8_t> one = datagram(next);
      int error = batch.error;
      bool out = false;
      for (int attempt = 2; attempt <= MulticastSender::kSendAttempts && !out; ++attempt) {
        const Result<size_t> again = socket.SendTo(group, one);
        out = again.ok() && again.value() == one.size();
        if (!out) {
          error = again.ok() ? 0 : again.error();
          failures.Failed(error);
        }
      }
      if (out) {
        ++sent.datagrams;
        sent.bytes += one.size();
      } else {
        failures.Lost(error);
      }
    }
  }
  return sent;
}

}  // namespace

MulticastSender::MulticastSender(Tables& tables, const Settings& settings, Logger& logger,
                                 Clock& clock, UdpSender& udp)
    : tables_(tables), settings_(settings), logger_(logger), clock_(clock), udp_(udp) {}

void MulticastSender::RecordDigest(std::string_view label, const Task& task,
                                   const ReadableFile* file, std::string sha256) {
  Schedule* schedule = tables_.ScheduleOf(task);
  if (schedule == nullptr || sha256.empty())
    return;
  const std::string text = "SHA-256 of the file as sent: " + sha256;
  if (schedule->RecordDigest(task.ScheduleGeneration.load(), file, std::move(sha256)))
    logger_.WriteTaskLog(kTag, 2644, label, text);
}

int MulticastSender::TransferFile(std::string_view label, int32_t schedule_index, int slot,
                                  std::stop_token stop) {
  Task& task = tables_.tasks[slot];
  // The schedule whose figures this transfer updates, asked again before each update: it may
  // be closed, and its slot taken again, while the file is being sent.
  const auto current_schedule = [&] { return tables_.ScheduleOf(task); };

  std::string file_tag;
  std::string file_path;
  std::shared_ptr<const ReadableFile> file;
  FileStamp opened_stamp;
  std::string file_name;
  int32_t file_index = 0;
  std::string group_text;
  Ipv4Endpoint group;
  {
    MutexLock guard(task.lock);
    task.GroupAddress = {ParseDottedQuad(task.GroupAddressText).value_or(0), kMulticastPort};
    group = task.GroupAddress;
    group_text = task.GroupAddressText;
    file_tag = task.FileTag;
    file_path = task.FilePath;
    file = task.File;
    opened_stamp = task.OpenedStamp;
    file_name = task.FileInfo.FileName;
    file_index = task.FileInfo.FileIndex;
  }

  Result<std::unique_ptr<UdpSocket>> opened = udp_.Open();
  if (!opened.ok()) {
    logger_.WriteLog(kTag, 2393, "socket() Failed",
                     SocketErrorDetail(label, opened.error()).c_str());
    return 0;
  }
  UdpSocket& socket = *opened.value();
  if (const Status ttl = socket.SetMulticastTtl(kMulticastTtl); !ttl.ok()) {
    logger_.WriteLog(kTag, 2401, "Setsockopt() Failed",
                     SocketErrorDetail(label, ttl.error).c_str());
    return 0;
  }
  if (const Status loop = socket.SetMulticastLoop(false); !loop.ok()) {
    logger_.WriteLog(kTag, 2411, "Setsockopt() Failed",
                     SocketErrorDetail(label, loop.error).c_str());
    return 0;
  }
  socket.Bind(0);

  // The transfer begins: the old client's notifier stops feeding it the first block, also when
  // the file is gone (it would otherwise feed it for ever).
  ReleaseEchoSlot(task, tables_);
  SendFailures failures(logger_, task);
  // The not-found and end datagrams go once each, as they always have.
  const auto send_once = [&](std::span<const uint8_t> datagram, DatagramKind kind) {
    failures.Offered(1);
    if (const SendOutcome outcome = SendCounted(socket, group, datagram, kind, tables_.counters);
        !outcome.sent) {
      failures.Failed(outcome.error);
      failures.Lost(outcome.error);
    }
  };
  // The file is gone, or was changed in place since the request: the clients are told it is
  // missing, so that none keeps what it received as the file.
  const auto end_as_missing = [&] {
    tables_.lifecycle.Seal(slot);
    send_once(NotFoundDatagram(file_tag), DatagramKind::kNotFound);
    failures.Report(label, group_text, tables_.warnings);
    return 0;
  };
  if (file == nullptr) {
    logger_.WriteTaskLog(kTag, 2434, label, "Can't not find download file!", "ERROR");
    return end_as_missing();
  }
  // Before and after each pass: a file changed in place would reach the clients as a mix of
  // its old and new bytes under the old size.
  const auto changed = [&] {
    const Result<FileStamp> now = file->Stamp();
    if (now.ok() && !now->ContentMayDiffer(opened_stamp))
      return false;
    char changed_text[1024];
    std::snprintf(changed_text, sizeof(changed_text),
                  "The file %s was changed in place after its request (%lld bytes then, %lld "
                  "now): the transfer ends as for a missing file. Replace image files by "
                  "rename.",
                  file_path.c_str(), static_cast<long long>(opened_stamp.size),
                  static_cast<long long>(now.ok() ? now->size : -1));
    logger_.WriteTaskLog(kTag, 2436, label, changed_text, "Error");
    tables_.counters.files_changed.fetch_add(1);
    tables_.warnings.Raise(kFileChangedWarning, file_path, changed_text);
    // Its schedule sends the set as it was: it ends now, and its clients start again with the
    // new file in a schedule of their own.
    if (Schedule* schedule = current_schedule();
        schedule != nullptr && schedule_index < kUpdateScheduleCount) {
      schedule->CloseForChange(task.ScheduleGeneration.load(), file_name);
    }
    return true;
  };
  if (changed())
    return end_as_missing();

  const int32_t client_count = task.ClientCount.load();
  char text[1024];
  std::snprintf(text, sizeof(text), "$ START to send firmware data to %d client(s)", client_count);
  logger_.WriteTaskLog(kTag, 2460, label, text);

  const uint8_t request_type = task.RequestType.load();
  // Every awaited client is in the transfer, or more of them: those that joined after the first
  // file's estimate. The first file itself, before any estimate, does not count.
  if (Schedule* schedule = current_schedule(); request_type == kRequestNew && schedule != nullptr) {
    const int32_t awaited = schedule->ClientMaxCount.load();
    if (awaited > 0 && client_count >= awaited)
      schedule->ClientsInPosition.fetch_add(1);
  }

  const int32_t new_protocol = task.NewProtocol.load();
  const uint32_t block_size = BlockSizeOf(new_protocol, settings_.DataBlock);
  const int32_t passes = new_protocol != 0 ? (request_type == kRequestNew ? settings_.CompleteSend
                                                                          : settings_.ResendSend)
                                           : 1;
  const uint32_t file_size = task.FileSize.load();
  const uint32_t block_count =
      std::min<uint32_t>(task.BlockCount.load(), static_cast<uint32_t>(task.BlockMap.size()));

  const int64_t start = clock_.Counter();
  Counters& counters = tables_.counters;
  int64_t datagrams = 0;
  task.SentDatagrams.store(0);
  task.TransferStart.store(start);
  if (task.FastTerminal.load() == 1) {
    datagrams = 1;
  } else {
    uint64_t marked = 0;
    uint32_t last_marked = 0;
    for (uint32_t k = 0; k < block_count; ++k) {
      if (task.BlockMap[k].load(std::memory_order_relaxed) == 1) {
        ++marked;
        last_marked = k;
      }
    }
    task.TransferDatagrams.store(marked * static_cast<uint64_t>(std::max(passes, 0)));
    // The datagrams of a batch lie end to end in one buffer, each a header and its block.
    const size_t stride = kHeaderSize + block_size;
    const size_t batch_capacity =
        std::clamp<size_t>(UdpSocket::kMaxBatchBytes / stride, 1, UdpSocket::kMaxBatchDatagrams);
    std::vector<uint8_t> batch(batch_capacity * stride);
    PassReader reader(*file, task.BlockMap, block_count, block_size);
    // The first pass of a schedule's New task reads the whole file in order: the digest of
    // what it sent goes on the schedule's record, for the administrator to compare with what
    // the clients wrote.
    std::optional<Digest> digest;
    if (request_type == kRequestNew && marked == block_count &&
        schedule_index < kUpdateScheduleCount && current_schedule() != nullptr) {
      digest = Digest::Sha256();
    }
    PacedPass pace(clock_, PaceRule(label, task, schedule_index, file_index, block_count), start);
    for (int32_t pass = 1; pass <= passes && !stop.stop_requested(); ++pass) {
      tables_.timelines.PassBegan(slot, pass);
      uint32_t k = 0;
      while (k < block_count && !stop.stop_requested()) {
        // The next marked blocks, up to the batch's capacity and the next pause.
        const size_t limit = pace.Allowance(batch_capacity);
        size_t count = 0;
        size_t bytes = 0;
        for (; k < block_count && count < limit; ++k) {
          if (task.BlockMap[k].load(std::memory_order_relaxed) != 1)
            continue;
          uint32_t length = block_size;
          if (new_protocol != 0 && k == block_count - 1) {
            // Only ever shorter: task fields that disagree must not overrun the buffer.
            const uint32_t rest = file_size - k * block_size;
            if (rest > 0 && rest < block_size)
              length = rest;
          }
          const std::span<uint8_t> datagram(batch.data() + count * stride, stride);
          // A short file (or an old client's last block) leaves the rest zero.
          reader.Read(k, datagram.subspan(kHeaderSize, length));
          if (digest && pass == 1) {
            const uint32_t in_file =
                std::min(length, file_size - std::min(file_size, k * block_size));
            digest->Update(datagram.subspan(kHeaderSize, in_file));
          }
          WriteDataHeader(datagram, file_size, k, static_cast<uint16_t>(length), file_tag);
          bytes = count * stride + kHeaderSize + length;
          ++count;
        }
        if (count == 0)
          break;
        // The batch that holds the transfer's last data datagram: the task is sealed before it
        // goes out, so that a client that joined in time hears at least this batch, and one
        // asking from now on is given a task of its own.
        if (pass == passes && k > last_marked)
          tables_.lifecycle.Seal(slot);
        const DataSent sent =
            SendData(socket, group, std::span(batch.data(), bytes), stride, failures);
        datagrams += static_cast<int64_t>(count);
        task.SentDatagrams.fetch_add(sent.datagrams);
        counters.CountDatagrams(DatagramKind::kData, sent.datagrams, sent.bytes);
        counters.datagram_send_errors.fetch_add(count - sent.datagrams);
        pace.Sent(count, stop);
      }
      tables_.timelines.PassEnded(slot);
      tables_.seam.Between(Seam::Step::kPassSent, slot);
      if (reader.Failed()) {
        logger_.WriteTaskLog(kTag, 2434, label, "Can't not find download file!", "ERROR");
        return end_as_missing();
      }
      reader.NewPass();
      if (changed())
        return end_as_missing();
      if (digest && pass == 1 && !stop.stop_requested())
        RecordDigest(label, task, file.get(), digest->Hex());
      if (pass < passes)
        pace.BetweenPasses(stop);
    }
  }
  const TransferFigures figures{
      .seconds = static_cast<double>(clock_.Counter() - start) /
                 static_cast<double>(clock_.CounterFrequency() / 1000) / 1000,
      .passes = passes,
      .blocks_per_pass = passes > 0 ? datagrams / passes : 0,
      .datagram_bytes = block_size + kHeaderSize,
  };

  // No data datagram follows (also after a stop or a fast termination).
  tables_.lifecycle.Seal(slot);
  tables_.SendingSemaphore[slot]->Drain();

  const HeaderDatagram end_datagram = EndDatagram(task.TaskNumber.load(), file_tag);
  const int end_datagrams = new_protocol != 0 ? 3 : 1;
  for (int i = 0; i < end_datagrams; ++i) {
    send_once(end_datagram, DatagramKind::kEnd);
    clock_.Sleep(kEndDatagramPauseMs, stop);
  }
  tables_.seam.Between(Seam::Step::kEndSent, slot);

  LogTransferInfo(label, task, figures);
  failures.Report(label, group_text, tables_.warnings);
  tables_.warnings.Clear(kFileChangedWarning, file_path);
  RecordTransfer(label, task, schedule_index, file_index, figures);
  return 1;
}

PacedPass::Rule MulticastSender::PaceRule(std::string_view label, const Task& task,
                                          int32_t schedule_index, int32_t file_index,
                                          uint32_t block_count) {
  const int32_t new_protocol = task.NewProtocol.load();
  // Datagrams between pauses, and the pause: every datagram for old clients.
  PacedPass::Rule rule{
      .datagrams_per_period = new_protocol != 0 ? settings_.BroadcastDelayInTime : 1,
      .period_ticks = int64_t{settings_.BroadcastDelay} * (clock_.CounterFrequency() / 1000),
      .smooth = settings_.SmoothPacing(),
  };
  Schedule* schedule = tables_.ScheduleOf(task);
  if (new_protocol == 0 || schedule_index >= kUpdateScheduleCount || schedule == nullptr)
    return rule;
  const uint64_t generation = task.ScheduleGeneration.load();
  const bool adaptive = settings_.AdaptivePacing() && rule.period_ticks > 0;
  const AdaptivePace adaptive_pace(settings_.BroadcastDelayInTime, settings_.BroadcastDelay);
  // A Resend task's round is the lists merged into it: what the file's last pass left missing.
  std::optional<AdaptivePace::Round> round;
  if (adaptive && task.RequestType.load() == kRequestResend) {
    round = AdaptivePace::Judge(schedule->TakeResendRound(generation, file_index),
                                schedule->ClientMaxCount.load(), block_count);
  }
  SchedulePace now{settings_.BroadcastDelayInTime, settings_.BroadcastDelay, adaptive};
  const std::optional<SchedulePace> before =
      schedule->ChangePace(generation, [&](const SchedulePace& pace) {
        if (adaptive && pace.datagrams > 0)
          now.datagrams = pace.datagrams;
        if (round)
          now.datagrams = adaptive_pace.After(now.datagrams, *round);
        return now;
      });
  if (round && before) {
    const int32_t from = before->datagrams > 0 ? before->datagrams : adaptive_pace.ceiling();
    if (from != now.datagrams)
      logger_.WriteTaskLog(kTag, 2470, label,
                           adaptive_pace.ChangeText(from, now.datagrams, *round));
  }
  rule.datagrams_per_period = now.datagrams;
  return rule;
}

void MulticastSender::LogTransferInfo(std::string_view label, const Task& task,
                                      const TransferFigures& figures) {
  const double bytes =
      static_cast<double>(figures.datagram_bytes) * figures.passes * figures.blocks_per_pass;
  // A transfer too short to measure shows no rate rather than an infinite one.
  const double megabytes_per_second = figures.seconds > 0 ? bytes / 1048576 / figures.seconds : 0;
  char text[1024];
  std::snprintf(text, sizeof(text),
                "[Transfer Info] Tag: TaskID: %4d Block: %10d, Sending time: %3.03f seconds, "
                "Average rate: %.02f MB/s, %.02f Mbps",
                int{task.TaskNumber.load()}, static_cast<int>(figures.blocks_per_pass),
                figures.seconds, megabytes_per_second, megabytes_per_second * 8);
  logger_.WriteTaskLog(kTag, 2643, label, text);
}

void MulticastSender::RecordTransfer(std::string_view label, const Task& task,
                                     int32_t schedule_index, int32_t file_index,
                                     const TransferFigures& figures) {
  Counters& counters = tables_.counters;
  counters.transfers.fetch_add(1);
  counters.transfer_seconds.fetch_add(figures.seconds);
  if (task.RequestType.load() == kRequestResend)
    counters.resend_blocks.fetch_add(static_cast<uint64_t>(figures.blocks_per_pass));

  Schedule* schedule = tables_.ScheduleOf(task);
  if (schedule == nullptr)
    return;
  schedule->SendSeconds.fetch_add(figures.seconds);
  if (schedule_index >= kUpdateScheduleCount)
    return;
  if (settings_.AdaptivePacing() && figures.blocks_per_pass > 0) {
    schedule->RecordPassSent(task.ScheduleGeneration.load(), file_index,
                             static_cast<uint64_t>(figures.blocks_per_pass));
  }
  // The clients that took the first file are the ones the later tasks wait for. A
  // single-file set has no first-file task; each of its New transfers counts the clients
  // registered so far, so that its cooldown can see every one of them complete.
  const bool estimate =
      task.BeginningFile.load() == 1 ||
      (schedule->SetKind.load() == kSetKindSingle && task.RequestType.load() == kRequestNew);
  if (estimate) {
    schedule->ClientMaxCount.store(schedule->ClientCount.load());
    schedule->LossRounds.store(0);
    char text[64];
    std::snprintf(text, sizeof(text), "Maximum Clients: %d.", schedule->ClientMaxCount.load());
    logger_.WriteTaskLog(kTag, 2659, label, text, "Estimated 1st");
  }
}

}  // namespace velmoran
