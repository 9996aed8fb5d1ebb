/*
 * Turns a path into its hex digest, rejecting any result that lacks 32 digits.
 */
#include "transfer/file_tag.h"

#include "platform/digest.h"

namespace velmoran {

std::string FileTag(std::string_view path) {
  Digest digest = Digest::Md5();
  digest.Update(path);
  std::string tag = digest.Hex();
  if (tag.size() != kFileTagDigits)
    return {};
  return tag;
}

}  // namespace velmoran
