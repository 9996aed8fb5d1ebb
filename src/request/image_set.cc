#include "request/image_set.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "request/wire_format.h"

namespace velmoran {

namespace {

// Searched in this order: a name of the multi-file table wins over the single-file table.
constexpr std::array<std::string_view, 3> kMultiFileNames = {"MSR.img", "wes.fsa",
                                                             "base.sfs.part01"};
constexpr std::array<std::string_view, 2> kSingleFileNames = {"base.sfs", "rootfs.sfs"};

constexpr std::string_view kPartitionImage = "MSR.img";
constexpr std::string_view kFirstSetFile = "wes.fsa";
constexpr std::string_view kContinuationPrefix = "wes.f";
// The most digits a continuation number is read from; more do not fit the file index.
constexpr size_t kMaxContinuationDigits = 9;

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

// The files getFileCount counts in a multi-file set folder: every name starting with "wes.f"
// (wes.fsa and the continuation files) or "MSR.img".
bool CountedAsSetFile(const FolderEntry& entry) {
  return !entry.is_folder && (StartsWithIgnoreCase(entry.name, kContinuationPrefix) ||
                              StartsWithIgnoreCase(entry.name, kPartitionImage));
}

// The files whose number getLastFileIndex reads: names "wes.*" other than "wes.fsa*".
bool ReadForLastFileIndex(const FolderEntry& entry) {
  return !entry.is_folder && StartsWithIgnoreCase(entry.name, "wes.") &&
         !StartsWithIgnoreCase(entry.name, kFirstSetFile);
}

int32_t FileCountOf(const std::vector<FolderEntry>& entries) {
  if (IsSingleFileSet(entries))
    return 1;
  return static_cast<int32_t>(std::count_if(entries.begin(), entries.end(), CountedAsSetFile));
}

int32_t LastFileIndexOf(const std::vector<FolderEntry>& entries) {
  if (IsSingleFileSet(entries))
    return 0;
  int32_t highest = -1;
  for (const FolderEntry& entry : entries) {
    if (ReadForLastFileIndex(entry))
      highest = std::max(highest, ContinuationNumber(entry.name));
  }
  return SaturatedIncrement(highest);
}

// The name clients ask for at `index` of a multi-file set: MSR.img, wes.fsa, wes.f01 ...
std::string SetFileName(int32_t index) {
  if (index <= 0)
    return std::string(kPartitionImage);
  if (index == 1)
    return std::string(kFirstSetFile);
  char name[32];
  std::snprintf(name, sizeof(name), "wes.f%02d", index - 1);
  return name;
}

// The set file that `name` stands for when letter case is ignored and a continuation number
// may be written in any form (wes.f1, WES.F001): its kind, index and the name clients ask for.
// Nothing for any other name.
struct SetFileForm {
  SetFileKind kind;
  int32_t index;
  std::string name;
};

std::optional<SetFileForm> SetFileFormOf(std::string_view name) {
  for (const std::string_view single : kSingleFileNames) {
    if (EqualsIgnoreCase(name, single))
      return SetFileForm{SetFileKind::kSingleFile, 0, std::string(single)};
  }
  if (EqualsIgnoreCase(name, kPartitionImage))
    return SetFileForm{SetFileKind::kPartitionImage, 0, std::string(kPartitionImage)};
  if (EqualsIgnoreCase(name, kFirstSetFile))
    return SetFileForm{SetFileKind::kArchive, 1, std::string(kFirstSetFile)};
  if (!StartsWithIgnoreCase(name, kContinuationPrefix))
    return std::nullopt;
  const std::string_view digits = name.substr(kContinuationPrefix.size());
  if (digits.empty() || digits.size() > kMaxContinuationDigits ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int32_t number = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (number < 1)
    return std::nullopt;
  return SetFileForm{SetFileKind::kContinuation, number + 1, SetFileName(number + 1)};
}

// Why a request cannot name `file_name` of the set `set_path`; empty when it can. A request
// carries a path of at most 95 characters with no control character, in which a backslash
// separates folders as '/' does, so no name it reaches holds one; and the service takes file
// names of at most 31 characters.
std::string WhyNotRequestable(std::string_view set_path, std::string_view file_name) {
  const std::string path = std::string(set_path) + "/" + std::string(file_name);
  const bool refused_character = std::any_of(path.begin(), path.end(), [](char ch) {
    return ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
  });
  if (refused_character)
    return "its name or its set's path holds a backslash or a control character";
  if (file_name.size() > kMaxFileName)
    return "its name is longer than " + std::to_string(kMaxFileName) + " characters";
  if (path.size() > kRequestPathBytes - 1) {
    return "its request path " + path + " is longer than " + std::to_string(kRequestPathBytes - 1) +
           " characters";
  }
  return {};
}

// Adds `warning` to the check's, keeping at most ImageSetCheck::kMaxWarnings.
void AddWarning(ImageSetCheck& check, SetWarning warning) {
  if (check.warnings.size() < ImageSetCheck::kMaxWarnings)
    check.warnings.push_back(std::move(warning));
  else
    ++check.left_off;
}

std::string LetterCaseText(const std::string& name, const std::string& asked) {
  return name + " differs from " + asked + " only in letter case: clients ask for " + asked +
         ", so " + name + " is never sent";
}

// The warning about a file of the folder that is no set file but that the counts take into
// account, or whose name differs from a set file's only in letter case; nothing when it changes
// nothing. `highest` is the highest index of the set files, -1 when there are none.
std::optional<SetWarning> OtherFileWarning(const FolderEntry& entry, std::string_view set_path,
                                           bool single, int32_t highest) {
  const std::string& name = entry.name;
  const std::optional<SetFileForm> form = SetFileFormOf(name);
  const bool single_form = form && form->kind == SetFileKind::kSingleFile;
  const bool counted = CountedAsSetFile(entry);
  const int32_t read_index = ReadForLastFileIndex(entry)
                                 ? SaturatedIncrement(ContinuationNumber(name))
                                 : std::numeric_limits<int32_t>::min();
  const bool raises = !single && read_index > highest;
  if (!counted && !raises && !(single && single_form))
    return std::nullopt;

  if (const std::string why = WhyNotRequestable(set_path, name); !why.empty()) {
    return SetWarning{SetWarningKind::kCannotBeRequested,
                      name + " is counted as a set file but cannot be requested: " + why};
  }
  // A name written exactly as a set file's is that set file, so a match here ignores letter case.
  if (single) {
    if (single_form)
      return SetWarning{SetWarningKind::kLetterCase, LetterCaseText(name, form->name)};
    return SetWarning{SetWarningKind::kStrayFile,
                      name +
                          " is never sent: the folder's base.sfs or rootfs.sfs makes it a "
                          "single-file set"};
  }
  if (form && EqualsIgnoreCase(form->name, name))
    return SetWarning{SetWarningKind::kLetterCase, LetterCaseText(name, form->name)};
  if (form && form->kind == SetFileKind::kContinuation) {
    return SetWarning{SetWarningKind::kChainBreak,
                      name + " breaks the chain of set files: clients ask for " + form->name +
                          ", so " + name + " is never sent"};
  }
  std::string text = name + " is not a file of the set, yet ";
  if (counted) {
    text += "\"Total Files\" counts it";
    if (raises)
      text += ", and it raises the last file index to " + std::to_string(read_index);
  } else {
    text += "it raises the last file index to " + std::to_string(read_index);
  }
  return SetWarning{SetWarningKind::kStrayFile, std::move(text)};
}

// The gaps in the chain of `files` (by index): wes.fsa and every continuation file up to the
// highest present must be there; MSR.img may be absent.
void WarnAboutGaps(const std::vector<SetFile>& files, ImageSetCheck& check) {
  int32_t expected = 1;
  for (const SetFile& file : files) {
    if (file.index < expected)
      continue;
    if (file.index > expected) {
      const std::string first = SetFileName(expected);
      const std::string missing =
          file.index - 1 == expected
              ? first + " is missing"
              : first + " to " + SetFileName(file.index - 1) + " are missing";
      AddWarning(check,
                 {SetWarningKind::kMissingFile, missing + ": clients stop there, so " + file.name +
                                                    " and the files after it are never sent"});
    }
    expected = SaturatedIncrement(file.index);
  }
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
  return LastFileIndexOf(entries.value());
}

int32_t getFileCount(std::string_view folder) {
  const auto entries = ListFolder(folder, "*");
  if (!entries.ok())
    return -1;
  return FileCountOf(entries.value());
}

bool IsSetFileName(std::string_view name) {
  const std::optional<SetFileForm> form = SetFileFormOf(name);
  return form && form->name == name;
}

ImageSetCheck CheckImageSet(std::string_view image_root, std::string_view set_path) {
  ImageSetCheck check;
  const std::string folder = std::string(image_root) + "\\" + std::string(set_path);
  const auto listed = ListFolder(folder, "*");
  if (!listed.ok())
    return check;
  const std::vector<FolderEntry>& entries = listed.value();
  check.listed = true;
  check.file_count = FileCountOf(entries);
  check.last_file_index = LastFileIndexOf(entries);

  // The set files are exactly the names clients ask for, of the folder's kind of set.
  const bool single = IsSingleFileSet(entries);
  std::vector<const FolderEntry*> others;
  for (const FolderEntry& entry : entries) {
    if (entry.is_folder)
      continue;
    const std::optional<SetFileForm> form = SetFileFormOf(entry.name);
    if (form && form->name == entry.name && (form->kind == SetFileKind::kSingleFile) == single)
      check.files.push_back({entry.name, form->kind, form->index});
    else
      others.push_back(&entry);
  }
  std::sort(check.files.begin(), check.files.end(),
            [](const SetFile& a, const SetFile& b) { return a.index < b.index; });
  const int32_t highest = check.files.empty() ? -1 : check.files.back().index;

  for (const SetFile& file : check.files) {
    if (const std::string why = WhyNotRequestable(set_path, file.name); !why.empty())
      AddWarning(check,
                 {SetWarningKind::kCannotBeRequested, file.name + " cannot be requested: " + why});
  }
  for (const FolderEntry* entry : others) {
    if (std::optional<SetWarning> warning = OtherFileWarning(*entry, set_path, single, highest))
      AddWarning(check, std::move(*warning));
  }
  if (!single)
    WarnAboutGaps(check.files, check);
  return check;
}

}  // namespace velmoran
