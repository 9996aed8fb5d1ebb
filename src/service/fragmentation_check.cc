/*
 * Works out whether data datagrams fit the MTU of the interface they leave by, and words a warning
 * when IPv4 would split them. The settings-based function picks the interface and reads its MTU
 * from the system. The other two only calculate, so they can be used with any block size and MTU.
 */
#include "service/fragmentation_check.h"

#include <cstdio>

#include "platform/multicast_interface.h"
#include "platform/text.h"
#include "platform/wire_protocol.h"
#include "transfer/datagram.h"

namespace velmoran {

namespace {

constexpr int64_t kIpHeaderBytes = 20;
constexpr int64_t kUdpHeaderBytes = 8;

}  // namespace

int64_t DataDatagramBytes(int32_t data_block) {
  return int64_t{data_block} + static_cast<int64_t>(kHeaderSize) + kIpHeaderBytes + kUdpHeaderBytes;
}

std::optional<std::string> FragmentationWarning(int32_t data_block, std::string_view interface,
                                                int mtu) {
  const int64_t bytes = DataDatagramBytes(data_block);
  // An MTU too small for a fragment's header tells nothing useful.
  if (bytes <= mtu || mtu <= kIpHeaderBytes + 8)
    return std::nullopt;
  // Each fragment but the last carries a multiple of 8 bytes of the UDP datagram.
  const int64_t per_fragment = (mtu - kIpHeaderBytes) / 8 * 8;
  // Rounded up, with the datagram's own IP header taken off because every fragment gets one. For
  // 3000 bytes and an MTU of 1500, per_fragment is 1480 and (2980 + 1479) / 1480 gives 3.
  const int64_t fragments = (bytes - kIpHeaderBytes + per_fragment - 1) / per_fragment;
  const int64_t largest_block = mtu - DataDatagramBytes(0);
  char text[512];
  std::snprintf(text, sizeof(text),
                "Data_Block %d makes datagrams of %lld bytes, more than the MTU %d of %.*s: each "
                "travels as %lld fragments, and on a lossy link a client may never complete a "
                "file; keep Data_Block at %lld or below on this network.",
                data_block, static_cast<long long>(bytes), mtu, static_cast<int>(interface.size()),
                interface.data(), static_cast<long long>(fragments),
                static_cast<long long>(largest_block));
  return text;
}

std::optional<std::string> MulticastFragmentationWarning(const Settings& settings,
                                                         bool look_up_route) {
  std::string interface;
  if (!settings.MulticastInterface.empty()) {
    // A configured name that matches no interface ends in no warning; the route is not tried
    // instead, even with `look_up_route`.
    if (const std::optional<NetworkInterface> found =
            FindNetworkInterface(settings.MulticastInterface)) {
      interface = found->name;
    }
  } else if (look_up_route) {
    if (const Result<NetworkInterface> routed =
            RoutedInterface(ParseDottedQuad(kCurrentGroupText).value_or(0));
        routed.ok()) {
      interface = routed.value().name;
    }
  }
  if (interface.empty())
    return std::nullopt;
  const Result<int> mtu = InterfaceMtu(interface);
  if (!mtu.ok())
    return std::nullopt;
  return FragmentationWarning(settings.DataBlock, interface, mtu.value());
}

}  // namespace velmoran
