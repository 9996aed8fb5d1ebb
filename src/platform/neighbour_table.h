#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// The system's IPv4 neighbour table. Find may be called from any thread.
class NeighbourTable {
 public:
  virtual ~NeighbourTable() = default;

  // The row of `address` (host byte order): a valid one when the table holds one, else an
  // invalid one; none when the table has no row of it or cannot be read.
  virtual std::optional<NeighbourRow> Find(uint32_t address) const = 0;
};

inline constexpr char kProcArpPath[] = "/proc/net/arp";

// The rows of a table in the text form of /proc/net/arp: a header line, then one line per
// entry of IP address, hardware type, flags, hardware address, mask and device. A row without
// the complete flag (0x2), or whose hardware address is all zero, is invalid; a line that does
// not have that form (the header included) gives no row.
std::vector<NeighbourRow> ParseNeighbourTable(std::string_view text);

// The first valid row of `address` among `rows`, else its first row; none when no row has it.
std::optional<NeighbourRow> FindRow(std::span<const NeighbourRow> rows, uint32_t address);

// The kernel's neighbour table, asked for the one address at every Find (SIOCGARP on each
// IPv4 interface), so that a lookup costs the same however many entries the table holds.
// Where the kernel refuses that request, or the interface's hardware type does not tell the
// address length, Find reads `fallback_path` in /proc/net/arp form instead.
std::unique_ptr<NeighbourTable> MakeNeighbourTable(std::string fallback_path = kProcArpPath);

// The table read from `path` in /proc/net/arp form at every Find.
std::unique_ptr<NeighbourTable> MakeFileNeighbourTable(std::string path);

// The hardware address of the valid row of `address` (host byte order), as
// "%02X-%02X-%02X-%02X-%02X-%02X" of its first six bytes; empty when the table has no valid
// row of six or more bytes for it.
std::string LookupMacAddress(const NeighbourTable& table, uint32_t address);

}  // namespace velmoran
