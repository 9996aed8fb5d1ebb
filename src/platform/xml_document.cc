#include "platform/xml_document.h"

#include <cerrno>
#include <pugixml.hpp>

#include "platform/files.h"

namespace velmoran {

namespace {

// The text content of `node`: the character data of all its descendants, in document order.
std::string TextContent(const pugi::xml_node& node) {
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
    return node.value();
  std::string text;
  for (const pugi::xml_node& child : node.children())
    text += TextContent(child);
  return text;
}

// Walks the tree without recursing, and stops at the first element nested deeper than
// XmlDocument::kMaxDepth.
class DepthWalker final : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node& node) override {
    // depth() is 0 for the document element.
    return node.type() != pugi::node_element || depth() < XmlDocument::kMaxDepth;
  }
};

}  // namespace

struct XmlDocument::Impl {
  pugi::xml_document document;
};

XmlDocument::XmlDocument() : impl_(std::make_unique<Impl>()) {}
XmlDocument::~XmlDocument() = default;

bool XmlDocument::Load(std::string_view path) {
  // Opened without blocking and read only when it is a plain file: a FIFO at the path must not
  // hold the caller until something writes to it.
  pugi::xml_parse_result result;
  const Result<ReadableFile> file = ReadableFile::Open(path);
  Result<std::string> content = Status::Error(ENOENT);
  if (file.ok() && file->IsRegularFile())
    content = file->ReadAll(kMaxBytes);
  if (!file.ok()) {
    result.status = pugi::status_file_not_found;
  } else if (!content.ok() && content.error() == EFBIG) {
    return Refuse(kTooLargeCode, "The file is larger than " + std::to_string(kMaxBytes) + " bytes");
  } else if (!content.ok()) {
    result.status = pugi::status_io_error;
  } else {
    // The default options leave out the document type declaration and expand only the five
    // predefined entities and character references: no DTD is processed, nothing is fetched.
    // The parser itself does not recurse; what reads the tree afterwards (selections, texts)
    // does, so a tree nested deeper than kMaxDepth is refused before anything reads it.
    result = impl_->document.load_buffer(content->data(), content->size());
    if (DepthWalker walker; result && !impl_->document.traverse(walker)) {
      return Refuse(kTooDeepCode,
                    "Elements are nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
  }
  if (result) {
    last_error_ = {};
    return true;
  }
  std::string reason = result.description();
  if (result.status != pugi::status_file_not_found && result.status != pugi::status_io_error &&
      result.status != pugi::status_out_of_memory) {
    reason += " at offset " + std::to_string(result.offset);
  }
  return Refuse(-static_cast<int32_t>(result.status), std::move(reason));
}

bool XmlDocument::Refuse(int32_t code, std::string reason) {
  impl_->document.reset();
  last_error_ = {code, std::move(reason)};
  return false;
}

std::optional<XmlDocument::NodeTexts> XmlDocument::Select(std::string_view xpath) const {
  try {
    const pugi::xpath_query query(std::string(xpath).c_str());
    if (query.return_type() != pugi::xpath_type_node_set)
      return std::nullopt;
    pugi::xpath_node_set nodes = query.evaluate_node_set(impl_->document);
    // A reverse axis or a union can leave the set in another order; item 0 must be the first
    // match in the document.
    nodes.sort();
    NodeTexts texts;
    for (const pugi::xpath_node& node : nodes) {
      texts.push_back(node.node() ? TextContent(node.node()) : node.attribute().value());
    }
    return texts;
  } catch (const pugi::xpath_exception&) {
    return std::nullopt;
  }
}

bool XmlDocument::IsValidXPath(std::string_view xpath) {
  try {
    const pugi::xpath_query query(std::string(xpath).c_str());
    return true;
  } catch (const pugi::xpath_exception&) {
    return false;
  }
}

}  // namespace velmoran
