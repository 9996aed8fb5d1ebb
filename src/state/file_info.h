#pragma once

#include <cstdint>
#include <string>

namespace velmoran {

// Image types, from the first word of a request path.
inline constexpr int32_t kImageOther = 0;
inline constexpr int32_t kImageFirmware = 1;
inline constexpr int32_t kImageSnapshot = 2;

// The file index of a request path that lacks the "folder word/set/file" form.
inline constexpr int32_t kNoFileIndex = -9;

// Set kinds of a requested file name.
inline constexpr int32_t kSetKindNone = 0;    // an ordinary member of a set
inline constexpr int32_t kSetKindSingle = 1;  // base.sfs or rootfs.sfs: the set is this file
inline constexpr int32_t kSetKindMulti = 2;   // the first file of a multi-file set

// The longest file name a request may name.
inline constexpr size_t kMaxFileName = 31;

// What a request path says about the file it names: its image set, its name and its place in
// the set. Filled by ParseRequestPath; a task keeps the one of the request that created it.
struct FileInfo {
  std::string SetName;     // the set's folder name: between the first and the second '/'
  std::string FileName;    // after the last '/'
  std::string FolderPath;  // the image root, '\' and the path up to its last '/'
  int32_t ImageType = kImageOther;
  int32_t FileIndex = 0;

  bool operator==(const FileInfo&) const = default;
};

}  // namespace velmoran
