#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "state/file_info.h"

namespace velmoran {

// Image sets: a set is one folder under the image root holding either a single image file
// (base.sfs or rootfs.sfs) or a sequence fetched in order: MSR.img (index 0, may be absent),
// wes.fsa (index 1), wes.f01 (index 2), wes.f02 (index 3) and on. Names are compared without
// letter case throughout. Stateless: every function works on its arguments and the file system
// and may be called from any thread.

// Splits a normalised request path "folder word/set/file" into its record. `FolderPath` is
// `image_root`, a backslash and the path up to its last '/', built whole however long. A path
// with other than two '/' keeps only its file name (the whole path when it has no '/'), with
// `FileIndex` kNoFileIndex and no set or folder. `ImageType` comes from the path's first eight
// characters: "firmware" or "snapshot". The file name is kept whole; see FileNameFits.
FileInfo ParseRequestPath(std::string_view path, std::string_view image_root);

// False when the record's file name is longer than kMaxFileName characters. The request code
// refuses such a request as it refuses a missing file.
bool FileNameFits(const FileInfo& info);

// The file index that `text` (a file name or a path) names by its extension, the text after its
// last '.': "sfs" and "img" are 0, "fsa" is 1, any other is the decimal number read from the
// extension's second character on, plus 1 (wes.f01 is 2). The number is read as C reads a
// decimal integer: leading white space and a sign allowed, up to the first non-digit, no digits
// 0; it saturates at the int32_t range. -1 when the text has no '.'.
int32_t FileIndexOf(std::string_view text);

// The set kind of the requested `file_name` in the set folder `folder_path`: kSetKindMulti for
// MSR.img, wes.fsa and base.sfs.part01, except that wes.fsa is kSetKindNone when the folder
// holds MSR.img (the set then starts with MSR.img); kSetKindSingle for base.sfs and rootfs.sfs;
// kSetKindNone for any other name.
int32_t ClassifyImageFile(std::string_view file_name, std::string_view folder_path);

// The index of the last file of the set in `folder`: 0 for a single-file set, otherwise the
// file index of the highest continuation file (names "wes.*" other than "wes.fsa*"), 0 when
// there is none. Sub-folders do not count. -1 when the folder cannot be listed. Logs the
// folder's search pattern first.
int32_t getLastFileIndex(std::string_view folder, Logger& logger);

// The number of files of the set in `folder`: 1 for a single-file set, otherwise the files
// whose names start with "wes.f" or "MSR.img". Sub-folders do not count. -1 when the folder
// cannot be listed.
int32_t getFileCount(std::string_view folder);

// What a file clients ask for is to its set.
enum class SetFileKind {
  kSingleFile,      // base.sfs or rootfs.sfs: the set is this file, index 0
  kPartitionImage,  // MSR.img, index 0
  kArchive,         // wes.fsa, index 1
  kContinuation,    // wes.f01 (index 2), wes.f02 (index 3) and on
};

struct SetFile {
  std::string name;
  SetFileKind kind = SetFileKind::kSingleFile;
  int32_t index = 0;

  bool operator==(const SetFile&) const = default;
};

// True for a name clients ask for in a set, exactly so written: MSR.img, wes.fsa, wes.f01 ...,
// base.sfs, rootfs.sfs.
bool IsSetFileName(std::string_view name);

// The kinds of doubt about a set folder.
enum class SetWarningKind {
  kChainBreak,         // a continuation name clients never ask for: wes.f1 for wes.f01
  kMissingFile,        // a gap: clients stop at it, so the files after it are never sent
  kCannotBeRequested,  // a set file whose name or request path no request can carry
  kStrayFile,          // not a set file, yet counted in "Total Files" or the last file index
  kLetterCase,         // a set file's name in other letter case: MSR.IMG, WES.F01
};

struct SetWarning {
  SetWarningKind kind = SetWarningKind::kStrayFile;
  std::string text;  // names the file; the set is the folder checked

  bool operator==(const SetWarning&) const = default;
};

// What CheckImageSet found in a set folder.
struct ImageSetCheck {
  static constexpr size_t kMaxWarnings = 64;

  // False when the folder cannot be listed; nothing else is filled then.
  bool listed = false;
  // The files clients ask for, by index: single-file sets hold one.
  std::vector<SetFile> files;
  // At most kMaxWarnings, file by file in name order, then the gaps; `left_off` counts the rest.
  std::vector<SetWarning> warnings;
  size_t left_off = 0;
  // What getFileCount and getLastFileIndex give for the folder.
  int32_t file_count = 0;
  int32_t last_file_index = 0;
};

// Checks the set folder `set_path` ("firmware/T1") under `image_root` against what clients
// ask for: MSR.img, wes.fsa, wes.f01, wes.f02 ... exactly so written, while each exists (or the
// single base.sfs or rootfs.sfs). Every file that getFileCount or getLastFileIndex takes into
// account but that no client fetches in that walk gets one warning, and so does every gap in the
// chain. A sound set has none. Reads the folder listing only; logs nothing.
ImageSetCheck CheckImageSet(std::string_view image_root, std::string_view set_path);

}  // namespace velmoran
