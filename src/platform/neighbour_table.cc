/*
 * Finds the hardware address the system holds for an IPv4 address, by asking the kernel or by
 * reading a text table. The kernel path lists the devices with an IPv4 address, asks each in turn
 * and returns the first resolved entry, keeping the first unresolved one as second best. When a
 * request is refused, or the hardware type is not a known one, it drops what it has and reads the
 * file, whose rows are parsed and searched with the same preference. Neither table keeps rows
 * between calls, so each lookup sees the current state.
 */
#include "platform/neighbour_table.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/socket.h"

namespace velmoran {

namespace {

// The flag of a resolved entry, in /proc/net/arp and in SIOCGARP answers.
constexpr uint32_t kCompleteFlag = ATF_COM;
constexpr size_t kMacBytes = 6;

// The parts are views into `text`, which must outlive them. Empty parts are kept: "a::b" gives
// "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      return parts;
    start = end + 1;
  }
}

// Unlike Split, a run of blanks counts as one separator, so columns padded to a width give no
// empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < line.size()) {
    start = line.find_first_not_of(" \t\r", start);
    if (start == std::string_view::npos)
      break;
    const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end;
  }
  return fields;
}

// The whole text has to be the number: from_chars stops at the first character it cannot use, so
// "1g" in base 16 parses as 1 but leaves `ptr` short of the end and gives nothing. A value too
// large for T is refused through `error`.
template <typename T>
std::optional<T> Number(std::string_view digits, int base) {
  T value{};
  const char* end = digits.data() + digits.size();
  const auto [ptr, error] = std::from_chars(digits.data(), end, value, base);
  if (digits.empty() || error != std::errc() || ptr != end)
    return std::nullopt;
  return value;
}

// "0x" followed by hexadecimal digits.
std::optional<uint32_t> ParseFlags(std::string_view text) {
  // from_chars does not accept the prefix in base 16, so it is checked and cut off here.
  if (!text.starts_with("0x"))
    return std::nullopt;
  return Number<uint32_t>(text.substr(2), 16);
}

// Colon-separated bytes of two hexadecimal digits each, at least six of them.
std::optional<std::vector<uint8_t>> ParseHardwareAddress(std::string_view text) {
  std::vector<uint8_t> bytes;
  for (std::string_view part : Split(text, ':')) {
    // The length is checked apart because from_chars would also take a single digit. It also
    // refuses the empty part that a doubled or trailing colon leaves.
    const std::optional<uint8_t> value =
        part.size() == 2 ? Number<uint8_t>(part, 16) : std::nullopt;
    if (!value.has_value())
      return std::nullopt;
    bytes.push_back(*value);
  }
  if (bytes.size() < kMacBytes)
    return std::nullopt;
  return bytes;
}

class FileNeighbourTable final : public NeighbourTable {
 public:
  explicit FileNeighbourTable(std::string path) : path_(std::move(path)) {}

  std::optional<NeighbourRow> Find(uint32_t address) const override {
    std::ifstream file(path_);
    if (!file)
      return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return FindRow(ParseNeighbourTable(text.str()), address);
  }

 private:
  const std::string path_;
};

// The names of the devices that hold an IPv4 address, each once (an alias label "eth0:1"
// counts as its device "eth0"); nothing when the kernel refuses to list them.
std::optional<std::vector<std::string>> Ipv4DeviceNames(int socket_fd) {
  ifconf list{};
  // With no buffer given, the kernel only reports in `ifc_len` how many bytes the list needs.
  if (ioctl(socket_fd, SIOCGIFCONF, &list) != 0)
    return std::nullopt;
  if (list.ifc_len <= 0)
    return std::vector<std::string>();
  // Room for a few interfaces that may come up between the two requests.
  std::vector<ifreq> entries(static_cast<size_t>(list.ifc_len) / sizeof(ifreq) + 4);
  // `ifc_len` is the buffer's size going in and the bytes filled coming out. With entries of 40
  // bytes, a first answer of 80 gives room for 2 + 4 = 6 entries, so 240 is passed.
  list.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
  list.ifc_req = entries.data();
  if (ioctl(socket_fd, SIOCGIFCONF, &list) != 0)
    return std::nullopt;
  std::vector<std::string> names;
  for (size_t i = 0; i < static_cast<size_t>(list.ifc_len) / sizeof(ifreq); ++i) {
    std::string_view name(entries[i].ifr_name, strnlen(entries[i].ifr_name, IFNAMSIZ));
    name = name.substr(0, name.find(':'));
    // A device is listed once for each of its addresses; without this test it would be asked for
    // the same entry repeatedly.
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.emplace_back(name);
  }
  return names;
}

// Hardware types whose addresses are six bytes long.
bool HasSixByteAddresses(sa_family_t hardware_type) {
  return hardware_type == ARPHRD_ETHER || hardware_type == ARPHRD_IEEE802 ||
         hardware_type == ARPHRD_IEEE80211;
}

