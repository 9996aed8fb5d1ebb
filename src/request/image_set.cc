#include "request/image_set.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace velmoran {

namespace {

// Searched in this order: a name of the multi-file table wins over the single-file table.
constexpr std::array<std::string_view, 3> kMultiFileNames = {"MSR.img", "wes.fsa",
                                                             "base.sfs.part01"};
constexpr std::array<std::string_view, 2> kSingleFileNames = {"base.sfs", "rootfs.sfs"};

constexpr std::string_view kPartitionImage = "MSR.img";
constexpr std::string_view kFirstSetFile = "wes.fsa";

constexpr int kSearchFolderLine = 80;

char LowerAscii(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

int32_t SaturatedIncrement(int32_t value) {
  return value == std::numeric_limits<int32_t>::max() ? value : value + 1;
}

// The number a continuation file carries: the text after the name's last '.', read from its
// second character on (wes.f05 gives 5, wes.log gives 0). `name` holds a '.'.
int32_t ContinuationNumber(std::string_view name) {
  const std::string_view extension = name.substr(name.rfind('.') + 1);
  return ReadDecimalInt32(extension.substr(std::min<size_t>(1, extension.size())));
}

// Whether `folder` holds an entry named `name`, letter case ignored. A folder that cannot be
// listed holds nothing.
bool FolderHolds(std::string_view folder, std::string_view name) {
  const auto entries = ListFolder(folder, name);
  return entries.ok() && !entries->empty();
}

bool IsOneOf(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [name](std::string_view entry) { return EqualsIgnoreCase(name, entry); });
}

// A single-file set is a folder holding base.sfs or rootfs.sfs. Like the existence test it
// stands for, any entry of that name counts.
bool IsSingleFileSet(const std::vector<FolderEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const FolderEntry& entry) {
    return IsOneOf(entry.name, kSingleFileNames);
  });
}

}  // namespace

FileInfo ParseRequestPath(std::string_view path, std::string_view image_root) {
  FileInfo info;
  const size_t last_slash = path.rfind('/');
  info.FileName = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  if (std::count(path.begin(), path.end(), '/') == 2) {
    const size_t first_slash = path.find('/');
    info.SetName = path.substr(first_slash + 1, last_slash - first_slash - 1);
    info.FileIndex = FileIndexOf(path);
    // Built whole: a path cut to a buffer size would name another folder.
    info.FolderPath.reserve(image_root.size() + 1 + last_slash);
    info.FolderPath.append(image_root).append(1, '\\').append(path.substr(0, last_slash));
  } else {
    info.FileIndex = kNoFileIndex;
  }
  if (StartsWithIgnoreCase(path, "firmware"))
    info.ImageType = kImageFirmware;
  else if (StartsWithIgnoreCase(path, "snapshot"))
    info.ImageType = kImageSnapshot;
  else
    info.ImageType = kImageOther;
  return info;
}

bool FileNameFits(const FileInfo& info) {
  return info.FileName.size() <= kMaxFileName;
}

int32_t FileIndexOf(std::string_view text) {
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos)
    return -1;
  const std::string_view extension = text.substr(dot + 1);
  if (EqualsIgnoreCase(extension, "sfs") || EqualsIgnoreCase(extension, "img"))
    return 0;
  if (EqualsIgnoreCase(extension, "fsa"))
    return 1;
  return SaturatedIncrement(ContinuationNumber(text));
}

int32_t ClassifyImageFile(std::string_view file_name, std::string_view folder_path) {
  if (IsOneOf(file_name, kMultiFileNames)) {
    // Where the set has a partition image, the set starts with it and wes.fsa follows.
    if (EqualsIgnoreCase(file_name, kFirstSetFile) && FolderHolds(folder_path, kPartitionImage))
      return kSetKindNone;
    return kSetKindMulti;
  }
  if (IsOneOf(file_name, kSingleFileNames))
    return kSetKindSingle;
  return kSetKindNone;
}

// Both folder functions list the folder once and answer the single-file test from that
// listing, since names on disk are compared without letter case. The listing closes the folder
// itself, so there is no failed close to log.

int32_t getLastFileIndex(std::string_view folder, Logger& logger) {
  const std::wstring pattern = Utf8ToWide(folder) + L"\\*";
  logger.WriteLogWide("getLastFileIndex", kSearchFolderLine, pattern, L"Search folder");
  const auto entries = ListFolder(folder, "*");
  if (!entries.ok())
    return -1;
  if (IsSingleFileSet(entries.value()))
    return 0;
  int32_t highest = -1;
  for (const FolderEntry& entry : entries.value()) {
    if (entry.is_folder)
      continue;
    if (StartsWithIgnoreCase(entry.name, "wes.") && !StartsWithIgnoreCase(entry.name, "wes.fsa"))
      highest = std::max(highest, ContinuationNumber(entry.name));
  }
  return SaturatedIncrement(highest);
}

int32_t getFileCount(std::string_view folder) {
  const auto entries = ListFolder(folder, "*");
  if (!entries.ok())
    return -1;
  if (IsSingleFileSet(entries.value()))
    return 1;
  return static_cast<int32_t>(
      std::count_if(entries->begin(), entries->end(), [](const FolderEntry& entry) {
        return !entry.is_folder && (StartsWithIgnoreCase(entry.name, "wes.f") ||
                                    StartsWithIgnoreCase(entry.name, kPartitionImage));
      }));
}

}  // namespace velmoran
