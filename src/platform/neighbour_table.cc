#include "platform/neighbour_table.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/socket.h"

namespace velmoran {

namespace {

// ATF_COM of <net/if_arp.h>: the entry is resolved.
constexpr uint32_t kCompleteFlag = 0x2;
constexpr size_t kMacBytes = 6;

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
  if (!text.starts_with("0x"))
    return std::nullopt;
  return Number<uint32_t>(text.substr(2), 16);
}

// Colon-separated bytes of two hexadecimal digits each, at least six of them.
std::optional<std::vector<uint8_t>> ParseHardwareAddress(std::string_view text) {
  std::vector<uint8_t> bytes;
  for (std::string_view part : Split(text, ':')) {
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

class ProcNeighbourTable final : public NeighbourTable {
 public:
  explicit ProcNeighbourTable(std::string path) : path_(std::move(path)) {}

  std::vector<NeighbourRow> Rows() const override {
    std::ifstream file(path_);
    if (!file)
      return {};
    std::stringstream text;
    text << file.rdbuf();
    return ParseNeighbourTable(text.str());
  }

 private:
  const std::string path_;
};

}  // namespace

std::vector<NeighbourRow> ParseNeighbourTable(std::string_view text) {
  std::vector<NeighbourRow> rows;
  for (std::string_view line : Split(text, '\n')) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 4)
      continue;
    const std::optional<uint32_t> address = ParseDottedQuad(fields[0]);
    const std::optional<uint32_t> flags = ParseFlags(fields[2]);
    std::optional<std::vector<uint8_t>> hardware = ParseHardwareAddress(fields[3]);
    if (!address.has_value() || !flags.has_value() || !hardware.has_value())
      continue;
    const bool all_zero =
        std::all_of(hardware->begin(), hardware->end(), [](uint8_t byte) { return byte == 0; });
    rows.push_back({.address = *address,
                    .valid = (*flags & kCompleteFlag) != 0 && !all_zero,
                    .hardware_address = std::move(*hardware)});
  }
  return rows;
}

std::unique_ptr<NeighbourTable> MakeNeighbourTable(std::string path) {
  return std::make_unique<ProcNeighbourTable>(std::move(path));
}

std::string LookupMacAddress(const NeighbourTable& table, std::string_view ip_text) {
  for (const NeighbourRow& row : table.Rows()) {
    if (!row.valid || row.hardware_address.size() < kMacBytes || DottedQuad(row.address) != ip_text)
      continue;
    const std::vector<uint8_t>& mac = row.hardware_address;
    char text[20];
    std::snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
  }
  return {};
}

}  // namespace velmoran
