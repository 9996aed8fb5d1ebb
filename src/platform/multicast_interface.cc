#include "platform/multicast_interface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace velmoran {

std::optional<NetworkInterface> FindNetworkInterface(std::string_view name_or_address) {
  const std::optional<uint32_t> address = ParseDottedQuad(name_or_address);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return std::nullopt;
  std::optional<NetworkInterface> found;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        entry->ifa_name == nullptr) {
      continue;
    }
    const uint32_t own =
        ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    if (address ? own == *address : name_or_address == entry->ifa_name) {
      // Index 0 means the interface went away after the listing; `found` then stays empty and the
      // scan goes on.
      const unsigned index = if_nametoindex(entry->ifa_name);
      if (index != 0)
        found = NetworkInterface{entry->ifa_name, static_cast<int>(index), own};
    }
  }
  // The match holds its own copy of the name, so the list can be released before returning.
  freeifaddrs(list);
  return found;
}

Result<NetworkInterface> RoutedInterface(uint32_t group) {
  const UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return Status::Error(errno);
  // Connecting a UDP socket only looks the route up and fixes the source address.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(group);
  if (connect(fd.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    return Status::Error(errno);
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  if (getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&from), &length) != 0)
    return Status::Error(errno);
  const uint32_t source = ntohl(from.sin_addr.s_addr);
  return FindNetworkInterface(DottedQuad(source)).value_or(NetworkInterface{{}, 0, source});
}

Result<int> InterfaceMtu(std::string_view name) {
  ifreq request{};
  if (name.empty() || name.size() >= sizeof(request.ifr_name))
    return Status::Error(ENODEV);
  std::memcpy(request.ifr_name, name.data(), name.size());
  const UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return Status::Error(errno);
  if (ioctl(fd.fd(), SIOCGIFMTU, &request) != 0)
    return Status::Error(errno);
  return request.ifr_mtu;
}

void InterfaceUdpSender::Choose(const NetworkInterface& chosen) {
  MutexLock lock(mutex_);
  chosen_ = chosen;
}

Result<std::unique_ptr<UdpSocket>> InterfaceUdpSender::Open() {
  std::optional<NetworkInterface> chosen;
  {
    MutexLock lock(mutex_);
    chosen = chosen_;
  }
  Result<std::unique_ptr<UdpSocket>> opened = inner_.Open();
  if (!opened.ok() || !chosen)
    return opened;
  if (const Status set = opened.value()->SetMulticastInterface(chosen->index, chosen->address);
      !set.ok()) {
    return set;
  }
  return opened;
}

}  // namespace velmoran
