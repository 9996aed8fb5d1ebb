#include "platform/neighbour_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/temp_dir.h"

namespace velmoran {

void PrintTo(const NeighbourRow& row, std::ostream* out) {
  *out << '{' << DottedQuad(row.address) << (row.valid ? ", valid," : ", invalid,");
  for (uint8_t byte : row.hardware_address)
    *out << ' ' << static_cast<int>(byte);
  *out << '}';
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmoran::testing::TempDir;

const std::vector<uint8_t> kMac = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

// A /proc/net/arp text: a complete row, a permanent one, two incomplete ones (one keeping an old
// address), an all-zero address marked complete, then lines of the wrong form.
const std::string kArpText =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.7.20     0x1         0x2         0a:1b:2c:3d:4e:5f     *        eth0\n"
    "192.168.7.21     0x1         0x6         00:16:3e:00:00:01     *        eth0\n"
    "192.168.7.22     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "192.168.7.28     0x1         0x0         0a:1b:2c:3d:4e:60     *        eth0\n"
    "192.168.7.23     0x1         0x2         00:00:00:00:00:00     *        eth0\n"
    "garbage\n"
    "192.168.7.300    0x1         0x2         0a:1b:2c:3d:4e:5f     *        eth0\n"
    "192.168.7.24     0x1         2           0a:1b:2c:3d:4e:5f     *        eth0\n"
    "192.168.7.25     0x1         0x2         0a:1b:2c:3d:4e        *        eth0\n"
    "192.168.7.26     0x1         0x2         0a:1b:2c:3d:4e:5g     *        eth0\n"
    "192.168.7.27     0x1         0x2\n";

TEST(ParseNeighbourTable, KeepsWellFormedRowsAndMarksUnresolvedOnesInvalid) {
  EXPECT_THAT(ParseNeighbourTable(kArpText),
              ElementsAre(NeighbourRow{0xC0A80714, true, kMac},
                          NeighbourRow{0xC0A80715, true, {0x00, 0x16, 0x3e, 0x00, 0x00, 0x01}},
                          NeighbourRow{0xC0A80716, false, std::vector<uint8_t>(6, 0)},
                          NeighbourRow{0xC0A8071C, false, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x60}},
                          NeighbourRow{0xC0A80717, false, std::vector<uint8_t>(6, 0)}));
  EXPECT_THAT(ParseNeighbourTable(""), IsEmpty());
}

TEST(FileNeighbourTable, ReadsItsFileAtEveryFindAndHasNoRowWhenItCannotBeRead) {
  TempDir dir;
  const std::string path = (dir.path() / "arp").string();
  const std::unique_ptr<NeighbourTable> table = MakeFileNeighbourTable(path);
  EXPECT_EQ(table->Find(0xC0A80714), std::nullopt);
  dir.WriteFile("arp", kArpText);
  EXPECT_EQ(table->Find(0xC0A80714), (NeighbourRow{0xC0A80714, true, kMac}));
  EXPECT_EQ(table->Find(0xC0A80716), (NeighbourRow{0xC0A80716, false, std::vector<uint8_t>(6, 0)}));
  EXPECT_EQ(table->Find(0xC0A80719), std::nullopt);  // its line is malformed
  EXPECT_EQ(LookupMacAddress(*table, 0xC0A80714), "0A-1B-2C-3D-4E-5F");
}

class RowsTable final : public NeighbourTable {
 public:
  explicit RowsTable(std::vector<NeighbourRow> rows) : rows_(std::move(rows)) {}
  std::optional<NeighbourRow> Find(uint32_t address) const override {
    return FindRow(rows_, address);
  }

 private:
  std::vector<NeighbourRow> rows_;
};

TEST(LookupMacAddress, GivesTheFirstValidRowOfTheAddressInUpperCase) {
  const RowsTable table({
      {0x0A000001, false, {1, 2, 3, 4, 5, 6}},
      {0x0A000002, true, {1, 2, 3, 4, 5}},
      {0x0A000001, true, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x0c, 0x99}},
      {0x0A000001, true, kMac},
      {0x0A000003, true, kMac},
      {0x0A000005, false, kMac},
  });
  struct Case {
    uint32_t address;
    const char* mac_text;
  };
  for (const Case& c : {
           Case{0x0A000001, "DE-AD-BE-EF-00-0C"},  // past the invalid row; first six bytes
           Case{0x0A000003, "0A-1B-2C-3D-4E-5F"}, Case{0x0A000002, ""},  // too short an address
           Case{0x0A000004, ""},                                         // no row
           Case{0x0A000005, ""},                                         // only an invalid row
       }) {
    EXPECT_EQ(LookupMacAddress(table, c.address), c.mac_text) << DottedQuad(c.address);
  }
  EXPECT_EQ(LookupMacAddress(RowsTable({}), 0x0A000001), "");
}

// Runs `body` on a thread of its own in a new network namespace, which ends with the thread
// (and with it every interface made there). False when the namespace cannot be made.
bool InOwnNetworkNamespace(const std::function<void()>& body) {
  bool made = false;
  std::thread thread([&] {
    if (unshare(CLONE_NEWNET) != 0)
      return;
    made = true;
    body();
  });
  thread.join();
  return made;
}

// A veth pair with an address on one end and two neighbours there: a permanent one and one
// without a hardware address; an alias label on the same device. Commands started from the
// namespace's thread run in that namespace.
constexpr char kTestbed[] =
    "ip link add vnt0 type veth peer name vnt1 && ip link set vnt0 up && ip link set vnt1 up && "
    "ip addr add 10.250.0.1/24 dev vnt0 && ip addr add 10.250.1.1/24 dev vnt0 label vnt0:1 && "
    "ip neigh add 10.250.0.2 lladdr 02:00:5e:10:20:2a dev vnt0 nud permanent && "
    "ip neigh add 10.250.1.7 lladdr 02:00:5e:10:20:2b dev vnt0 nud stale";

TEST(KernelNeighbourTable, FindsTheOneAddressAsTheProcTableShowsIt) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a network namespace";
  bool testbed_made = false;
  const bool namespace_made = InOwnNetworkNamespace([&] {
    testbed_made = std::system(kTestbed) == 0;
    if (!testbed_made)
      return;
    // Its socket, and so its answers, belong to the namespace it is made in.
    const std::unique_ptr<NeighbourTable> table = MakeNeighbourTable("/nonexistent");
    // /proc/net follows the process's first thread; this thread's namespace is its own.
    const std::unique_ptr<NeighbourTable> proc =
        MakeFileNeighbourTable("/proc/thread-self/net/arp");
    const std::vector<uint8_t> permanent = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x2a};
    EXPECT_EQ(table->Find(0x0AFA0002), (NeighbourRow{0x0AFA0002, true, permanent}));
    EXPECT_EQ(LookupMacAddress(*table, 0x0AFA0002), "02-00-5E-10-20-2A");
    EXPECT_EQ(LookupMacAddress(*table, 0x0AFA0107), "02-00-5E-10-20-2B");
    for (uint32_t address : {0x0AFA0002U, 0x0AFA0107U, 0x0AFA0003U, 0x7F000001U})
      EXPECT_EQ(table->Find(address), proc->Find(address)) << DottedQuad(address);
    EXPECT_EQ(table->Find(0x0AFA0003), std::nullopt);
  });
  if (!namespace_made || !testbed_made)
    GTEST_SKIP() << "no network namespace with a veth pair could be made here";
}

}  // namespace
}  // namespace velmoran
