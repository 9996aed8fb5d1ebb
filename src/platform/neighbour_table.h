#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran {

// One row of the IPv4 neighbour (ARP) table.
struct NeighbourRow {
  uint32_t address = 0;  // host byte order
  // False for a row the system has not resolved yet, or one that holds no hardware address.
  bool valid = false;
  std::vector<uint8_t> hardware_address;

  bool operator==(const NeighbourRow&) const = default;
};

// The system's IPv4 neighbour table. Rows may be called from any thread.
class NeighbourTable {
 public:
  virtual ~NeighbourTable() = default;

  // The table's rows in the order the system lists them; none when the table cannot be read.
  virtual std::vector<NeighbourRow> Rows() const = 0;
};

inline constexpr char kProcArpPath[] = "/proc/net/arp";

// The rows of a table in the text form of /proc/net/arp: a header line, then one line per
// entry of IP address, hardware type, flags, hardware address, mask and device. A row without
// the complete flag (0x2), or whose hardware address is all zero, is invalid; a line that does
// not have that form (the header included) gives no row.
std::vector<NeighbourRow> ParseNeighbourTable(std::string_view text);

// The neighbour table read from `path` in /proc/net/arp form at every call of Rows.
std::unique_ptr<NeighbourTable> MakeNeighbourTable(std::string path = kProcArpPath);

// The hardware address of the first valid row whose address, as "%d.%d.%d.%d", is `ip_text`,
// as "%02X-%02X-%02X-%02X-%02X-%02X" of its first six bytes; empty when no valid row of six
// or more bytes has that address.
std::string LookupMacAddress(const NeighbourTable& table, std::string_view ip_text);

}  // namespace velmoran
