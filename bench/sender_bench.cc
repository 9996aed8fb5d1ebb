// Measures the multicast sender on a real network path.
//
//   sender_bench run --dir D --out FILE [--blocks N] [--pairs P] [--paced-blocks N]
//                    [--paced-runs P] [--pacings D/E,...] [--source A]
//     Writes an image file of N blocks of 1024 bytes into D, then alternates TransferFile
//     without pauses (BroadcastDelay 0) with a plain loop of one sendto per datagram of the
//     same datagrams, P times each after one warm-up of both, then runs TransferFile paced at
//     each setting D ms every E datagrams (default 1/20, the built-in pacing) over the first
//     paced-blocks blocks, paced-runs times each (0: none), and last TransferFile into sockets
//     that discard, which shows its own work without the network.
//     Every run sends under its own file tag, so that a receiver can count each one apart.
//     Sends only when the group is routed from the test address --source (10.231.0.1), which
//     exists only inside the private namespace that bench/run creates: multicast sent from the
//     machine's own namespace would leave through its real interface.
//
//   sender_bench report --sender FILE --receiver FILE[,FILE...] --out FILE [--nproc N]
//                       [--date TEXT] [--kernel TEXT] [--receiver-spins 0|1] [--summary FILE]
//     Joins the sender's figures with the receivers' counts (a datagram counts as delivered
//     when every receiver has it) into a markdown section; --summary appends the headline
//     figures as lines "sender <receivers> <name> <value>" for bench/run-all.
//
//   sender_bench pace [--datagrams N] [--pacings D/E,...] [--capacity C] [--timerslack-ns T]
//     Runs PacedPass alone against the machine's clock, sending nothing: first its cost per
//     datagram without pauses, then for each pacing (default 1/20,1/32,1/64) N datagrams
//     (default 40000) in batches of at most C (61, what a 1073-byte datagram's batch holds),
//     with the default and with smooth pacing: the achieved rate against the nominal one, the
//     CPU time per datagram and how late the sleeps woke. --timerslack-ns sets the thread's
//     timer slack first (prctl PR_SET_TIMERSLACK), to compare with the default 50 us.
//     Prints "pace" lines (below) and a summary on standard error.
//
// Sender output lines (space separated):
//   param <name> <value>
//   run <kind> <tag> <datagrams> <bytes> <seconds> <cpu seconds> <failed sends>
// where a paced run's kind is paced-<delay ms>-<every>; and from the pace command
//   pace <kind> <slices> <datagrams> <seconds> <cpu ns a datagram> <nominal a ms>
//        <achieved a ms> <mean late us> <p99 late us> <max late us>
// where kind is unpaced, or paced-<delay ms>-<every> or smooth-<delay ms>-<every>.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/udp_sender.h"
#include "platform/unique_fd.h"
#include "platform/wire_protocol.h"
#include "state/tables.h"
#include "transfer/datagram.h"
#include "transfer/multicast_sender.h"
#include "transfer/paced_pass.h"

namespace velmoran {
namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr size_t kDatagramSize = kHeaderSize + kBlockSize;  // 1073
constexpr int kSlot = 0;
constexpr char kLabel[] = "Bench";
// No single measurement may take longer than this; a transfer is stopped, a loop cut short.
constexpr int64_t kRunLimitMs = 20'000;
// Lets the receiver take what is queued before the next run starts.
constexpr int64_t kGapMs = 100;
// A pacing setting: a pause of delay_ms after every `every` datagrams.
struct Pacing {
  // Zero means no pauses. ParsePacings rejects zero, so it occurs just in kUnpaced.
  int32_t delay_ms = 1;
  int32_t every = 20;  // the built-in pacing: 1 ms every 20

