#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace velmoran {

// `logs\a/b` becomes `logs/a/b`. Every backslash is replaced, so a file whose name contains one
// cannot be reached by these functions.
std::string NativePath(std::string_view path) {
  std::string native(path);
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

Status CheckExists(std::string_view path) {
  struct stat info {};
  if (stat(NativePath(path).c_str(), &info) != 0)
    return Status::Error(errno);
  return Status::Ok();
}

AppendResult AppendToFile(std::string_view path, std::string_view data) {
  // O_APPEND places each write at the file's current end, even when another process has made it
  // longer in between.
  const int fd = open(NativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return {0, Status::Error(errno)};
  AppendResult result;
  // One write may take only part of the data. If 6 of 10 bytes are taken and the next write finds
  // the disk full, the result is 6 with ENOSPC.
  while (result.written < data.size()) {
    const ssize_t written = write(fd, data.data() + result.written, data.size() - result.written);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      result.status = Status::Error(errno);
      break;
    }
    result.written += static_cast<size_t>(written);
  }
  // close can report a late write error; it is passed on only when no earlier error would be
  // hidden by it. `written` keeps its count in that case.
  if (close(fd) != 0 && result.status.ok())
    result.status = Status::Error(errno);
  return result;
}

namespace {

// An empty name means a plain file. Callers also return empty when the stat fails, so empty alone
// does not prove that a file is there.
std::string_view KindName(mode_t mode) {
  if (S_ISREG(mode))
    return {};
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISDIR(mode))
    return "a folder";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a plain file";
}

int64_t Nanoseconds(const timespec& time) {
  return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::string_view NonRegularKind(std::string_view path) {
  struct stat info {};
  if (stat(NativePath(path).c_str(), &info) != 0)
    return {};
  return KindName(info.st_mode);
}

Result<ReadableFile> ReadableFile::Open(std::string_view path) {
  const int fd = open(NativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return Status::Error(errno);
  return ReadableFile(UniqueFd(fd));
}

Result<FileStamp> ReadableFile::Stamp() const {
  struct stat info {};
  if (fstat(fd_.fd(), &info) != 0)
    return Status::Error(errno);
  return FileStamp{.size = int64_t{info.st_size}, .modified_ns = Nanoseconds(info.st_mtim)};
}

std::string_view ReadableFile::NonRegularKind() const {
  struct stat info {};
  if (fstat(fd_.fd(), &info) != 0)
    return {};
  return KindName(info.st_mode);
}

// Reads the link that the kernel keeps for the descriptor under /proc. The text is not terminated,
// so the string is built from the returned length.
Result<std::string> ReadableFile::RealPath() const {
  const std::string link = "/proc/self/fd/" + std::to_string(fd_.fd());
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof(target));
  if (length < 0)
    return Status::Error(errno);
  if (static_cast<size_t>(length) >= sizeof(target))
    return Status::Error(ENAMETOOLONG);
  return std::string(target, static_cast<size_t>(length));
}

// Reads chunks of 64 KiB, using the size gathered so far as the next offset. A file of 100 KiB
// takes two reads, of 65,536 and 36,864 bytes.
Result<std::string> ReadableFile::ReadAll(size_t max_size) const {
  std::string content;
  std::array<char, 64 * 1024> chunk{};
  while (true) {
    const Result<size_t> got = ReadAt(static_cast<int64_t>(content.size()), chunk);
    if (!got.ok())
      return Status::Error(got.error());
    // Tested before the append, so the content never grows past the limit; a file of exactly
    // `max_size` bytes still passes.
    if (content.size() + got.value() > max_size)
      return Status::Error(EFBIG);
    content.append(chunk.data(), got.value());
    // ReadAt fills the buffer unless the file ends, so a short count marks the end. A file that
    // ends on a chunk boundary needs one more read, which returns 0.
    if (got.value() < chunk.size())
      return content;
  }
}

Result<int64_t> ReadableFile::Size() const {
  struct stat info {};
  if (fstat(fd_.fd(), &info) != 0)
    return Status::Error(errno);
  return int64_t{info.st_size};
}

bool ReadableFile::IsRegularFile() const {
  struct stat info {};
  return fstat(fd_.fd(), &info) == 0 && S_ISREG(info.st_mode);
}

// realpath needs every part of the path to exist, so a missing file gives ENOENT and not a
// cleaned-up path.
Result<std::string> ResolvePath(std::string_view path) {
  char resolved[PATH_MAX];
  if (realpath(NativePath(path).c_str(), resolved) == nullptr)
    return Status::Error(errno);
  return std::string(resolved);
}

// Repeats pread until the buffer is full or the file ends, which lets callers take a short count
// as the end. An offset at or past the end gives 0 and no error. pread leaves the descriptor's own
// position alone.
Result<size_t> ReadableFile::ReadAt(int64_t offset, std::span<char> buffer) const {
  size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t got = pread(fd_.fd(), buffer.data() + total, buffer.size() - total,
                              static_cast<off_t>(offset) + static_cast<off_t>(total));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return Status::Error(errno);
    }
    if (got == 0)
      break;
    total += static_cast<size_t>(got);
  }
  return total;
}

namespace {

// `pattern` as an fnmatch pattern in which only '*' and '?' are wildcards: '[', ']' and a
// backslash stand for themselves, as in the folder searches the service was written for.
std::string WildcardGlob(std::string_view pattern) {
  std::string glob;
  for (const char ch : pattern) {
    if (ch == '[' || ch == ']' || ch == '\\')
      glob += '\\';
    glob += ch;
  }
  return glob;
}

// Whether `entry` of the open folder `dir_fd` is a folder. The entry's type is used where the
// file system reports it; a link, or a file system that leaves the type unknown, is asked with
// stat, which follows links. An entry that cannot be examined counts as a file.
bool IsFolder(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK)
    return entry.d_type == DT_DIR;
  struct stat info {};
  // Looks the name up relative to the open folder, so no full path is needed. A link whose target
  // is missing fails here and is listed as a file.
  if (fstatat(dir_fd, entry.d_name, &info, 0) != 0)
    return false;
  return S_ISDIR(info.st_mode);
}

// Lets unique_ptr close the folder on each way out of ListFolder.
struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

Result<std::vector<FolderEntry>> ListFolder(std::string_view folder, std::string_view pattern) {
  const std::unique_ptr<DIR, CloseDir> dir(opendir(NativePath(folder).c_str()));
  if (dir == nullptr)
    return Status::Error(errno);
  const std::string glob = WildcardGlob(pattern);
  std::vector<FolderEntry> entries;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    // Without FNM_PERIOD, a leading '*' or '?' also matches names that begin with a dot.
    if (fnmatch(glob.c_str(), entry->d_name, FNM_CASEFOLD) != 0)
      continue;
    // The name is copied because the next readdir may overwrite the entry.
    entries.push_back({std::string(name), IsFolder(dirfd(dir.get()), *entry)});
  }
  // readdir gives no fixed order. Names are compared byte by byte, so "B" comes before "a"
  // although matching ignores case.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace velmoran
