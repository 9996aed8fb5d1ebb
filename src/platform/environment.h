#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmoran {

// The value of the environment variable `name`, or nothing when it is not set.
std::optional<std::string> GetEnvironmentVariable(const std::string& name);

// Whether the descriptor `fd` is the stream that systemd connected to the journal:
// `journal_stream` is the value systemd gives JOURNAL_STREAM, "DEVICE:INODE" of that stream in
// decimal, and `fd` must be open on the same device and inode. False for anything else.
bool IsJournalStream(int fd, std::string_view journal_stream);

}  // namespace velmoran
