#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"

namespace velmoran {

// An image file as its check opened it: its full path (for the log), size, the open file and
// its stamp. Shared, so that every task sending it reads the one descriptor, whatever replaces
// the path meanwhile.
struct CheckedFile {
  std::string path;
  uint32_t size = 0;
  std::shared_ptr<const ReadableFile> file;
  FileStamp stamp;
};

}  // namespace velmoran
