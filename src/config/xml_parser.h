#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "platform/xml_document.h"

namespace velmoran {

// Loads one XML file and answers XPath selections on it, logging its own failures
// and returning the system's small result codes; nothing throws. Its only user is
// readXMLConfig. Texts (paths, expressions, node texts) are UTF-8.
//
// The system's platform-initialised flag (COM) is always set on this platform, so the
// "CoInitialize initial failed." branch of setXMLPath does not exist here. No document type
// declaration is processed and no external entity is resolved (XmlDocument guarantees it).
//
// Used by one thread only.
class XMLParser {
 public:
  // The value text buffer holds 1024 characters: a node text is cut at 1023.
  static constexpr size_t kValueTextChars = 1023;
  // The platform's general failure code (E_FAIL, 0x80004005), returned by ReportParseError
  // when no parse error can be read.
  static constexpr int32_t kGeneralFailure = static_cast<int32_t>(0x80004005u);

  explicit XMLParser(Logger& logger);
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Releases a loaded document, then loads the file at `path`. 1 when the file was found and
  // loaded; 0 otherwise, with the failure logged ("Cound not find file path." when no file is
  // there, or something other than a plain file, such as a folder; else the lines of
  // initXMLParser).
  int setXMLPath(std::string_view path);
  // Loads the stored path into a fresh document. 1 loaded (logged "[Loaded] <path>"); 0 failed
  // ("Load KVD.xml failed.", after the parse error's line). A failed load leaves an empty
  // document in place and the loaded flag clear.
  int initXMLParser();
  // Replaces the node list with the nodes `xpath` selects. 0 selected (the list may be empty);
  // 1 no document or not a valid XPath expression (list cleared); 2 a valid expression that does
  // not give a node set (after the ReportParseError line "Error while calling selectNodes.").
  int selectNodes(std::string_view xpath);
  // Logs "<message> <reason> " with the detail "Error code: 0x%08X" of the thread's last errno
  // and returns the document's parse error code (0 when its last load succeeded, negative when
  // it failed); with no document it logs nothing and returns kGeneralFailure.
  int32_t ReportParseError(std::string_view message);

  // Reads one value as readXMLConfig does for each setting: the
  // text of the first node `xpath` selects, copied into the value text (cut at 1023
  // characters), read by ReadDecimalInt64, so that a value beyond 32 bits stays beyond them.
  // Nothing when no node matched or that text is empty.
  std::optional<int64_t> ReadValue(std::string_view xpath);
  // The value text of the first node `xpath` selects, as ReadValue takes it, without reading
  // a number; nothing when no node matched or that text is empty.
  std::optional<std::string> ReadText(std::string_view xpath);

  // Why the last setXMLPath or initXMLParser did not load its file (the parser's reason, or why
  // there is no file to load); empty when it did.
  const std::string& load_failure() const { return load_failure_; }
  bool loaded() const { return loaded_; }
  bool has_document() const { return document_ != nullptr; }
  const std::string& path() const { return path_; }
  const std::string& value_text() const { return value_text_; }
  // The result of the last selection; nothing when none.
  const std::optional<XmlDocument::NodeTexts>& node_list() const { return node_list_; }

 private:
  Logger& logger_;
  std::string value_text_;
  std::unique_ptr<XmlDocument> document_;
  std::optional<XmlDocument::NodeTexts> node_list_;
  std::string path_;
  std::string load_failure_;
  bool loaded_ = false;
};

}  // namespace velmoran
