// The limit of a testbed: sends N multicast datagrams of one size as fast as it can, one sendto
// each, and says how many went out in how long. Each datagram carries a data header with the
// file tag given, so that multicast_counter at the receivers counts what arrived, and when.
//
// Usage: send_loop --group A --interface A --port N --size BYTES --count N --tag HEX32
//                  --max-seconds S
//
// Output line (space separated):
//   sent <datagrams> failed <sends that failed> seconds <wall-clock s> cpu_seconds <user+system s>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "transfer/datagram.h"

namespace velmoran {
namespace {

struct Options {
  std::string group = "239.192.65.84";
  std::string interface_address;
  uint16_t port = 10081;
  size_t size = 0;
  uint64_t count = 0;
  std::string tag;
  int max_seconds = 60;
};

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "send_loop: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: send_loop --interface A --size BYTES --count N --tag HEX32 [--group A] "
               "[--port N] [--max-seconds S]\n");
  std::exit(2);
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
    } else if (name == "--size") {
      options.size = static_cast<size_t>(std::atoll(value));
    } else if (name == "--count") {
      options.count = static_cast<uint64_t>(std::atoll(value));
    } else if (name == "--tag") {
      options.tag = value;
    } else if (name == "--max-seconds") {
      options.max_seconds = std::atoi(value);
    } else {
      std::fprintf(stderr, "send_loop: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (options.interface_address.empty() || options.size <= kHeaderSize ||
      options.size > kDatagramBufferSize || options.count == 0 ||
      options.tag.size() != kFileTagBytes - 1) {
    Usage();
  }
  return options;
}

in_addr ParseAddress(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    std::fprintf(stderr, "send_loop: not an IPv4 address: %s\n", text.c_str());
    std::exit(2);
  }
  return address;
}

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    Fail("socket");
  const unsigned char ttl = 1;
  const unsigned char loop = 0;
  const in_addr interface = ParseAddress(options.interface_address);
  if (setsockopt(fd.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      setsockopt(fd.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0 ||
      setsockopt(fd.fd(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) != 0) {
    Fail("setsockopt");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.port);
  to.sin_addr = ParseAddress(options.group);

  // The same data datagram every time: the receivers count data datagrams by tag, whatever
  // their content.
  const size_t length = options.size - kHeaderSize;
  std::vector<uint8_t> datagram(options.size, 0x5a);
  WriteDataHeader(datagram, static_cast<uint32_t>(length), 0, static_cast<uint16_t>(length),
                  options.tag);

  const double limit = Seconds(CLOCK_MONOTONIC) + options.max_seconds;
  const double cpu_before = CpuSeconds();
  const double start = Seconds(CLOCK_MONOTONIC);
  uint64_t sent = 0;
  uint64_t failed = 0;
  for (uint64_t k = 0; k < options.count; ++k) {
    if (sendto(fd.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to)) == static_cast<ssize_t>(datagram.size())) {
      ++sent;
    } else {
      ++failed;
    }
    if (k % 4096 == 4095 && Seconds(CLOCK_MONOTONIC) > limit)
      break;
  }
  const double seconds = Seconds(CLOCK_MONOTONIC) - start;
  std::printf("sent %llu failed %llu seconds %.6f cpu_seconds %.6f\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(failed),
              seconds, CpuSeconds() - cpu_before);
  return 0;
}

}  // namespace
}  // namespace velmoran

int main(int argc, char** argv) {
  return velmoran::Main(argc, argv);
}
