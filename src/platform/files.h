#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmoran {

// Paths are formed with '\' in the service's texts; on this platform '\' and '/' both separate
// folders, so every path is turned into '/' form before it reaches the system.
std::string NativePath(std::string_view path);

// Ok when a file or folder exists at `path`; otherwise the system error (ENOENT, EACCES, ...).
Status CheckExists(std::string_view path);

// How far an append got: the leading bytes of the data the file took, and the error that
// stopped it (ok when it took them all and closed cleanly).
struct AppendResult {
  size_t written = 0;
  Status status;
};

// Appends `data` to the file at `path`, creating it when missing. Other processes may read and
// write the file meanwhile. On a full disk the file may take part of the data: `written` says
// how much, so that a later append can go on from there.
AppendResult AppendToFile(std::string_view path, std::string_view data);

// A file opened for reading by positioned reads. Owns its descriptor; move-only. Not
// thread-safe.
class ReadableFile {
 public:
  static Result<ReadableFile> Open(std::string_view path);

  Result<int64_t> Size() const;
  // True for a plain file (not a folder, device or pipe).
  bool IsRegularFile() const;
  // Reads up to buffer.size() bytes at `offset`; returns the count read (short at end of file).
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) const;

 private:
  explicit ReadableFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// One entry of a folder listing.
struct FolderEntry {
  std::string name;
  // True for a folder, and for a link that leads to one.
  bool is_folder = false;

  bool operator==(const FolderEntry&) const = default;
};

// The absolute path of `path` with every symbolic link, "." and ".." resolved.
Result<std::string> ResolvePath(std::string_view path);

// The entries of `folder` (without "." and "..") whose names match `pattern`, where '*' stands
// for any run of characters and '?' for one; letter case is ignored. Sorted by name.
Result<std::vector<FolderEntry>> ListFolder(std::string_view folder, std::string_view pattern);

}  // namespace velmoran
