// Counts the datagrams that reach one multicast group and port, per file tag, until it is told
// to stop (SIGTERM or SIGINT) or its time limit passes, then writes the counts. The sender
// benchmark gives every run its own file tag, so the counts say what each run delivered.
//
// Usage: multicast_counter --group A --interface A --port N --out FILE --ready FILE
//                          --max-seconds S
//
// Output lines (space separated):
//   tag <tag> <data datagrams> <data bytes> <end datagrams> <first ns> <last ns>
//   other <datagrams without a file tag>
//   rcvbuf_errors <the namespace's UDP RcvbufErrors at the end>
//   first_data_realtime_ns <wall-clock time (CLOCK_REALTIME) the first datagram longer than
//                           256 bytes was taken, 0 when none was: the first data datagram of
//                           either sender bench/delivery compares (their control datagrams are
//                           shorter); wall-clock, so that it compares with other processes>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "transfer/datagram.h"

namespace velmoran {
namespace {

constexpr int kBatch = 64;
constexpr int kMaxBatches = 256;
constexpr size_t kSlotBytes = 16384;
constexpr int kReceiveBufferBytes = 256 * 1024 * 1024;
constexpr size_t kTagDigits = kFileTagBytes - 1;
// Datagrams longer than this carry data, for this service and for udpcast alike.
constexpr size_t kShortestData = 256;
// Bound on the final drain, so that a sender that never stops cannot keep us here.
constexpr int64_t kDrainLimitNs = 2'000'000'000;

struct Options {
  std::string group = "239.192.65.84";
  std::string interface_address;
  uint16_t port = 10081;
  std::string out;
  std::string ready;
  int max_seconds = 240;
  // Poll without sleeping, so that the sender never has a sleeping receiver to wake.
  bool spin = false;
};

struct TagCounts {
  uint64_t data = 0;
  uint64_t data_bytes = 0;
  uint64_t end = 0;
  int64_t first_ns = 0;
  int64_t last_ns = 0;
};

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "multicast_counter: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--group") {
      options.group = value;
    } else if (name == "--interface") {
      options.interface_address = value;
    } else if (name == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value));
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--ready") {
      options.ready = value;
    } else if (name == "--max-seconds") {
      options.max_seconds = std::atoi(value);
    } else if (name == "--spin") {
      options.spin = std::atoi(value) != 0;
    } else {
      std::fprintf(stderr, "multicast_counter: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (options.interface_address.empty() || options.out.empty()) {
    std::fprintf(stderr,
                 "usage: multicast_counter --interface A --out FILE [--group A] [--port N] "
                 "[--ready FILE] [--max-seconds S]\n");
    std::exit(2);
  }
  return options;
}

in_addr ParseAddress(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    std::fprintf(stderr, "multicast_counter: not an IPv4 address: %s\n", text.c_str());
    std::exit(2);
  }
  return address;
}

