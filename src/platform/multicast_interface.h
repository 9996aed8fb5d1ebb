#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mutex.h"
#include "platform/udp_sender.h"

namespace velmoran {

// One IPv4 interface of this machine.
struct NetworkInterface {
  std::string name;
  int index = 0;
  uint32_t address = 0;  // host byte order
};

// The interface named `name_or_address` (with its first IPv4 address), or the one holding the
// IPv4 address it gives; nothing when no interface of this machine matches.
std::optional<NetworkInterface> FindNetworkInterface(std::string_view name_or_address);

// The interface the system's routing sends datagrams to `group` (host byte order) through,
// found by a route lookup that sends nothing; its name is empty when the source address the
// route gives belongs to no listed interface. Fails with the system error when no route leads
// to the group (ENETUNREACH: neither a multicast nor a default route).
Result<NetworkInterface> RoutedInterface(uint32_t group);

// The MTU of the interface named `name`, in bytes; fails with the system error when this
// machine has no such interface (ENODEV).
Result<int> InterfaceMtu(std::string_view name);

// Opens the sockets of another sender; once an interface is chosen, each is set to send its
// multicast datagrams through it. Thread-safe.
class InterfaceUdpSender final : public UdpSender {
 public:
  explicit InterfaceUdpSender(UdpSender& inner) : inner_(inner) {}

  void Choose(const NetworkInterface& chosen);
  // A socket the interface cannot be set on is not handed out: its error is returned.
  Result<std::unique_ptr<UdpSocket>> Open() override;

 private:
  UdpSender& inner_;
  mutable Mutex mutex_;
  std::optional<NetworkInterface> chosen_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