// The socket is only a handle for the ioctl requests. Find works on locals besides it and the
// fallback's constant path, so concurrent calls need no lock.
class KernelNeighbourTable final : public NeighbourTable {
 public:
  explicit KernelNeighbourTable(std::string fallback_path)
      : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        fallback_(std::move(fallback_path)) {}

  std::optional<NeighbourRow> Find(uint32_t address) const override {
    const std::optional<std::vector<std::string>> devices =
        socket_.valid() ? Ipv4DeviceNames(socket_.fd()) : std::nullopt;
    // A failed listing leads to the file, while an empty list does not: the loop then has nothing
    // to ask and the result is none.
    if (!devices.has_value())
      return fallback_.Find(address);
    std::optional<NeighbourRow> found;
    for (const std::string& device : *devices) {
      arpreq request{};
      sockaddr_in protocol_address{};
      protocol_address.sin_family = AF_INET;
      protocol_address.sin_addr.s_addr = htonl(address);
      std::memcpy(&request.arp_pa, &protocol_address, sizeof(protocol_address));
      // `copy` writes no terminator; the zeroed request and the byte held back keep the name
      // terminated.
      device.copy(request.arp_dev, sizeof(request.arp_dev) - 1);
      if (ioctl(socket_.fd(), SIOCGARP, &request) != 0) {
        // No entry on this device, or the device went away meanwhile.
        if (errno == ENXIO || errno == ENODEV)
          continue;
        return fallback_.Find(address);
      }
      // The answer carries no address length, so only the hardware type tells that the first six
      // bytes of `sa_data` are the whole address.
      if (!HasSixByteAddresses(request.arp_ha.sa_family))
        return fallback_.Find(address);
      NeighbourRow row{
          .address = address,
          .hardware_address = {request.arp_ha.sa_data, request.arp_ha.sa_data + kMacBytes}};
      row.valid = (static_cast<uint32_t>(request.arp_flags) & kCompleteFlag) != 0 &&
                  std::any_of(row.hardware_address.begin(), row.hardware_address.end(),
                              [](uint8_t byte) { return byte != 0; });
      if (row.valid)
        return row;
      // An unresolved entry does not end the search, since a later device may hold a resolved one
      // for the same address.
      if (!found.has_value())
        found = std::move(row);
    }
    return found;
  }

 private:
  const Socket socket_;
  const FileNeighbourTable fallback_;
};

}  // namespace

std::vector<NeighbourRow> ParseNeighbourTable(std::string_view text) {
  std::vector<NeighbourRow> rows;
  for (std::string_view line : Split(text, '\n')) {
    const std::vector<std::string_view> fields = Fields(line);
    // The header line passes this count but fails below: its third field is "HW", which ParseFlags
    // refuses for lack of "0x".
    if (fields.size() < 4)
      continue;
    const std::optional<uint32_t> address = ParseDottedQuad(fields[0]);
    const std::optional<uint32_t> flags = ParseFlags(fields[2]);
    std::optional<std::vector<uint8_t>> hardware = ParseHardwareAddress(fields[3]);
    if (!address.has_value() || !flags.has_value() || !hardware.has_value())
      continue;
    const bool all_zero =
        std::all_of(hardware->begin(), hardware->end(), [](uint8_t byte) { return byte == 0; });
    // Only the complete bit counts, whatever other flags are set: 0x6 & 0x2 is nonzero, 0x4 & 0x2
    // is not.
    rows.push_back({.address = *address,
                    .valid = (*flags & kCompleteFlag) != 0 && !all_zero,
                    .hardware_address = std::move(*hardware)});
  }
  return rows;
}

std::optional<NeighbourRow> FindRow(std::span<const NeighbourRow> rows, uint32_t address) {
  const NeighbourRow* first = nullptr;
  for (const NeighbourRow& row : rows) {
    if (row.address != address)
      continue;
    if (row.valid)
      return row;
    if (first == nullptr)
      first = &row;
  }
  if (first == nullptr)
    return std::nullopt;
  return *first;
}

std::unique_ptr<NeighbourTable> MakeNeighbourTable(std::string fallback_path) {
  return std::make_unique<KernelNeighbourTable>(std::move(fallback_path));
}

std::unique_ptr<NeighbourTable> MakeFileNeighbourTable(std::string path) {
  return std::make_unique<FileNeighbourTable>(std::move(path));
}

std::string LookupMacAddress(const NeighbourTable& table, uint32_t address) {
  const std::optional<NeighbourRow> row = table.Find(address);
  // The size test guards the six indexed reads below, as another NeighbourTable could return a
  // shorter address.
  if (!row.has_value() || !row->valid || row->hardware_address.size() < kMacBytes)
    return {};
  const std::vector<uint8_t>& mac = row->hardware_address;
  // Six pairs of digits, five dashes and the terminator take 18 bytes.
  char text[20];
  std::snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

}  // namespace velmoran
