#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran {

// A loaded XML document answering XPath 1.0 selections. The file is read without validation;
// a document type declaration is skipped and no entity is resolved. A file larger than
// kMaxBytes, or with elements nested deeper than kMaxDepth, is refused. Used by one thread.
class XmlDocument {
 public:
  static constexpr size_t kMaxBytes = 1 << 20;
  // Levels of elements, the document element the first.
  static constexpr int kMaxDepth = 64;
  // The load error codes of a refused file, beyond those of the parser's own statuses.
  static constexpr int32_t kTooLargeCode = -100;
  static constexpr int32_t kTooDeepCode = -101;

  // Why a load failed: `code` is negative; `reason` says what the parser met and where.
  struct LoadError {
    int32_t code = 0;
    std::string reason;
  };

  // The text content of each node of a selection, in document order.
  using NodeTexts = std::vector<std::string>;

  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Replaces the document with the one in the file at `path`. On failure the document is empty
  // and the error stays readable through last_error().
  bool Load(std::string_view path);
  const LoadError& last_error() const { return last_error_; }

  // The nodes selected by `xpath`; nothing when the expression is not valid XPath or does not
  // give a node set.
  std::optional<NodeTexts> Select(std::string_view xpath) const;
  // True when `xpath` is a valid XPath 1.0 expression of any result type.
  static bool IsValidXPath(std::string_view xpath);

 private:
  // Empties the document and keeps the error; false.
  bool Refuse(int32_t code, std::string reason);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  LoadError last_error_;
};

}  // namespace velmoran
