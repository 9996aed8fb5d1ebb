#include "config/xml_parser.h"

#include <cerrno>
#include <limits>

#include "platform/files.h"
#include "platform/text.h"

namespace velmoran {

namespace {

constexpr std::string_view kSetXMLPathTag = "XMLParser::setXMLPath";
constexpr std::string_view kInitXMLParserTag = "XMLParser::initXMLParser";
constexpr std::string_view kReportParseErrorTag = "XMLParser::ReportParseError";
// The report text buffer holds 1024 bytes.
constexpr size_t kReportTextBytes = 1023;

// The longest prefix of the UTF-8 `text` that holds at most `max_chars` characters.
std::string_view CharacterPrefix(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte but a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      continue;
    if (chars == max_chars)
      return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace

XMLParser::XMLParser(Logger& logger) : logger_(logger) {}

int XMLParser::setXMLPath(std::string_view path) {
  if (loaded_) {
    document_.reset();
    loaded_ = false;
    path_.clear();
  }
  load_failure_.clear();
  if (const Status exists = CheckExists(path); !exists.ok()) {
    logger_.WriteLogLastError(kSetXMLPathTag, 63, "Cound not find file path.", exists.error);
    load_failure_ = ErrorText(exists.error);
    return 0;
  }
  // A folder at the path would reach the parser as a file of unknown, huge size.
  if (const Result<ReadableFile> file = ReadableFile::Open(path);
      file.ok() && !file->IsRegularFile()) {
    logger_.WriteLogLastError(kSetXMLPathTag, 63, "Cound not find file path.", EISDIR);
    load_failure_ = "the path is not a plain file";
    return 0;
  }
  path_ = std::string(path);
  return initXMLParser();
}

int XMLParser::initXMLParser() {
  load_failure_.clear();
  document_ = std::make_unique<XmlDocument>();
  if (!document_->Load(path_) && ReportParseError("Failed to load DOM.") < 0) {
    // The document stays in place, empty; the loaded flag stays clear.
    logger_.WriteLog(kInitXMLParserTag, 220, "Load KVD.xml failed.");
    load_failure_ = document_->last_error().reason;
    return 0;
  }
  loaded_ = true;
  logger_.WriteLogWide(kInitXMLParserTag, 213, Utf8ToWide(path_), L"Loaded");
  return 1;
}

int XMLParser::selectNodes(std::string_view xpath) {
  node_list_.reset();
  if (document_ == nullptr)
    return 1;
  node_list_ = document_->Select(xpath);
  if (node_list_.has_value())
    return 0;
  if (!XmlDocument::IsValidXPath(xpath))
    return 1;
  return ReportParseError("Error while calling selectNodes.") >= 0 ? 2 : 1;
}

int32_t XMLParser::ReportParseError(std::string_view message) {
  // The thread's last system error as it is on entry, not the parse error code.
  const int last_error = errno;
  if (document_ == nullptr)
    return kGeneralFailure;
  const XmlDocument::LoadError& error = document_->last_error();
  // "%hs\n%wS\n": the log turns both line breaks into blanks.
  std::string text(message);
  text += '\n';
  text += error.reason;
  text += '\n';
  logger_.WriteLogLastError(kReportParseErrorTag, 270, Utf8Prefix(text, kReportTextBytes),
                            last_error);
  return error.code;
}

std::optional<int64_t> XMLParser::ReadValue(std::string_view xpath) {
  if (!ReadText(xpath).has_value())
    return std::nullopt;
  return ReadDecimalInt64(value_text_);
}

std::optional<std::string> XMLParser::ReadText(std::string_view xpath) {
  selectNodes(xpath);
  if (!node_list_.has_value() || node_list_->empty())
    return std::nullopt;
  value_text_ = std::string(CharacterPrefix(node_list_->front(), kValueTextChars));
  if (value_text_.empty())
    return std::nullopt;
  return value_text_;
}

}  // namespace velmoran
