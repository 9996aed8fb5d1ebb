#include "platform/neighbour_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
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

TEST(NeighbourTable, ReadsItsFileAtEveryCallAndIsEmptyWhenItCannotBeRead) {
  TempDir dir;
  const std::string path = (dir.path() / "arp").string();
  const std::unique_ptr<NeighbourTable> table = MakeNeighbourTable(path);
  EXPECT_THAT(table->Rows(), IsEmpty());
  dir.WriteFile("arp", kArpText);
  EXPECT_EQ(table->Rows(), ParseNeighbourTable(kArpText));
  EXPECT_EQ(LookupMacAddress(*table, "192.168.7.20"), "0A-1B-2C-3D-4E-5F");
}

class RowsTable final : public NeighbourTable {
 public:
  explicit RowsTable(std::vector<NeighbourRow> rows) : rows_(std::move(rows)) {}
  std::vector<NeighbourRow> Rows() const override { return rows_; }

 private:
  std::vector<NeighbourRow> rows_;
};

TEST(LookupMacAddress, GivesTheFirstValidMatchingRowInUpperCase) {
  const RowsTable table({
      {0x0A000001, false, {1, 2, 3, 4, 5, 6}},
      {0x0A000002, true, {1, 2, 3, 4, 5}},
      {0x0A000001, true, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x0c, 0x99}},
      {0x0A000001, true, kMac},
      {0x0A000003, true, kMac},
  });
  struct Case {
    const char* ip_text;
    const char* mac_text;
  };
  for (const Case& c : {
           Case{"10.0.0.1", "DE-AD-BE-EF-00-0C"},  // past the invalid row; first six bytes
           Case{"10.0.0.3", "0A-1B-2C-3D-4E-5F"}, Case{"10.0.0.2", ""},  // too short an address
           Case{"10.0.0.4", ""},                                         // no row
           Case{"10.0.0.01", ""},  // the text must match exactly
       }) {
    EXPECT_EQ(LookupMacAddress(table, c.ip_text), c.mac_text) << c.ip_text;
  }
  EXPECT_EQ(LookupMacAddress(RowsTable({}), "10.0.0.1"), "");
}

}  // namespace
}  // namespace velmoran