// A socket bound to the group and port, member of the group on the given interface.
UniqueFd OpenMember(const Options& options) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    Fail("socket");
  const int on = 1;
  setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // As root the buffer may exceed rmem_max; otherwise take what the system allows.
  if (setsockopt(fd.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                 sizeof(kReceiveBufferBytes)) != 0) {
    setsockopt(fd.fd(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
  }
  const int off = 0;
  setsockopt(fd.fd(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.port);
  local.sin_addr = ParseAddress(options.group);
  if (bind(fd.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
    Fail("bind");
  ip_mreq membership{};
  membership.imr_multiaddr = ParseAddress(options.group);
  membership.imr_interface = ParseAddress(options.interface_address);
  if (setsockopt(fd.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0)
    Fail("IP_ADD_MEMBERSHIP");
  return fd;
}

// SIGTERM and SIGINT as a descriptor, so that the receive loop can poll for them.
UniqueFd OpenStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
    Fail("sigprocmask");
  UniqueFd fd(signalfd(-1, &signals, SFD_CLOEXEC));
  if (!fd.valid())
    Fail("signalfd");
  return fd;
}

// UDP RcvbufErrors of this network namespace: datagrams dropped on a full socket buffer.
long long ReceiveBufferErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string values;
  std::string line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0)
      continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream name_words(names);
  std::istringstream value_words(values);
  std::string name;
  std::string value;
  while (name_words >> name && value_words >> value) {
    if (name == "RcvbufErrors")
      return std::atoll(value.c_str());
  }
  return -1;
}

int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

class Counter {
 public:
  void Count(std::string_view datagram, int64_t now_ns) {
    if (first_data_realtime_ns_ == 0 && datagram.size() > kShortestData)
      first_data_realtime_ns_ = RealtimeNs();
    if (datagram.size() < kHeaderSize) {
      ++other_;
      return;
    }
    const std::string_view tag = datagram.substr(kFileTagOffset, kTagDigits);
    if (last_ == nullptr || last_tag_ != tag) {
      last_tag_.assign(tag);
      last_ = &counts_[last_tag_];
    }
    TagCounts& counts = *last_;
    if (counts.first_ns == 0)
      counts.first_ns = now_ns;
    counts.last_ns = now_ns;
    const auto type = static_cast<uint8_t>(datagram[0]);
    if (type == kDatagramData) {
      ++counts.data;
      counts.data_bytes += datagram.size();
    } else if (type == kDatagramEnd) {
      ++counts.end;
    } else {
      ++other_;
    }
  }

  void Write(const std::string& path) const {
    std::ofstream out(path);
    for (const auto& [tag, counts] : counts_) {
      out << "tag " << tag << ' ' << counts.data << ' ' << counts.data_bytes << ' ' << counts.end
          << ' ' << counts.first_ns << ' ' << counts.last_ns << '\n';
    }
    out << "other " << other_ << '\n';
    out << "rcvbuf_errors " << ReceiveBufferErrors() << '\n';
    out << "first_data_realtime_ns " << first_data_realtime_ns_ << '\n';
    if (!out)
      Fail("writing " + path);
  }

 private:
  std::map<std::string, TagCounts, std::less<>> counts_;
  std::string last_tag_;
  TagCounts* last_ = nullptr;
  uint64_t other_ = 0;
  int64_t first_data_realtime_ns_ = 0;
};

// Receives the datagrams waiting on the socket, at most kMaxBatches batches so that the caller
// still sees its stop signal under a steady stream; returns how many there were.
int ReceiveWaiting(int fd, std::vector<char>& buffers, Counter& counter) {
  std::array<iovec, kBatch> vectors{};
  std::array<mmsghdr, kBatch> messages{};
  for (int i = 0; i < kBatch; ++i) {
    vectors[i] = {buffers.data() + static_cast<size_t>(i) * kSlotBytes, kSlotBytes};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int total = 0;
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    const int got = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        Fail("recvmmsg");
      return total;
    }
    const int64_t now_ns = NowNs();
    for (int i = 0; i < got; ++i) {
      counter.Count(
          std::string_view(static_cast<const char*>(vectors[i].iov_base), messages[i].msg_len),
          now_ns);
    }
    total += got;
  }
  return total;
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const UniqueFd stop = OpenStopSignals();
  const UniqueFd member = OpenMember(options);
  if (!options.ready.empty()) {
    std::ofstream ready(options.ready);
    ready << getpid() << '\n';
  }

  std::vector<char> buffers(kBatch * kSlotBytes);
  Counter counter;
  const int64_t deadline = NowNs() + int64_t{options.max_seconds} * 1'000'000'000;
  std::array<pollfd, 2> waits{{{member.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}}};
  while (NowNs() < deadline) {
    if (poll(waits.data(), waits.size(), options.spin ? 0 : 100) < 0 && errno != EINTR)
      Fail("poll");
    if ((waits[1].revents & POLLIN) != 0)
      break;
    if ((waits[0].revents & POLLIN) != 0)
      ReceiveWaiting(member.fd(), buffers, counter);
  }
  // What is still queued was received in time: take it, bounded in time.
  const int64_t drain_deadline = NowNs() + kDrainLimitNs;
  while (NowNs() < drain_deadline && ReceiveWaiting(member.fd(), buffers, counter) > 0) {
  }
  counter.Write(options.out);
  return 0;
}

}  // namespace
}  // namespace velmoran

int main(int argc, char** argv) {
  return velmoran::Main(argc, argv);
}
