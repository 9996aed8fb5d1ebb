/*
 * Checks how a network interface is found, by name, address or route, and how the chosen one is
 * put on UDP sockets. The lookups run against the machine's own loopback interface.
 * InterfaceUdpSender wraps another sender: Choose sets the interface, and each later Open applies
 * it to the new socket. One test wraps a recording sender to see what was set, the other the
 * system's sender to see a failure.
 */
#include "platform/multicast_interface.h"

#include <gtest/gtest.h>

#include "platform/fake_clock.h"
#include "platform/recording_udp_sender.h"

namespace velmoran {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(FindNetworkInterface, FindsAnInterfaceByNameOrByItsAddress) {
  const std::optional<NetworkInterface> by_name = FindNetworkInterface("lo");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->name, "lo");
  EXPECT_GT(by_name->index, 0);
  EXPECT_EQ(by_name->address, kLoopback);

  const std::optional<NetworkInterface> by_address = FindNetworkInterface("127.0.0.1");
  ASSERT_TRUE(by_address.has_value());
  EXPECT_EQ(by_address->name, "lo");
  EXPECT_EQ(by_address->index, by_name->index);

  for (const char* missing : {"", "nosuch0", "192.0.2.1", "127.0.0.2", "lo0", "LO"}) {
    EXPECT_FALSE(FindNetworkInterface(missing).has_value()) << missing;
  }
}

TEST(RoutedInterface, NamesTheInterfaceTheRouteLeadsThrough) {
  const Result<NetworkInterface> routed = RoutedInterface(kLoopback);
  ASSERT_TRUE(routed.ok()) << routed.error();
  EXPECT_EQ(routed.value().name, "lo");
  EXPECT_EQ(routed.value().address, kLoopback);
}

TEST(InterfaceMtu, ReadsTheInterfacesMtuAndFailsForAnInterfaceThereIsNot) {
  const Result<int> loopback = InterfaceMtu("lo");
  ASSERT_TRUE(loopback.ok()) << loopback.error();
  // The usual MTU of Linux's loopback interface; a machine set up otherwise fails here.
  EXPECT_EQ(loopback.value(), 65536);
  // The last name does not fit the kernel's name buffer and must give the same error as an unknown
  // one.
  for (const char* missing : {"", "nosuch0", "a-name-longer-than-ifnamsiz"}) {
    const Result<int> none = InterfaceMtu(missing);
    ASSERT_FALSE(none.ok()) << missing;
    EXPECT_EQ(none.error(), ENODEV) << missing;
  }
}

TEST(InterfaceUdpSender, SetsTheChosenInterfaceOnEverySocketOpenedAfterTheChoice) {
  FakeClock clock;
  RecordingUdpSender recording(clock);
  InterfaceUdpSender sender(recording);
  Result<std::unique_ptr<UdpSocket>> before = sender.Open();
  ASSERT_TRUE(before.ok());
  sender.Choose({"eth1", 3, 0x0AE80001});
  Result<std::unique_ptr<UdpSocket>> after = sender.Open();
  ASSERT_TRUE(after.ok());

  ASSERT_EQ(recording.sockets().size(), 2U);
  // The socket opened before the choice keeps index 0, as Choose does not reach back to it.
  EXPECT_EQ(recording.sockets()[0].interface_index, 0) << "the system's routing chooses";
  EXPECT_EQ(recording.sockets()[1].interface_index, 3);
  EXPECT_EQ(recording.sockets()[1].interface_address, 0x0AE80001U);
}

TEST(InterfaceUdpSender, HandsOutNoSocketTheInterfaceCannotBeSetOn) {
  const std::unique_ptr<UdpSender> system = MakeUdpSender();
  InterfaceUdpSender sender(*system);
  const std::optional<NetworkInterface> loopback = FindNetworkInterface("lo");
  ASSERT_TRUE(loopback.has_value());
  sender.Choose(*loopback);
  EXPECT_TRUE(sender.Open().ok());

  // An interface gone since it was chosen: no such index, no such address here.
  sender.Choose({"gone0", 1 << 30, 0x0AE80001});
  EXPECT_FALSE(sender.Open().ok());
}

}  // namespace
}  // namespace velmoran
