/*
 * Looks up environment variables and checks a descriptor against a device and inode pair given as
 * text.
 */
#include "platform/environment.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace velmoran {

namespace {

// A decimal number that fills all of `text`.
std::optional<uintmax_t> WholeNumber(std::string_view text) {
  uintmax_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "12x" fails the end test; a
  // number too large for the type comes back as an error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

bool IsJournalStream(int fd, std::string_view journal_stream) {
  const size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos)
    return false;
  const std::optional<uintmax_t> device = WholeNumber(journal_stream.substr(0, colon));
  // "8:12345" gives device 8 and inode 12345. A second colon would fall into this part and make it
  // no number.
  const std::optional<uintmax_t> inode = WholeNumber(journal_stream.substr(colon + 1));
  struct stat info {};
  if (!device || !inode || fstat(fd, &info) != 0)
    return false;
  return static_cast<uintmax_t>(info.st_dev) == *device &&
         static_cast<uintmax_t>(info.st_ino) == *inode;
}

}  // namespace velmoran