  // The report reads both numbers back out of this text with sscanf, so the format here and the
  // pattern in Headlines must change together. A pause of 1 ms every 20 datagrams gives
  // "paced-1-20".
  std::string Kind() const {
    return "paced-" + std::to_string(delay_ms) + "-" + std::to_string(every);
  }
  // Datagrams per millisecond if sending itself took no time: 1/20 gives 20, 10/5 gives 0.5.
  // Called for parsed pacings, whose delay is at least 1, so the divisor is not zero.
  double NominalPerMs() const { return static_cast<double>(every) / delay_ms; }
};
// Runs of TransferFile into discarding sockets: its cost per datagram without the network.
constexpr int kDiscardingRuns = 3;
// The update schedule of the runs as a schedule's task.
constexpr int32_t kBenchSchedule = 0;
constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

// Leaves through std::exit, which does not run the destructors of local objects. Whatever a local
// stream still buffers is lost, so output that must survive a later failure has to be flushed
// first.
[[noreturn]] void Fail(std::string_view what) {
  // A string_view need not end in a null byte, hence the explicit length.
  std::fprintf(stderr, "sender_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// The options as name/value pairs: "--name value".
std::map<std::string, std::string, std::less<>> ParsePairs(int argc, char** argv, int first) {
  // The transparent comparator std::less<> lets Option look up a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> pairs;
  // Names sit at first, first + 2 and so on, each followed by its value. A name at the very end
  // has no value and fails; a repeated name keeps the last value.
  for (int i = first; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name.substr(0, 2) != "--" || i + 1 >= argc)
      Fail("bad option " + std::string(name));
    pairs[std::string(name.substr(2))] = argv[i + 1];
  }
  return pairs;
}

// The fallback applies when the name is absent. An option given as an empty string comes back
// empty, which the commands then reject for their required paths.
std::string Option(const std::map<std::string, std::string, std::less<>>& pairs,
                   std::string_view name, std::string_view fallback) {
  const auto it = pairs.find(name);
  return it != pairs.end() ? it->second : std::string(fallback);
}

// True when this process is known to share its network namespace with process 1.
bool SharesInitNamespace() {
  // Two paths under /proc/<pid>/ns name the same namespace exactly when both device and inode
  // number match; comparing the inode alone would not be enough.
  struct stat own {};
  struct stat init {};
  // False also covers the case where either entry cannot be examined, so the answer alone does not
  // prove a private namespace. RunCommand combines it with the routed source address.
  if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0)
    return false;
  return own.st_dev == init.st_dev && own.st_ino == init.st_ino;
}

// The local address the routing table picks for datagrams to `group`, found by connecting a
// UDP socket (which sends nothing); nothing when there is no route.
std::optional<std::string> RouteSource(uint32_t group) {
  const UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMulticastPort);
  to.sin_addr.s_addr = htonl(group);
  // Connecting a datagram socket makes the kernel do the route lookup and fix the local address,
  // which getsockname then reveals. Without a route, connect fails.
  if (!fd.valid() || connect(fd.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::nullopt;
  // The kernel returns the address in network byte order, while the helpers here take host order,
  // as `group` does.
  return DottedQuad(ntohl(local.sin_addr.s_addr));
}

// User plus system time of the calling thread alone, so the watchdog's thread is not charged to
// the transfer. Callers take the difference of two readings on the same thread.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the sockets of one transfer sent, and when.
struct SendCounts {
  int64_t open_counter = 0;       // when TransferFile opened its socket
  // Zero stands for "none sent yet", which is how CountingUdpSocket recognises the first one.
  int64_t first_end_counter = 0;  // when it sent its first end datagram
  // Data datagrams accepted whole; end datagrams and short sends are left out.
  uint64_t data = 0;
  // Includes the headers, so it compares directly with the loop's datagrams times kDatagramSize.
  uint64_t data_bytes = 0;
  uint64_t failures = 0;
};

// Forwards to the system's socket and counts. The first end datagram follows the passes at
// once, so open to first end datagram bounds the passes from above.
class CountingUdpSocket final : public UdpSocket {
 public:
  // `counts` belongs to the CountingUdpSender that opened this socket, so the socket must not
  // outlive that sender.
  CountingUdpSocket(std::unique_ptr<UdpSocket> socket, SendCounts& counts, const Clock& clock)
      : socket_(std::move(socket)), counts_(counts), clock_(clock) {}

  Status SetMulticastTtl(uint8_t ttl) override { return socket_->SetMulticastTtl(ttl); }
  Status SetMulticastLoop(bool on) override { return socket_->SetMulticastLoop(on); }
  Status SetMulticastInterface(int index, uint32_t address) override {
    return socket_->SetMulticastInterface(index, address);
  }
  Status Bind(uint32_t address) override { return socket_->Bind(address); }

  Result<size_t> SendTo(const Ipv4Endpoint& destination,
                        std::span<const uint8_t> datagram) override {
    // The first byte of a datagram is its type. An empty datagram has no such byte and must not be
    // indexed.
    const uint8_t type = datagram.empty() ? 0 : datagram[0];
    // The clock is read before the end datagram goes out, so its own sending cost stays outside
    // the measured time. Later end datagrams leave the mark alone.
    if (type == kDatagramEnd && counts_.first_end_counter == 0)
      counts_.first_end_counter = clock_.Counter();
    Result<size_t> sent = socket_->SendTo(destination, datagram);
    // A short send counts as a failure too, since the receiver would not get the full datagram.
    if (!sent.ok() || sent.value() != datagram.size()) {
      ++counts_.failures;
    } else if (type == kDatagramData) {
      ++counts_.data;
      counts_.data_bytes += datagram.size();
    }
    return sent;
  }

  // Batches hold data datagrams only.
  BatchSent SendBatch(const Ipv4Endpoint& destination, std::span<const uint8_t> bytes,
                      size_t datagram_size) override {
    const BatchSent sent = socket_->SendBatch(destination, bytes, datagram_size);
    counts_.data += sent.datagrams;
    // The last datagram of a batch may be shorter than datagram_size, so the product can exceed
    // what was handed over. With 2500 bytes in datagrams of 1073, three datagrams give 3219, which
    // is cut to 2500.
    counts_.data_bytes += std::min(bytes.size(), sent.datagrams * datagram_size);
    // Five datagrams of 1073 bytes with three sent cover 3219 of 5365 bytes, which is one failure.
    if (sent.datagrams * datagram_size < bytes.size())
      ++counts_.failures;
    return sent;
  }

 private:
  std::unique_ptr<UdpSocket> socket_;
  SendCounts& counts_;
  const Clock& clock_;
};

// Another UDP sender, its sockets counted into one SendCounts, reset at each Open.
class CountingUdpSender final : public UdpSender {
 public:
  // Wraps either the network sender or the discarding one, so both kinds of run are counted and
  // timed by the same code.
  CountingUdpSender(std::unique_ptr<UdpSender> sender, const Clock& clock)
      : sender_(std::move(sender)), clock_(clock) {}

  Result<std::unique_ptr<UdpSocket>> Open() override {
    // Clearing here keeps one run's counts out of the next. It also means counts() describes the
    // latest Open and must be read before another one.
    counts_ = {};
    // Taken before the inner Open, so the cost of creating the socket is part of the transfer's
    // time.
    counts_.open_counter = clock_.Counter();
    Result<std::unique_ptr<UdpSocket>> opened = sender_->Open();
    if (!opened.ok())
      return opened;
    return std::unique_ptr<UdpSocket>(
        std::make_unique<CountingUdpSocket>(std::move(opened.value()), counts_, clock_));
  }

  const SendCounts& counts() const { return counts_; }

 private:
  std::unique_ptr<UdpSender> sender_;
  const Clock& clock_;
  // Open sockets hold a reference to this member, so it is updated while the transfer runs.
  SendCounts counts_;
};

// Sockets that take every datagram and send nothing: TransferFile's own work per datagram,
// without the network.
class DiscardingUdpSocket final : public UdpSocket {
 public:
  // The setup calls succeed without effect, so TransferFile goes through its usual steps and meets
  // no error.
  Status SetMulticastTtl(uint8_t) override { return Status::Ok(); }
  Status SetMulticastLoop(bool) override { return Status::Ok(); }
  Status SetMulticastInterface(int, uint32_t) override { return Status::Ok(); }
  Status Bind(uint32_t) override { return Status::Ok(); }
  Result<size_t> SendTo(const Ipv4Endpoint&, std::span<const uint8_t> datagram) override {
    // Reporting the full size makes the counting wrapper record the datagram as sent, so a
    // discarding run has a datagram count and a rate like a real one.
    return datagram.size();
  }
};

class DiscardingUdpSender final : public UdpSender {
 public:
  Result<std::unique_ptr<UdpSocket>> Open() override {
    return std::unique_ptr<UdpSocket>(std::make_unique<DiscardingUdpSocket>());
  }
};

// Requests a stop on `source` once `limit_ms` have passed, unless destroyed first.
class Watchdog {
 public:
  // The thread holds a copy of `source`, and copies of a stop_source share one state, so its
  // request reaches the token the caller passed to TransferFile.
  Watchdog(std::stop_source source, int64_t limit_ms)
      : thread_([source, limit_ms](std::stop_token done) mutable {
          std::mutex mutex;
          std::condition_variable_any cv;
          std::unique_lock lock(mutex);
          // The predicate is constantly false, so spurious wakeups go back to waiting and the wait
          // ends by timeout or by a stop of this thread. wait_for returns false in both cases;
          // `done` tells them apart, so that a transfer that finished in time is not marked as
          // stopped.
          if (!cv.wait_for(lock, done, std::chrono::milliseconds(limit_ms), [] { return false; }) &&
              !done.stop_requested()) {
            source.request_stop();
          }
        }) {}

 private:
  // The destructor of a jthread requests a stop and then joins. Destroying the watchdog therefore
  // wakes the wait at once, and afterwards no late stop request can arrive.
  std::jthread thread_;
};

// One "run" line. SenderBench writes these fields and Report reads them back in this same order,
// separated by spaces, so a kind must be a single word.
struct RunFigures {
  std::string kind;
  // The key that joins this run with the receivers' counts.
  std::string tag;
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  // Wall time: for a transfer, from opening the socket to the first end datagram; for the loop,
  // around the sendto calls.
  double seconds = 0;
  double cpu_seconds = 0;
  uint64_t failures = 0;
};

// The values RunCommand has checked. The defaults here repeat the ones it gives to Option, so the
// two places should change together.
struct RunOptions {
  std::string dir;
  std::string out;
  uint32_t blocks = 200'000;
  int pairs = 7;
  uint32_t paced_blocks = 60'000;
  int paced_runs = 3;
  std::vector<Pacing> pacings{Pacing{}};
  std::string group = kCurrentGroupText;
};

class SenderBench {
 public:
  // Members are initialised in the order they are declared, not the order listed here. clock_ is
  // declared ahead of the logger, the tables and both senders, which are built from *clock_.
  explicit SenderBench(RunOptions options)
      : options_(std::move(options)),
        clock_(MakeSystemClock()),
        logger_(*clock_, ""),
        tables_(std::make_unique<Tables>(*clock_)),
        network_udp_(MakeUdpSender(), *clock_),
        discarding_udp_(std::make_unique<DiscardingUdpSender>(), *clock_) {
    tables_->CreateSemaphores();
    file_path_ = options_.dir + "/image.bin";
    // RunCommand has already looked up a route for this same text before a bench is built.
    group_address_ = ParseDottedQuad(options_.group).value_or(0);
  }

  int Run() {
    WriteImage();
    std::ofstream out(options_.out);
    out << "param blocks " << options_.blocks << "\n"
        << "param paced_blocks " << options_.paced_blocks << "\n"
        << "param datagram_bytes " << kDatagramSize << "\n";
    const auto write = [&out](const RunFigures& run) {
      out << "run " << run.kind << ' ' << run.tag << ' ' << run.datagrams << ' ' << run.bytes << ' '
          << run.seconds << ' ' << run.cpu_seconds << ' ' << run.failures << '\n';
      out.flush();
      std::fprintf(stderr, "%-16s %8llu datagrams in %7.4f s: %10.0f a second, cpu %.3f s\n",
                   run.kind.c_str(), static_cast<unsigned long long>(run.datagrams), run.seconds,
                   run.seconds > 0 ? static_cast<double>(run.datagrams) / run.seconds : 0.0,
                   run.cpu_seconds);
    };

    write(Transfer("warmup_transfer", options_.blocks, kUnpaced, network_udp_));
    write(Loop("warmup_loop"));
    for (int pair = 0; pair < options_.pairs; ++pair) {
      write(Transfer("transfer", options_.blocks, kUnpaced, network_udp_));
      write(Loop("loop"));
    }
    for (const Pacing& pacing : options_.pacings) {
      for (int run = 0; run < options_.paced_runs; ++run)
        write(Transfer(pacing.Kind(), options_.paced_blocks, pacing, network_udp_));
    }
    for (int run = 0; run < kDiscardingRuns; ++run)
      write(Transfer("discarding", options_.blocks, kUnpaced, discarding_udp_));
    // The same as the New task of an update schedule, which also digests the file.
    for (int run = 0; run < kDiscardingRuns; ++run) {
      write(Transfer("discarding-schedule", options_.blocks, kUnpaced, discarding_udp_,
                     kBenchSchedule));
    }
    if (!out)
      Fail("cannot write " + options_.out);
    return 0;
  }

 private:
  // A tag of 32 lower-case hexadecimal digits, unique to this process and run.
  std::string NextTag() {
    char tag[kFileTagBytes];
    // Eight digits of process id, then 24 of the run number. Process 4660 on its first run gives
    // 00001234, 23 zeros and a 1. Numbering starts at 1, so no run has the all-zero placeholder
    // tag that WriteImage puts in the loop's datagrams.
    std::snprintf(tag, sizeof(tag), "%08x%024llx", static_cast<unsigned>(getpid()),
                  static_cast<unsigned long long>(++run_number_));
    return tag;
  }

  // The image file, and the loop's datagrams of the same blocks.
  void WriteImage() {
    // Paced and unpaced transfers read the same file from its start, so it must be long enough for
    // the larger of the two.
    const uint32_t blocks = std::max(options_.blocks, options_.paced_blocks);
    std::vector<uint8_t> content(size_t{blocks} * kBlockSize);
    // A xorshift generator with a fixed start, so the image is the same on every run. The state
    // must not be zero, because shifts and exclusive-ors would keep it zero forever.
    uint64_t state = 0x9e3779b97f4a7c15;
    for (uint8_t& byte : content) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<uint8_t>(state);
    }
    {
      // The inner scope closes the file before any transfer opens it; without that, its tail could
      // still sit in the stream's buffer.
      std::ofstream file(file_path_, std::ios::binary);
      file.write(reinterpret_cast<const char*>(content.data()),
                 static_cast<std::streamsize>(content.size()));
      if (!file)
        Fail("cannot write " + file_path_);
    }
    // The loop's datagrams lie back to back, ready to send, so that Loop pays neither for reading
    // nor for building headers. At 200,000 blocks this takes 214,600,000 bytes.
    loop_datagrams_.assign(size_t{options_.blocks} * kDatagramSize, 0);
    // Matches the size Transfer gives for the same number of blocks, so both sides announce the
    // same file. The limit of 1,000,000 blocks gives 1,024,000,000 bytes, which fits 32 bits.
    const uint32_t file_size = options_.blocks * kBlockSize;
    for (uint32_t k = 0; k < options_.blocks; ++k) {
      const std::span<uint8_t> datagram(loop_datagrams_.data() + size_t{k} * kDatagramSize,
                                        kDatagramSize);
      std::copy_n(content.begin() + std::ptrdiff_t{k} * kBlockSize, kBlockSize,
                  datagram.begin() + kHeaderSize);
      // The tag is a placeholder of the right length; Loop writes the run's own tag over it before
      // sending.
      WriteDataHeader(datagram, file_size, k, kBlockSize, std::string(kFileTagBytes - 1, '0'));
    }
  }

  // One TransferFile of the first `blocks` blocks, one pass, current protocol, as a task of
  // `schedule`: Single, or update schedule kBenchSchedule with the image as its pinned set.
  RunFigures Transfer(std::string kind, uint32_t blocks, const Pacing& pacing,
                      CountingUdpSender& udp, int32_t schedule = kSingleSchedule) {
    RunFigures run{std::move(kind), NextTag()};
    Settings settings = Settings::BuiltIn();
    settings.DataBlock = kBlockSize;
    settings.CompleteSend = 1;
    settings.BroadcastDelay = pacing.delay_ms;
    settings.BroadcastDelayInTime = pacing.every;

    Task& task = tables_->tasks[kSlot];
    const uint32_t file_size = blocks * kBlockSize;
    Result<ReadableFile> opened = ReadableFile::Open(file_path_);
    if (!opened.ok())
      Fail("cannot open " + file_path_);
    const auto file = std::make_shared<const ReadableFile>(std::move(opened.value()));
    uint64_t schedule_generation = tables_->schedules[schedule].Generation.load();
    if (schedule != kSingleSchedule) {
      Schedule& set = tables_->schedules[schedule];
      set.Reset();
      schedule_generation = set.Describe(clock_->LocalNow(), options_.dir, 1);
      CheckedFile pinned;
      pinned.path = file_path_;
      pinned.size = file_size;
      pinned.file = file;
      set.PinSet(schedule_generation, {PinnedFile{"image.bin", pinned, {}}});
      set.InUse.store(1, std::memory_order_release);
    }
    {
      MutexLock guard(task.lock);
      task.File = file;
      task.OpenedStamp = file->Stamp().value();
      task.FilePath = file_path_;
      task.FileTag = run.tag;
      task.GroupAddressText = options_.group;
      task.BlockMap = BlockMap(BlockCountOf(file_size, kBlockSize));
      for (auto& mark : task.BlockMap)
        mark.store(1);
    }
    task.FileSize = file_size;
    task.BlockCount = BlockCountOf(file_size, kBlockSize);
    task.NewProtocol = 1;
    task.RequestType = kRequestNew;
    task.TaskNumber = 1;
    task.ClientCount = 1;
    task.EchoSlot = -1;
    task.FastTerminal = 0;
    task.BeginningFile = 0;
    task.ScheduleIndex = schedule;
    task.ScheduleGeneration = schedule_generation;

    MulticastSender sender(*tables_, settings, logger_, *clock_, udp);
    std::stop_source stop;
    {
      const Watchdog watchdog(stop, kRunLimitMs);
      const double cpu_before = CpuSeconds();
      const int result = sender.TransferFile(kLabel, schedule, kSlot, stop.get_token());
      run.cpu_seconds = CpuSeconds() - cpu_before;
      if (result != 1)
        Fail("TransferFile failed before sending data");
    }
    const SendCounts& counts = udp.counts();
    run.datagrams = counts.data;
    run.bytes = counts.data_bytes;
    run.failures = counts.failures;
    run.seconds = static_cast<double>(counts.first_end_counter - counts.open_counter) /
                  static_cast<double>(clock_->CounterFrequency());
    if (stop.stop_requested())
      Fail("a transfer passed the time limit");
    clock_->Sleep(kGapMs);
    return run;
  }

  // One sendto per datagram, from a socket set up as TransferFile sets up its own.
  RunFigures Loop(std::string kind) {
    RunFigures run{std::move(kind), NextTag()};
    // Stamps the tag into every prepared datagram before the clock starts. Exactly 32 characters
    // are written, so the byte after the tag stays as WriteDataHeader left it.
    for (size_t offset = 0; offset < loop_datagrams_.size(); offset += kDatagramSize)
      std::copy(run.tag.begin(), run.tag.end(), loop_datagrams_.begin() + offset + kFileTagOffset);

    // A plain descriptor rather than the counting classes, so that the loop measures sendto with
    // no layer of this program in between.
    const UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
      Fail(std::string("socket: ") + std::strerror(errno));
    const unsigned char ttl = MulticastSender::kMulticastTtl;
    // With loopback off, the kernel does not hand copies of the datagrams to sockets on the
    // sending host, which would add work to each send.
    const unsigned char loop = 0;
    if (setsockopt(fd.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        setsockopt(fd.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
      Fail(std::string("setsockopt: ") + std::strerror(errno));
    }
    sockaddr_in local{};
    // The zeroed address and port mean any local address and a port chosen by the system.
    local.sin_family = AF_INET;
    bind(fd.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMulticastPort);
    to.sin_addr.s_addr = htonl(group_address_);

    const int64_t frequency = clock_->CounterFrequency();
    const int64_t start = clock_->Counter();
    // In clock ticks: at 1,000,000,000 ticks a second, 20,000 ms times 1,000,000 ticks is
    // 20,000,000,000.
    const int64_t limit = start + kRunLimitMs * (frequency / 1000);
    const double cpu_before = CpuSeconds();
    const uint8_t* datagram = loop_datagrams_.data();
    for (uint32_t k = 0; k < options_.blocks; ++k, datagram += kDatagramSize) {
      const ssize_t sent = sendto(fd.fd(), datagram, kDatagramSize, 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      // As in CountingUdpSocket, only a datagram taken whole counts as sent. An error returns -1
      // and is counted without a retry.
      if (sent == static_cast<ssize_t>(kDatagramSize)) {
        ++run.datagrams;
      } else {
        ++run.failures;
      }
      // Reading the clock for every datagram would add to the time being measured, so it is read
      // after datagram 4096, 8192 and so on: 48 times in a run of 200,000.
      if (k % 4096 == 4095 && clock_->Counter() > limit)
        Fail("a loop passed the time limit");
    }
    const int64_t end = clock_->Counter();
    run.cpu_seconds = CpuSeconds() - cpu_before;
    // Every counted datagram has the full size, so the product is exact.
    run.bytes = run.datagrams * kDatagramSize;
    run.seconds = static_cast<double>(end - start) / static_cast<double>(frequency);
    clock_->Sleep(kGapMs);
    return run;
  }

  // BroadcastDelay 0: no pauses.
  static constexpr Pacing kUnpaced{0, 20};

  const RunOptions options_;
  // Declared early because later members refer to it: it must be built before them and destroyed
  // after them.
  std::unique_ptr<Clock> clock_;
  Logger logger_;
  std::unique_ptr<Tables> tables_;
  CountingUdpSender network_udp_;
  CountingUdpSender discarding_udp_;
  std::string file_path_;
  uint32_t group_address_ = 0;
  // options_.blocks datagrams of kDatagramSize bytes each, filled by WriteImage; Loop changes just
  // their tags.
  std::vector<uint8_t> loop_datagrams_;
  uint64_t run_number_ = 0;
};

// "D/E,D/E...": pauses of D ms (1 to 100) every E datagrams (1 to 64).
std::vector<Pacing> ParsePacings(const std::string& text) {
  std::vector<Pacing> pacings;
  std::istringstream items(text);
  std::string item;
  // Empty text gives no settings and so no paced runs. An empty item between two commas fails to
  // parse and is refused, while a single trailing comma yields no further item.
  while (std::getline(items, item, ',')) {
    Pacing pacing;
    char slash = 0;
    std::istringstream fields(item);
    // The reads come first, so the range tests see numbers that were really parsed. "2/30" passes;
    // "2-30" fails on the separator and "0/20" on the delay.
    if (!(fields >> pacing.delay_ms >> slash >> pacing.every) || slash != '/' ||
        pacing.delay_ms < 1 || pacing.delay_ms > 100 || pacing.every < 1 || pacing.every > 64) {
      Fail("bad pacing " + item);
    }
    pacings.push_back(pacing);
  }
  return pacings;
}

int RunCommand(int argc, char** argv) {
  // Options start at index 2, after the program name and the command.
  const auto pairs = ParsePairs(argc, argv, 2);
  RunOptions options;
  options.dir = Option(pairs, "dir", "");
  options.out = Option(pairs, "out", "");
  options.blocks = static_cast<uint32_t>(std::stoul(Option(pairs, "blocks", "200000")));
  options.pairs = std::stoi(Option(pairs, "pairs", "7"));
  options.paced_blocks = static_cast<uint32_t>(std::stoul(Option(pairs, "paced-blocks", "60000")));
  options.paced_runs = std::stoi(Option(pairs, "paced-runs", "3"));
  options.pacings = ParsePacings(Option(pairs, "pacings", "1/20"));
  if (options.dir.empty() || options.out.empty())
    Fail("run needs --dir and --out");
  // Bounds that keep every run to a few seconds and the file within a u32 size.
  if (options.blocks < 1 || options.blocks > 1'000'000 || options.paced_blocks < 1 ||
      options.paced_blocks > 200'000 || options.pairs < 1 || options.pairs > 20 ||
      options.paced_runs < 0 || options.paced_runs > 10) {
    Fail("option out of range");
  }
  // The nominal time must stay within half the run limit, 10,000 ms, which leaves room for pauses
  // that last longer than asked. At 1/20, 200,000 blocks take exactly 10,000 ms and pass; at 10/1,
  // 60,000 blocks would need 600,000 ms and are refused.
  for (const Pacing& pacing : options.pacings) {
    if (options.paced_blocks / pacing.NominalPerMs() > kRunLimitMs / 2)
      Fail("a paced run of " + pacing.Kind() + " would take too long");
  }
  // Multicast sent from the machine's own namespace would leave through its real interface:
  // send only where the group is routed from the test address that bench/run gives the
  // sender's private namespace.
  const std::string source = Option(pairs, "source", "10.231.0.1");
  const std::optional<std::string> routed_from =
      RouteSource(ParseDottedQuad(options.group).value_or(0));
  // An empty optional never equals a string, so having no route also refuses. Both conditions must
  // hold before anything is sent: a namespace not known to be shared with process 1, and the
  // expected source address.
  if (SharesInitNamespace() || routed_from != source) {
    Fail("refusing to send: " + options.group + " is routed from " +
         routed_from.value_or("nowhere") + ", not from the test address " + source +
         "; bench/run starts this inside a private network namespace");
  }
  // The bench takes over the options, so every check that reads them has to stand above this line.
  SenderBench bench(std::move(options));
  return bench.Run();
}

// ---- pace ----

// The machine's clock, keeping how late each sleep that had to wait woke.
class LatenessClock final : public Clock {
 public:
  explicit LatenessClock(Clock& clock) : clock_(clock) {}

  LocalTime LocalNow() const override { return clock_.LocalNow(); }
  int64_t Counter() const override { return clock_.Counter(); }
  int64_t CounterFrequency() const override { return clock_.CounterFrequency(); }
  bool WaitFor(std::condition_variable_any& cv, Mutex& mutex, int64_t timeout_ms,
               std::stop_token stop, const std::function<bool()>& ready) override REQUIRES(mutex) {
    return clock_.WaitFor(cv, mutex, timeout_ms, stop, ready);
  }
  bool PollFor(int64_t timeout_ms, const std::function<bool(int real_ms)>& poll) override {
    return clock_.PollFor(timeout_ms, poll);
  }
  bool SleepUntil(int64_t counter_deadline, std::stop_token stop) override {
    const bool waits = clock_.Counter() < counter_deadline;
    const bool slept = clock_.SleepUntil(counter_deadline, stop);
    if (waits)
      late_ns_.push_back(clock_.Counter() - counter_deadline);
    return slept;
  }

  // The lateness of the sleeps since the last call, sorted, and forgets them.
  std::vector<int64_t> TakeLateness() {
    std::vector<int64_t> late = std::move(late_ns_);
    late_ns_.clear();
    std::sort(late.begin(), late.end());
    return late;
  }

 private:
  Clock& clock_;
  std::vector<int64_t> late_ns_;
};

struct PaceOptions {
  uint64_t datagrams = 40'000;
  size_t capacity = 61;
  std::vector<Pacing> pacings;
};

// One run of PacedPass over `datagrams` datagrams, as TransferFile drives it.
std::string PaceRun(LatenessClock& clock, const std::string& kind, const PacedPass::Rule& rule,
                    uint64_t datagrams, size_t capacity) {
  std::stop_source stop;
  const Watchdog watchdog(stop, kRunLimitMs);
  const double cpu_before = CpuSeconds();
  const int64_t start = clock.Counter();
  PacedPass pace(clock, rule, start);
  for (uint64_t sent = 0; sent < datagrams && !stop.stop_requested();) {
    const size_t count = std::min<uint64_t>(pace.Allowance(capacity), datagrams - sent);
    sent += count;
    pace.Sent(count, stop.get_token());
  }
  const double seconds = static_cast<double>(clock.Counter() - start) / 1e9;
  const double cpu_ns = (CpuSeconds() - cpu_before) * 1e9 / static_cast<double>(datagrams);
  if (stop.stop_requested())
    Fail("a pace run passed the time limit");
  const std::vector<int64_t> late = clock.TakeLateness();
  const auto late_us = [&](double share) {
    return late.empty()
               ? 0.0
               : static_cast<double>(
                     late[static_cast<size_t>(share * static_cast<double>(late.size() - 1))]) /
                     1e3;
  };
  double mean_late_us = 0;
  for (const int64_t ns : late)
    mean_late_us += static_cast<double>(ns) / 1e3 / static_cast<double>(late.size());
  const double nominal = rule.period_ticks > 0 ? static_cast<double>(rule.datagrams_per_period) *
                                                     1e6 / static_cast<double>(rule.period_ticks)
                                               : 0.0;
  const double achieved = seconds > 0 ? static_cast<double>(datagrams) / seconds / 1e3 : 0.0;
  std::fprintf(stderr,
               "%-18s %3lld slices: %8.3f s, %7.1f ns cpu a datagram, %7.2f of %7.2f a ms "
               "(%6.2f %%), late mean %6.1f us p99 %6.1f max %7.1f\n",
               kind.c_str(), static_cast<long long>(pace.slices()), seconds, cpu_ns, achieved,
               nominal, nominal > 0 ? achieved / nominal * 100 : 0.0, mean_late_us, late_us(0.99),
               late_us(1.0));
  return LogText("pace %s %lld %llu %.6f %.1f %.3f %.3f %.2f %.2f %.2f\n", kind.c_str(),
                 static_cast<long long>(pace.slices()), static_cast<unsigned long long>(datagrams),
                 seconds, cpu_ns, nominal, achieved, mean_late_us, late_us(0.99), late_us(1.0));
}

int PaceCommand(int argc, char** argv) {
  const auto pairs = ParsePairs(argc, argv, 2);
  PaceOptions options;
  options.datagrams = std::stoull(Option(pairs, "datagrams", "40000"));
  options.capacity = std::stoul(Option(pairs, "capacity", "61"));
  options.pacings = ParsePacings(Option(pairs, "pacings", "1/20,1/32,1/64"));
  const long slack_ns = std::stol(Option(pairs, "timerslack-ns", "0"));
  if (options.datagrams < 1 || options.datagrams > 1'000'000 || options.capacity < 1 ||
      options.capacity > UdpSocket::kMaxBatchDatagrams) {
    Fail("option out of range");
  }
  for (const Pacing& pacing : options.pacings) {
    if (static_cast<double>(options.datagrams) / pacing.NominalPerMs() > kRunLimitMs / 2)
      Fail("a paced run of " + pacing.Kind() + " would take too long");
  }
  if (slack_ns > 0 && prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack_ns)) != 0)
    Fail("cannot set the timer slack");
  std::fprintf(stderr, "timer slack %d ns\n", prctl(PR_GET_TIMERSLACK));

  const std::unique_ptr<Clock> system_clock = MakeSystemClock();
  LatenessClock clock(*system_clock);
  const int64_t ticks_per_ms = clock.CounterFrequency() / 1000;
  std::string lines;
  // Its own work: 100 times the datagrams without pauses.
  lines += PaceRun(clock, "unpaced", {1, 0, false}, options.datagrams * 100, options.capacity);
  for (const Pacing& pacing : options.pacings) {
    for (const bool smooth : {false, true}) {
      const std::string kind = (smooth ? "smooth-" : "paced-") + std::to_string(pacing.delay_ms) +
                               "-" + std::to_string(pacing.every);
      lines += PaceRun(clock, kind, {pacing.every, pacing.delay_ms * ticks_per_ms, smooth},
                       options.datagrams, options.capacity);
    }
  }
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  return 0;
}

// ---- report ----

struct ReceiverCounts {
  uint64_t data = 0;
  uint64_t data_bytes = 0;
  uint64_t end = 0;
  int64_t first_ns = 0;
  int64_t last_ns = 0;
};

// A run as the receivers saw it: the least count over them, and the span from the first
// datagram any receiver took to the last one the slowest receiver took.
struct Delivered {
  uint64_t data = 0;
  int64_t first_ns = 0;
  int64_t last_ns = 0;
};

// Takes its own copy because it sorts. An even count averages the two middle values: 1, 2, 4 and
// 10 give 3. No values give 0, which callers treat as "no figure" before dividing.
double Median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Datagrams handed to the system per second, as the sender measured it; DeliveredRate is the
// receivers' side of the same run.
double Rate(const RunFigures& run) {
  return run.seconds > 0 ? static_cast<double>(run.datagrams) / run.seconds : 0;
}

double CpuPerGiB(const RunFigures& run) {
  return run.bytes > 0 ? run.cpu_seconds / (static_cast<double>(run.bytes) / kBytesPerGiB) : 0;
}

// Datagrams a second as the receivers took them: all of them, first to last.
double DeliveredRate(const Delivered& delivered) {
  // The span is zero when nothing or a single datagram arrived, and no rate can be formed then.
  const int64_t span_ns = delivered.last_ns - delivered.first_ns;
  return span_ns > 0 ? static_cast<double>(delivered.data) * 1e9 / static_cast<double>(span_ns) : 0;
}

// `format` must contain exactly one conversion, and that for a double. Text beyond 63 characters
// is cut off.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

class Report {
 public:
  void ReadSender(const std::string& path) {
    std::ifstream in(path);
    if (!in)
      Fail("cannot read " + path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string what;
      words >> what;
      if (what == "param") {
        std::string name;
        std::string value;
        words >> name >> value;
        params_[name] = value;
      } else if (what == "run") {
        RunFigures run;
        words >> run.kind >> run.tag >> run.datagrams >> run.bytes >> run.seconds >>
            run.cpu_seconds >> run.failures;
        // The order of the file is kept, which is what lets transfers and loops be paired by
        // position later.
        runs_.push_back(run);
      }
    }
  }

  // One receiver's counts; a tag's delivered count is the least over the receivers read.
  void ReadReceiver(const std::string& path) {
    std::ifstream in(path);
    if (!in)
      Fail("cannot read " + path);
    // A file is gathered completely before it is merged, so that a run this receiver never
    // mentions can be noticed and counted as zero.
    std::map<std::string, ReceiverCounts> counts_of_tag;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string what;
      words >> what;
      if (what == "tag") {
        std::string tag;
        ReceiverCounts counts;
        words >> tag >> counts.data >> counts.data_bytes >> counts.end >> counts.first_ns >>
            counts.last_ns;
        counts_of_tag[tag] = counts;
      } else if (what == "other") {
        uint64_t other = 0;
        words >> other;
        // Summed over the receivers, unlike the delivered counts, which take the least.
        other_ += other;
      } else if (what == "rcvbuf_errors") {
        long long errors = 0;
        words >> errors;
        receive_buffer_errors_ += errors;
      }
    }
    // Going through the sender's runs rather than the receiver's tags ignores traffic of tags this
    // sender did not use.
    for (const RunFigures& run : runs_) {
      const auto it = counts_of_tag.find(run.tag);
      // A run absent from the file gets zero counts, which pulls the least count over all
      // receivers down to 0: the run then counts as wholly lost.
      const ReceiverCounts counts = it != counts_of_tag.end() ? it->second : ReceiverCounts{};
      // The first receiver's counts are stored as they are; later ones are merged below. Starting
      // from a default entry instead would make every least count 0.
      const auto [delivered, first] =
          received_.try_emplace(run.tag, Delivered{counts.data, counts.first_ns, counts.last_ns});
      if (!first) {
        // With 200,000 at one receiver and 199,990 at another, the run counts as 199,990
        // delivered.
        delivered->second.data = std::min(delivered->second.data, counts.data);
        // Comparing times between receivers needs them to come from one common clock.
        delivered->second.first_ns = std::min(delivered->second.first_ns, counts.first_ns);
        delivered->second.last_ns = std::max(delivered->second.last_ns, counts.last_ns);
      }
    }
    ++receivers_;
  }

  std::string Markdown(const std::string& nproc, const std::string& date, const std::string& kernel,
                       bool receiver_spins) const {
    const std::vector<RunFigures> transfers = OfKind("transfer");
    const std::vector<RunFigures> loops = OfKind("loop");
    const Headline head = Headlines();
    const std::vector<RunFigures> discarding = OfKind("discarding");
    const double discarding_rate = MedianOf(discarding, Rate);
    const double transfer_rate = MedianOf(transfers, Rate);
    const double loop_rate = MedianOf(loops, Rate);
    const double transfer_us = transfer_rate > 0 ? 1e6 / transfer_rate : 0;
    const double loop_us = loop_rate > 0 ? 1e6 / loop_rate : 0;
    const double own_us = discarding_rate > 0 ? 1e6 / discarding_rate : 0;
    const double schedule_rate = MedianOf(OfKind("discarding-schedule"), Rate);
    const double schedule_us = schedule_rate > 0 ? 1e6 / schedule_rate : 0;
    std::vector<double> pair_ratios;
    for (size_t i = 0; i < std::min(transfers.size(), loops.size()); ++i) {
      if (Rate(loops[i]) > 0)
        pair_ratios.push_back(Rate(transfers[i]) / Rate(loops[i]));
    }

    std::ostringstream md;
    md << "## To " << receivers_ << (receivers_ == 1 ? " receiver" : " receivers") << "\n\n"
       << "- Run " << date << ", nproc " << nproc << ", kernel " << kernel << ".\n"
       << "- The sender pinned to one CPU; each receiver in its own namespace on the bridge "
          "(MTU 9000), its veth's received packets steered to a CPU of its own; the receivers "
       << (receiver_spins ? "poll without sleeping, so that no send has to wake them"
                          : "sleep in poll between datagrams")
       << ".\n"
       << "- Data datagrams of " << Param("datagram_bytes")
       << " bytes (DataBlock 1024, current protocol, one pass) to " << kCurrentGroupText << ':'
       << kMulticastPort << ".\n"
       << "- Unpaced: TransferFile with BroadcastDelay 0, and a plain loop of one sendto per "
          "datagram of the same datagrams; "
       << Param("blocks") << " datagrams a run, alternated " << transfers.size()
       << " times after one warm-up each.\n"
       << "- A rate is the datagrams the sender handed to the system a second (for "
          "TransferFile: from opening its socket to its first end datagram); figures are "
          "medians over the runs; CPU is the sending thread's user and system time. A datagram "
          "counts as received when every receiver counted it.\n\n";

    md << "| Figure | Measured | Target |\n|---|---|---|\n";
    md << "| TransferFile / sendto loop, datagrams a second (ratio of medians) | "
       << Format("%.3f", head.rate_ratio)
       << " | 2.0 or more: " << (head.rate_ratio >= 2.0 ? "met" : "NOT met") << " |\n";
    md << "| the same, median of the per-pair ratios | " << Format("%.3f", Median(pair_ratios))
       << " | |\n";
    md << "| the same, datagrams a second as the slowest receiver took them (ratio of medians: "
          "all datagrams of a run, from the first any receiver took to the last the slowest "
          "took; TransferFile "
       << Format("%.0f", DeliveredMedian("transfer")) << ", sendto loop "
       << Format("%.0f", DeliveredMedian("loop")) << " a second) | "
       << Format("%.3f", head.delivered_ratio)
       << " | 2.0 or more: " << (head.delivered_ratio >= 2.0 ? "met" : "NOT met") << " |\n";
    md << "| TransferFile / sendto loop, CPU seconds a GiB (ratio of medians) | "
       << Format("%.3f", head.cpu_ratio)
       << " | 1.0 or less: " << (head.cpu_ratio <= 1.0 ? "met" : "NOT met") << " |\n";
    md << "| Lost datagrams, all runs | " << head.lost
       << " | 0: " << (head.lost == 0 ? "met" : "NOT met") << " |\n";
    for (const PacedFigure& paced : head.paced) {
      md << "| Paced " << paced.kind << " rate / nominal " << Format("%g", paced.nominal_per_ms)
         << " a ms (median) | " << Format("%.5f", paced.median_ratio) << " | 0.98 to 1.0: "
         << (paced.median_ratio >= 0.98 && paced.median_ratio <= 1.0 ? "met" : "NOT met") << " |\n";
      md << "| Paced " << paced.kind << " rate / nominal, highest run | "
         << Format("%.5f", paced.highest_ratio)
         << " | never above 1.0: " << (paced.highest_ratio <= 1.0 ? "met" : "NOT met") << " |\n";
    }
    md << "\n";

    md << "| Measurement | Runs | Median datagrams a second | Median seconds a run | "
          "Median CPU seconds a GiB | Received / sent (lost) |\n"
       << "|---|---|---|---|---|---|\n";
    Row(md, "TransferFile, BroadcastDelay 0", transfers);
    Row(md, "sendto loop", loops);
    for (const PacedFigure& paced : head.paced)
      Row(md, "TransferFile, " + paced.kind, OfKind(paced.kind));
    Row(md, "TransferFile into discarding sockets (no network)", discarding, false);
    Row(md, "the same as a schedule's New task (SHA-256 of the pass)",
        OfKind("discarding-schedule"), false);
    md << "\nReceivers: UDP receive-buffer drops " << receive_buffer_errors_
       << ", datagrams without a file tag " << other_ << ".\n\n";

    md << "Time a datagram (medians): TransferFile " << Format("%.2f", transfer_us)
       << " us, sendto loop " << Format("%.2f", loop_us)
       << " us; TransferFile's own work (read, header, checksum: the run into discarding "
          "sockets) "
       << Format("%.2f", own_us) << " us, as a schedule's New task, which digests the file, "
       << Format("%.2f", schedule_us) << " us.\n\n";

    md << "| Pair | TransferFile a second | sendto loop a second | Ratio |\n|---|---|---|---|\n";
    for (size_t i = 0; i < std::min(transfers.size(), loops.size()); ++i) {
      md << "| " << i + 1 << " | " << Format("%.0f", Rate(transfers[i])) << " | "
         << Format("%.0f", Rate(loops[i])) << " | "
         << Format("%.3f", Rate(loops[i]) > 0 ? Rate(transfers[i]) / Rate(loops[i]) : 0) << " |\n";
    }
    return md.str();
  }

  // Lines "sender <receivers> <name> <value>" with the headline figures.
  std::string Summary() const {
    const Headline head = Headlines();
    std::ostringstream lines;
    // Each line carries the number of receivers, which keeps reports for different receiver counts
    // apart in one file.
    const auto line = [&](const std::string& name, const std::string& value) {
      lines << "sender " << receivers_ << ' ' << name << ' ' << value << '\n';
    };
    line("transfer_rate", Format("%.0f", MedianOf(OfKind("transfer"), Rate)));
    line("loop_rate", Format("%.0f", MedianOf(OfKind("loop"), Rate)));
    line("rate_ratio", Format("%.3f", head.rate_ratio));
    line("transfer_delivered_rate", Format("%.0f", DeliveredMedian("transfer")));
    line("loop_delivered_rate", Format("%.0f", DeliveredMedian("loop")));
    line("delivered_ratio", Format("%.3f", head.delivered_ratio));
    line("transfer_cpu_gib", Format("%.3f", MedianOf(OfKind("transfer"), CpuPerGiB)));
    line("loop_cpu_gib", Format("%.3f", MedianOf(OfKind("loop"), CpuPerGiB)));
    line("cpu_ratio", Format("%.3f", head.cpu_ratio));
    line("lost", std::to_string(head.lost));
    for (const PacedFigure& paced : head.paced) {
      line(paced.kind + "_median_ratio", Format("%.5f", paced.median_ratio));
      line(paced.kind + "_highest_ratio", Format("%.5f", paced.highest_ratio));
    }
    return lines.str();
  }

 private:
  std::string Param(const std::string& name) const {
    const auto it = params_.find(name);
    // A missing parameter leaves a visible mark in the report rather than failing it.
    return it != params_.end() ? it->second : "?";
  }

  // Matches the whole kind, so "transfer" does not pick up "warmup_transfer". File order is
  // preserved.
  std::vector<RunFigures> OfKind(const std::string& kind) const {
    std::vector<RunFigures> runs;
    std::copy_if(runs_.begin(), runs_.end(), std::back_inserter(runs),
                 [&kind](const RunFigures& run) { return run.kind == kind; });
    return runs;
  }

  struct PacedFigure {
    std::string kind;
    double nominal_per_ms = 0;
    double median_ratio = 0;
    double highest_ratio = 0;
  };

  // The median over the runs of `kind` of the rate the receivers took them at.
  double DeliveredMedian(const std::string& kind) const {
    std::vector<double> rates;
    for (const RunFigures& run : OfKind(kind)) {
      const auto it = received_.find(run.tag);
      // A run without receiver counts enters the median as 0 rather than being skipped.
      rates.push_back(it != received_.end() ? DeliveredRate(it->second) : 0);
    }
    return Median(rates);
  }

  struct Headline {
    double rate_ratio = 0;
    double delivered_ratio = 0;
    double cpu_ratio = 0;
    uint64_t lost = 0;  // datagrams sent that some receiver did not count
    std::vector<PacedFigure> paced;
  };

  Headline Headlines() const {
    Headline head;
    const std::vector<RunFigures> transfers = OfKind("transfer");
    const std::vector<RunFigures> loops = OfKind("loop");
    const double loop_rate = MedianOf(loops, Rate);
    const double loop_cpu = MedianOf(loops, CpuPerGiB);
    head.rate_ratio = loop_rate > 0 ? MedianOf(transfers, Rate) / loop_rate : 0;
    head.cpu_ratio = loop_cpu > 0 ? MedianOf(transfers, CpuPerGiB) / loop_cpu : 0;
    const double loop_delivered = DeliveredMedian("loop");
    head.delivered_ratio = loop_delivered > 0 ? DeliveredMedian("transfer") / loop_delivered : 0;
    for (const RunFigures& run : runs_) {
      if (run.kind.rfind("discarding", 0) == 0)
        continue;
      const auto it = received_.find(run.tag);
      const uint64_t received = it != received_.end() ? it->second.data : 0;
      head.lost += run.datagrams > received ? run.datagrams - received : 0;
      if (run.kind.rfind("paced-", 0) == 0 &&
          std::none_of(head.paced.begin(), head.paced.end(),
                       [&run](const PacedFigure& paced) { return paced.kind == run.kind; })) {
        PacedFigure paced{run.kind};
        int delay_ms = 0;
        int every = 0;
        std::sscanf(run.kind.c_str(), "paced-%d-%d", &delay_ms, &every);
        paced.nominal_per_ms = delay_ms > 0 ? static_cast<double>(every) / delay_ms : 0;
        std::vector<double> ratios;
        for (const RunFigures& same : OfKind(run.kind))
          ratios.push_back(paced.nominal_per_ms > 0 ? Rate(same) / 1000 / paced.nominal_per_ms : 0);
        paced.median_ratio = Median(ratios);
        paced.highest_ratio = *std::max_element(ratios.begin(), ratios.end());
        head.paced.push_back(paced);
      }
    }
    return head;
  }

  // Accepts a function such as Rate or a lambda, anything that turns a run into a number.
  template <typename Figure>
  static double MedianOf(const std::vector<RunFigures>& runs, Figure figure) {
    std::vector<double> values;
    for (const RunFigures& run : runs)
      values.push_back(figure(run));
    return Median(values);
  }

  // One measurement's medians; `counted` when a receiver counted its datagrams.
  void Row(std::ostringstream& md, const std::string& name, const std::vector<RunFigures>& runs,
           bool counted = true) const {
    // The counts are totals over the runs, while the rate, time and CPU columns are medians.
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t failures = 0;
    for (const RunFigures& run : runs) {
      sent += run.datagrams;
      failures += run.failures;
      const auto it = received_.find(run.tag);
      if (it != received_.end())
        received += it->second.data;
    }
    // Computed in floating point, so it can go below zero when more was received than sent. Unlike
    // the total in Headlines, it is not clamped run by run.
    const double lost = sent > 0
                            ? 100.0 * (static_cast<double>(sent) - static_cast<double>(received)) /
                                  static_cast<double>(sent)
                            : 0;
    md << "| " << name << " | " << runs.size() << " | " << Format("%.0f", MedianOf(runs, Rate))
       << " | " << Format("%.4f", MedianOf(runs, [](const RunFigures& run) { return run.seconds; }))
       << " | " << Format("%.2f", MedianOf(runs, CpuPerGiB)) << " | ";
    if (counted) {
      md << received << " / " << sent << " (" << Format("%.3f", lost) << " % lost)";
    } else {
      md << "not sent";
    }
    // Appears just when something failed, so a row without it had no failed sends.
    if (failures > 0)
      md << ", failed sends " << failures;
    md << " |\n";
  }

  std::map<std::string, std::string> params_;
  std::vector<RunFigures> runs_;
  // By tag, one entry for every run once a receiver has been read, including the discarding runs,
  // whose entries stay at zero.
  std::map<std::string, Delivered> received_;
  int receivers_ = 0;
  uint64_t other_ = 0;
  long long receive_buffer_errors_ = 0;
};

// The report goes to the output file and, once any summary has been appended, to standard output
// as well.
int ReportCommand(int argc, char** argv) {
  const auto pairs = ParsePairs(argc, argv, 2);
  const std::string sender = Option(pairs, "sender", "");
  const std::string receiver = Option(pairs, "receiver", "");
  const std::string out = Option(pairs, "out", "");
  if (sender.empty() || receiver.empty() || out.empty())
    Fail("report needs --sender, --receiver and --out");
  Report report;
  report.ReadSender(sender);
  std::istringstream receivers(receiver);
  std::string path;
  // Each file read may lower the delivered counts and raises the receiver count, so all of them
  // are read before any text is made.
  while (std::getline(receivers, path, ','))
    report.ReadReceiver(path);
  const std::string markdown =
      report.Markdown(Option(pairs, "nproc", "?"), Option(pairs, "date", "?"),
                      Option(pairs, "kernel", "?"), Option(pairs, "receiver-spins", "0") != "0");
  std::ofstream file(out);
  file << markdown;
  if (!file)
    Fail("cannot write " + out);
  const std::string summary = Option(pairs, "summary", "");
  if (!summary.empty()) {
    // Appends, so that several reports can add their figures to one summary. A failure to write
    // the report ends the program before this point, and no summary lines are added.
    std::ofstream lines(summary, std::ios::app);
    lines << report.Summary();
    if (!lines)
      Fail("cannot write " + summary);
  }
  std::fwrite(markdown.data(), 1, markdown.size(), stdout);
  return 0;
}

int Main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "run")
    return RunCommand(argc, argv);
  if (command == "report")
    return ReportCommand(argc, argv);
  if (command == "pace")
    return PaceCommand(argc, argv);
  std::fprintf(stderr, "usage: sender_bench run|report|pace --name value ...\n");
  return 2;
}

}  // namespace
}  // namespace velmoran

int main(int argc, char** argv) {
  return velmoran::Main(argc, argv);
}
