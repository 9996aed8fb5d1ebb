#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran {

// A loaded XML document answering XPath 1.0 selections. The file is read without validation;
// a document type declaration is skipped and no entity is resolved. Used by one thread.
class XmlDocument {
 public:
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
  struct Impl;
  std::unique_ptr<Impl> impl_;
  LoadError last_error_;
};

}  // namespace velmoran
