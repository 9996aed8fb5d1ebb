#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace velmoran {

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
  const int fd = open(NativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return {0, Status::Error(errno)};
  AppendResult result;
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
  if (close(fd) != 0 && result.status.ok())
    result.status = Status::Error(errno);
  return result;
}

Result<ReadableFile> ReadableFile::Open(std::string_view path) {
  const int fd = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Status::Error(errno);
  return ReadableFile(UniqueFd(fd));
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

Result<std::string> ResolvePath(std::string_view path) {
  char resolved[PATH_MAX];
  if (realpath(NativePath(path).c_str(), resolved) == nullptr)
    return Status::Error(errno);
  return std::string(resolved);
}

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
  if (fstatat(dir_fd, entry.d_name, &info, 0) != 0)
    return false;
  return S_ISDIR(info.st_mode);
}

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
    if (fnmatch(glob.c_str(), entry->d_name, FNM_CASEFOLD) != 0)
      continue;
    entries.push_back({std::string(name), IsFolder(dirfd(dir.get()), *entry)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace velmoran
