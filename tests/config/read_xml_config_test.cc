/*
 * Checks readXMLConfig by writing a settings file under a temporary folder, calling the function
 * and comparing the returned Settings and the log bodies with what the file should give.
 * SettingsXml builds the XML from a full set of keys, FullWith builds the Settings expected from
 * it, and SettingLines turns those Settings into log lines. The log comparisons are mostly exact,
 * so order counts: the loaded or parser lines come first, then the lines for missing or unusable
 * values, then the values in force, then the done line. A table of edge cases at the end repeats
 * the same comparison with one XML text per row.
 */
#include "config/read_xml_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/xml_document.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace velmoran {

// GoogleTest finds this overload by argument-dependent lookup when an EXPECT_EQ on Settings fails.
// It therefore has to stand in velmoran itself: the lookup for a velmoran type does not reach into
// the anonymous namespace below, and the failure would then print raw bytes.
void PrintTo(const Settings& s, std::ostream* out) {
  *out << "{ParallelTransfer " << s.ParallelTransfer << ", StopFirmwareUpdateInIdle "
       << s.StopFirmwareUpdateInIdle << ", StopFirmwareUpdateInNoResponse "
       << s.StopFirmwareUpdateInNoResponse << ", DataBlock " << s.DataBlock << ", BroadcastDelay "
       << s.BroadcastDelay << ", BroadcastDelayInTime " << s.BroadcastDelayInTime
       << ", CompleteSend " << s.CompleteSend << ", ResendSend " << s.ResendSend
       << ", AbandonTolerance " << s.AbandonTolerance << ", NotOneLessTriggerClient "
       << s.NotOneLessTriggerClient << ", InitialFileDelayBase " << s.InitialFileDelayBase
       << ", InitialFileDelayIncrease " << s.InitialFileDelayIncrease << ", InitialFileMaximumWait "
       << s.InitialFileMaximumWait << ", ReSendingDelay " << s.ReSendingDelay << ", ReSendingRetry "
       << s.ReSendingRetry << ", ReSendingLastWait " << s.ReSendingLastWait << ", NextFileDelay "
       << s.NextFileDelay << ", StatusAddress "
       << (s.StatusAddress
               ? DottedQuad(s.StatusAddress->address) + ":" + std::to_string(s.StatusAddress->port)
               : "off")
       << ", MulticastInterface \"" << s.MulticastInterface << "\"}";
}

// Stands outside the anonymous namespace for the same lookup reason as the Settings overload. The
// origin is printed as its number, so a failure message has to be read against the order of the
// SettingOrigin enumerators.
void PrintTo(const SettingSource& source, std::ostream* out) {
  *out << "{" << source.key << ", origin " << static_cast<int>(source.origin) << ", \""
       << source.text << "\"}";
}

namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

// Besides being the expected last line, this serves as a marker: the tests of optional settings
// walk the generated lines, compare each with this text and put their extra lines in front of it.
// It must match the logged text to the last blank, or those extra lines would silently not be
// added.
constexpr const char* kDone =
    "readXMLConfig(1062)            "
    "[************--              Load config done                       --***************]";
// Start of the line for a key that is absent or holds nothing but blanks; a case appends the key's
// path and the built-in value used.
constexpr const char* kNotFound = "readXMLConfig(1066)            [Setting]";
// Start of the line for a key that has text which cannot be used. The two prefixes differ only in
// their line number, 1066 against 1068, and that number is what tells a missing value from a bad
// one in the expected logs.
constexpr const char* kUnusable = "readXMLConfig(1068)            [Setting]";

// The log with no settings file, or with one that cannot be loaded.
const std::vector<std::string> kBuiltInSettingLines = {
    "readXMLConfig(1028)            [Setting]Max Transfer Task 2",
    "readXMLConfig(1030)            [Setting]Kill Update Firmware Schedule after idle 10 minute",
    "readXMLConfig(1032)            [Setting]Kill Update Firmware Schedule after no response 10 "
    "minute",
    "readXMLConfig(1034)            [Setting]Data Block 1024 Byte",
    "readXMLConfig(1036)            [Setting]Broadcast delay 1 millisecond",
    "readXMLConfig(1038)            [Setting]Broadcast delay in every 20 time",
    "readXMLConfig(1040)            [Setting]Complete send time 1",
    "readXMLConfig(1042)            [Setting]Resending send time 2",
    "readXMLConfig(1044)            [Setting]AbandonTolerance 5",
    "readXMLConfig(1046)            [Setting]Enter Not One Less mode if reject Client count is "
    "bigger than: 20",
    "readXMLConfig(1048)            [Setting]First file delay base 60 second",
    "readXMLConfig(1050)            [Setting]First file delay increase 1 second",
    "readXMLConfig(1052)            [Setting]First file delay maximum 240 second",
    "readXMLConfig(1054)            [Setting]Resending delay 5 second",
    "readXMLConfig(1056)            [Setting]Resending and last wait 5.0 second",
    "readXMLConfig(1058)            [Setting]Resending maximum retry 8",
    "readXMLConfig(1060)            [Setting]New file delay 5 second",
    kDone,
};

// A settings file that sets every key to a value other than its built-in one.
Settings FullSettings() {
  // These values have to agree with the element texts in SettingsXml, which describe the same
  // settings as XML. Because none equals the built-in value, a key that wrongly falls back shows
  // up as a difference instead of passing unnoticed.
  Settings s;
  s.ParallelTransfer = 3;
  s.StopFirmwareUpdateInIdle = 15;
  s.StopFirmwareUpdateInNoResponse = 20;
  s.DataBlock = 2048;
  s.BroadcastDelay = 2;
  s.BroadcastDelayInTime = 30;
  s.CompleteSend = 2;
  s.ResendSend = 3;
  s.AbandonTolerance = 6;
  s.NotOneLessTriggerClient = 25;
  s.InitialFileDelayBase = 70;
  s.InitialFileDelayIncrease = 2;
  s.InitialFileMaximumWait = 300;
  s.ReSendingDelay = 6;
  s.ReSendingRetry = 9;
  // Held in tenths of a second: 65 is logged as 6.5 second.
  s.ReSendingLastWait = 65;
  s.NextFileDelay = 7;
  return s;
}

// Written out by hand rather than generated, so that SettingLines can be checked against it. The
// entries follow the order of the log, which is not the order in which keys are read: the last
// wait stands before the maximum retry here, while the reader takes Retry first.
const std::vector<std::string> kFullSettingLines = {
    "readXMLConfig(1028)            [Setting]Max Transfer Task 3",
    "readXMLConfig(1030)            [Setting]Kill Update Firmware Schedule after idle 15 minute",
    "readXMLConfig(1032)            [Setting]Kill Update Firmware Schedule after no response 20 "
    "minute",
    "readXMLConfig(1034)            [Setting]Data Block 2048 Byte",
    "readXMLConfig(1036)            [Setting]Broadcast delay 2 millisecond",
    "readXMLConfig(1038)            [Setting]Broadcast delay in every 30 time",
    "readXMLConfig(1040)            [Setting]Complete send time 2",
    "readXMLConfig(1042)            [Setting]Resending send time 3",
    "readXMLConfig(1044)            [Setting]AbandonTolerance 6",
    "readXMLConfig(1046)            [Setting]Enter Not One Less mode if reject Client count is "
    "bigger than: 25",
    "readXMLConfig(1048)            [Setting]First file delay base 70 second",
    "readXMLConfig(1050)            [Setting]First file delay increase 2 second",
    "readXMLConfig(1052)            [Setting]First file delay maximum 300 second",
    "readXMLConfig(1054)            [Setting]Resending delay 6 second",
    "readXMLConfig(1056)            [Setting]Resending and last wait 6.5 second",
    "readXMLConfig(1058)            [Setting]Resending maximum retry 9",
    "readXMLConfig(1060)            [Setting]New file delay 7 second",
    kDone,
};

// Gives the settings expected when a file differs from the full one in a few keys, so a case names
// just the fields it is about. The member pointers reach int32_t fields only; tests of the
// optional settings and the status address assign those fields themselves.
Settings FullWith(std::initializer_list<std::pair<int32_t Settings::*, int32_t>> changes) {
  Settings s = FullSettings();
  // The changes are applied in list order, so a field named twice would keep the later value.
  for (const auto& [field, value] : changes)
    s.*field = value;
  return s;
}

// The seventeen Setting lines and the done line for `s`, formatted as the service logs them.
std::vector<std::string> SettingLines(const Settings& s) {
  // The number is the one in the line's parentheses. It goes up by two from 1028 to 1060 over the
  // seventeen values, and the odd numbers between 1061 and 1083 that the tests expect belong to
  // optional settings, which this helper leaves to its callers.
  const auto line = [](int number, const std::string& text) {
    return "readXMLConfig(" + std::to_string(number) + ")            [Setting]" + text;
  };
  const auto n = [](int32_t value) { return std::to_string(value); };
  char last_wait[32];
  // One decimal is asked for explicitly because std::to_string on a double would give six. The
  // division is by 10.0 to keep the fraction: 35 gives 3.5 and 0 gives 0.0. The longest int32_t
  // result, with sign, point and terminator, is well within the 32 bytes.
  std::snprintf(last_wait, sizeof(last_wait), "%.1f", s.ReSendingLastWait / 10.0);
  return {
      line(1028, "Max Transfer Task " + n(s.ParallelTransfer)),
      line(1030,
           "Kill Update Firmware Schedule after idle " + n(s.StopFirmwareUpdateInIdle) + " minute"),
      line(1032, "Kill Update Firmware Schedule after no response " +
                     n(s.StopFirmwareUpdateInNoResponse) + " minute"),
      line(1034, "Data Block " + n(s.DataBlock) + " Byte"),
      line(1036, "Broadcast delay " + n(s.BroadcastDelay) + " millisecond"),
      line(1038, "Broadcast delay in every " + n(s.BroadcastDelayInTime) + " time"),
      line(1040, "Complete send time " + n(s.CompleteSend)),
      line(1042, "Resending send time " + n(s.ResendSend)),
      line(1044, "AbandonTolerance " + n(s.AbandonTolerance)),
      line(1046, "Enter Not One Less mode if reject Client count is bigger than: " +
                     n(s.NotOneLessTriggerClient)),
      line(1048, "First file delay base " + n(s.InitialFileDelayBase) + " second"),
      line(1050, "First file delay increase " + n(s.InitialFileDelayIncrease) + " second"),
      line(1052, "First file delay maximum " + n(s.InitialFileMaximumWait) + " second"),
      line(1054, "Resending delay " + n(s.ReSendingDelay) + " second"),
      line(1056, std::string("Resending and last wait ") + last_wait + " second"),
      line(1058, "Resending maximum retry " + n(s.ReSendingRetry)),
      line(1060, "New file delay " + n(s.NextFileDelay) + " second"),
      kDone,
  };
}

// The text of a settings file: by default every key with the value of FullSettings(), in
// their groups; a test changes an element's text, removes it or adds XML.
class SettingsXml {
 public:
  // `key` is the element's name, behind its group's: "Data_Block", "ReSending/LastWait".
  SettingsXml& Set(const std::string& key, std::string text) {
    // The text goes into the XML as it is, without escaping. That lets a test put an entity
    // reference such as &ext; into an element, but it also means a bare < or & would change the
    // document's structure. Setting a key that was removed before brings it back.
    Find(key).text = std::move(text);
    return *this;
  }
  SettingsXml& Remove(const std::string& key) {
    // Clears the optional instead of erasing the entry, so the element disappears from the XML
    // while the order of the others stays as it was. An empty text is something else: it writes an
    // element with nothing in it.
    Find(key).text.reset();
    return *this;
  }
  SettingsXml& Prolog(std::string xml) {
    // Replaces an earlier prolog, unlike Prepend and Append, which add up over several calls.
    prolog_ = std::move(xml);
    return *this;
  }
  SettingsXml& Prepend(std::string xml) {
    // Lands directly behind the opening root tag, ahead of the standard keys. A second Data_Block
    // added here is thus the first one in document order, which is how the test for duplicate keys
    // gets 512 instead of 2048.
    prepend_ += xml;
    return *this;
  }
  SettingsXml& Append(std::string xml) {
    // Lands behind the last group and ahead of the closing root tag. An appended <ReSending> is
    // therefore a second element of that name beside the standard one, and the keys inside it must
    // still be found.
    append_ += xml;
    return *this;
  }

  std::string Text() const {
    // The prolog has to come between the XML declaration and the root element, the one place where
    // a DOCTYPE is allowed.
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + prolog_ + "<Velmoran>\n" + prepend_;
    std::string group;
    for (const Element& element : elements_) {
      // Group tags are written where the group changes. Going from Not_One_Less_Trigger_Client,
      // which has no group, to Delay_BASE just opens InitialFile; going from MaximumWait to the
      // next Delay closes InitialFile and opens ReSending. This works because elements of one
      // group stand next to each other in the list; scattered ones would give several groups of
      // the same name.
      if (element.group != group) {
        if (!group.empty())
          text += "  </" + group + ">\n";
        group = element.group;
        if (!group.empty())
          text += "  <" + group + ">\n";
      }
      // The check comes after the group tags are handled, so removing NextFile/Delay leaves an
      // empty NextFile element. A missing key can thus be tested with its group still there.
      if (!element.text.has_value())
        continue;
      text += (group.empty() ? "  <" : "    <") + element.name + ">" + *element.text + "</" +
              element.name + ">\n";
    }
    // The loop closes a group only when another begins, so the last one is still open here.
    if (!group.empty())
      text += "  </" + group + ">\n";
    return text + append_ + "</Velmoran>\n";
  }

 private:
  // One key of the file. The group is empty for keys directly below the root.
  struct Element {
    std::string group;
    std::string name;
    // No value means the element is left out of the XML; an empty string means it is written
    // without content.
    std::optional<std::string> text;
  };

  // Looks an element up by its full key and returns a reference into the list, which stays valid
  // because the list never changes its size.
  Element& Find(const std::string& key) {
    for (Element& element : elements_) {
      // Keys in a group are compared with the group in front, because the bare name is ambiguous:
      // Delay occurs in both ReSending and NextFile.
      if ((element.group.empty() ? element.name : element.group + "/" + element.name) == key) {
        return element;
      }
    }
    // A mistyped key marks the test as failed but does not stop it, since a reference has to be
    // returned. The first element stands in for the missing one, so later mismatches on
    // Parallel_Transfer may just follow from this failure.
    ADD_FAILURE() << "no element " << key;
    return elements_.front();
  }

  // The order is that of the written file. It differs from the reading order, which takes
  // Delay_Increase ahead of Delay_BASE, so the expected fallback lines cannot be derived from this
  // list.
  std::vector<Element> elements_ = {
      {"", "Parallel_Transfer", "3"},
      {"", "Stop_FirmwareUpdate_In_Idle", "15"},
      {"", "Stop_FirmwareUpdate_In_No_Response", "20"},
      {"", "Data_Block", "2048"},
      {"", "Broadcast_Delay", "2"},
      {"", "Broadcast_Delay_In_Time", "30"},
      {"", "CompleteSend", "2"},
      {"", "ResendSend", "3"},
      {"", "AbandonTolerance", "6"},
      {"", "Not_One_Less_Trigger_Client", "25"},
      {"InitialFile", "Delay_BASE", "70"},
      {"InitialFile", "Delay_Increase", "2"},
      {"InitialFile", "MaximumWait", "300"},
      {"ReSending", "Delay", "6"},
      {"ReSending", "Retry", "9"},
      {"ReSending", "LastWait", "65"},
      {"NextFile", "Delay", "7"},
  };
  std::string prolog_;
  std::string prepend_;
  std::string append_;
};

// Gives each test its own application folder and its own log. The leading colons in
// ::testing::Test matter: inside velmoran, plain testing names the project's own namespace with
// TempDir and LogCapture, not GoogleTest's.
class ReadXMLConfigTest : public ::testing::Test {
 protected:
  std::string AppPath() const { return dir_.path().string(); }
  // The path as the log shows it, with backslashes behind the folder. It serves the comparison of
  // the loaded line; the file itself is written through the slash form in WriteSettings. Both have
  // to name the same file.
  std::string SettingsPath() const { return AppPath() + "\\vlm\\server\\quellon\\Velmoran.xml"; }
  void WriteSettings(const std::string& content) const {
    // Overwrites the file of an earlier call, which lets one test go through several contents in
    // the same folder.
    dir_.WriteFile("vlm/server/quellon/Velmoran.xml", content);
  }
  std::string LoadedLine() const {
    return "XMLParser::initXMLParser(213)  [Loaded] " + SettingsPath();
  }
  // Logs into log_, whose lines add up over calls. Tests that read several files and compare the
  // log of each call readXMLConfig with a LogCapture of their own instead.
  Settings Read() { return readXMLConfig(AppPath(), log_.logger()); }

  testing::TempDir dir_;
  testing::LogCapture log_;
};

// Joins the sections of an expected log in the order given. A single line is passed as a
// one-element list, and an empty section, such as a case without fallback lines, adds nothing.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const std::vector<std::string>& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Ties the helper to the literal texts. Most tests below take their expected lines from
// SettingLines, so without this check a wrong wording in the helper and the same wording in the
// reader would agree with each other.
TEST(ReadXMLConfigHelpers, SettingLinesMatchTheLiteralLines) {
  EXPECT_EQ(SettingLines(Settings::BuiltIn()), kBuiltInSettingLines);
  EXPECT_EQ(SettingLines(FullSettings()), kFullSettingLines);
}

// The other file makes sure the folder exists, so this covers a missing file and not a missing
// folder. No loaded line and no line per key is expected: an absent file is a normal state and not
// reported as a fallback.
TEST_F(ReadXMLConfigTest, NoSettingsFileLogsTheBuiltInValuesAndNothingElse) {
  dir_.WriteFile("vlm/server/quellon/Other.xml", "<Velmoran/>");
  EXPECT_EQ(Read(), Settings::BuiltIn());
  EXPECT_EQ(log_.Bodies(), kBuiltInSettingLines);
}

// Here the whole folder path is absent, and the outcome must be the same as for a missing file
// alone.
TEST_F(ReadXMLConfigTest, NoInstallationFolderGivesTheBuiltInValues) {
  EXPECT_EQ(readXMLConfig(AppPath() + "/nowhere", log_.logger()), Settings::BuiltIn());
  EXPECT_EQ(log_.Bodies(), kBuiltInSettingLines);
}

// The counterpart to the fallback tests: with all seventeen keys present and usable, nothing may
// stand between the loaded line and the first value.
TEST_F(ReadXMLConfigTest, FullFileGivesItsValuesWithoutFallbackLines) {
  WriteSettings(SettingsXml().Text());
  EXPECT_EQ(Read(), FullSettings());
  EXPECT_EQ(log_.Bodies(), Concat({{LoadedLine()}, kFullSettingLines}));
}

TEST_F(ReadXMLConfigTest, RootNameAndElementOrderDoNotMatter) {
  // The keys come in reverse of their usual order, under another root name and without an XML
  // declaration. The expected log is still the usual one, so its order comes from the reader and
  // not from the file.
  WriteSettings(
      "<Config><NextFile><Delay>7</Delay></NextFile>"
      "<ReSending><LastWait>65</LastWait><Retry>9</Retry><Delay>6</Delay></ReSending>"
      "<InitialFile><MaximumWait>300</MaximumWait><Delay_Increase>2</Delay_Increase>"
      "<Delay_BASE>70</Delay_BASE></InitialFile>"
      "<Not_One_Less_Trigger_Client>25</Not_One_Less_Trigger_Client>"
      "<AbandonTolerance>6</AbandonTolerance><ResendSend>3</ResendSend>"
      "<CompleteSend>2</CompleteSend><Broadcast_Delay_In_Time>30</Broadcast_Delay_In_Time>"
      "<Broadcast_Delay>2</Broadcast_Delay><Data_Block>2048</Data_Block>"
      "<Stop_FirmwareUpdate_In_No_Response>20</Stop_FirmwareUpdate_In_No_Response>"
      "<Stop_FirmwareUpdate_In_Idle>15</Stop_FirmwareUpdate_In_Idle>"
      "<Parallel_Transfer>3</Parallel_Transfer></Config>");
  EXPECT_EQ(Read(), FullSettings());
  EXPECT_EQ(log_.Bodies(), Concat({{LoadedLine()}, kFullSettingLines}));
}

TEST_F(ReadXMLConfigTest, MalformedFileLogsTheParserLinesThenTheFallbackLine) {
  WriteSettings("<?xml version=\"1.0\"?>\n<Velmoran><Data_Block>1</Data_Blok></Velmoran>\n");
  // The parser's line contains an error code, expected as 0x00000000 here. Clearing errno keeps a
  // value left by earlier file operations out of the comparison.
  errno = 0;
  EXPECT_EQ(Read(), Settings::BuiltIn());
  // Offset 47 is where the name in the closing tag begins: 21 characters of declaration and a line
  // break make 22, <Velmoran> brings 32, <Data_Block> 44, the digit 45 and the two characters </
  // 47. The Data_Block value read up to there is dropped, and one line covers all settings instead
  // of one per key.
  EXPECT_EQ(log_.Bodies(),
            Concat({{"XMLParser::ReportParseError(270) [Error code: 0x00000000]"
                     "Failed to load DOM. Start-end tags mismatch at offset 47 ",
                     "XMLParser::initXMLParser(220)  Load KVD.xml failed.",
                     "readXMLConfig(1064)            [Setting]Settings file could not be loaded; "
                     "all settings take their built-in values"},
                    kBuiltInSettingLines}));
}

// A settings file that is there but cannot be loaded as XML.
struct UnloadableCase {
  const char* name;
  // Creates whatever stands at the settings path, a folder or a file. It is called once the parent
  // folders exist.
  std::function<void(const std::filesystem::path& settings)> make;
  std::vector<std::string> parser_lines;  // what the parser logs before the fallback line
};

// Builds the two lines logged for text the parser rejects. The blank behind the reason belongs to
// the logged line. The folder case does not use this helper, as it fails before parsing and logs a
// different line.
std::vector<std::string> ParseErrorLines(const std::string& reason) {
  return {"XMLParser::ReportParseError(270) [Error code: 0x00000000]Failed to load DOM. " + reason +
              " ",
          "XMLParser::initXMLParser(220)  Load KVD.xml failed."};
}

// `inner` inside `levels` nested elements.
std::string Nested(size_t levels, std::string_view inner) {
  // The levels count the added elements only. Placed inside a SettingsXml document, the root adds
  // one more level, and an element in the inner text another.
  std::string text;
  for (size_t i = 0; i < levels; ++i)
    text += "<a>";
  text += inner;
  for (size_t i = 0; i < levels; ++i)
    text += "</a>";
  return text;
}

TEST_F(ReadXMLConfigTest, UnloadableFileGivesTheBuiltInValuesAndSaysSo) {
  // The content is captured by value, because the returned function runs later, when this
  // parameter is gone. Binary mode keeps the bytes as given, on which the expected offsets and the
  // size limit depend. The stream is a temporary, so the file is flushed and closed before it is
  // read.
  const auto write = [](std::string content) {
    return [content](const std::filesystem::path& settings) {
      std::ofstream(settings, std::ios::binary) << content;
    };
  };
  // The cases without a document element report the offset of the text's end: 5 for the blanks, 36
  // for the two plain lines, 6 for the bytes, whose length is given because the first is a null.
  // Sixty-five levels are one beyond the limit. For the size case, the tags take 7 bytes and the
  // blanks the maximum less 6, which makes one byte too many.
  const std::vector<UnloadableCase> cases = {
      {"folder at the file's path",
       [](const std::filesystem::path& settings) { std::filesystem::create_directory(settings); },
       {"XMLParser::setXMLPath(63)      [Error code: 0x00000015]Cound not find file path."}},
      {"empty file", write(""), ParseErrorLines("No document element found at offset 0")},
      {"blanks only", write("  \n\t\n"), ParseErrorLines("No document element found at offset 5")},
      {"not XML", write("Parallel_Transfer=3\nData_Block=2048\n"),
       ParseErrorLines("No document element found at offset 36")},
      {"unreadable bytes", write(std::string("\x00\xff\xfe<\x01\x80", 6)),
       ParseErrorLines("No document element found at offset 6")},
      {"65 levels", write(Nested(65, "")),
       ParseErrorLines("Elements are nested deeper than 64 levels")},
      // Beyond what the tree's readers could take on the stack.
      {"100,000 levels", write(Nested(100'000, "")),
       ParseErrorLines("Elements are nested deeper than 64 levels")},
      {"one byte over 1 MiB", write(Nested(1, std::string(XmlDocument::kMaxBytes - 6, ' '))),
       ParseErrorLines("The file is larger than 1048576 bytes")},
  };
  for (const UnloadableCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case is needed because the first case leaves a directory at the settings
    // path, where the later cases could not write a file.
    const testing::TempDir app;
    // Neither creating one directory nor opening a stream makes the parents, so they must be there
    // before the case runs.
    std::filesystem::create_directories(app.path() / "vlm" / "server" / "quellon");
    c.make(app.path() / "vlm" / "server" / "quellon" / "Velmoran.xml");
    testing::LogCapture log;
    // Most cases expect the code 0, and the folder case expects 0x15. With errno cleared here,
    // that code must have been set during the read.
    errno = 0;
    EXPECT_EQ(readXMLConfig(app.path().string(), log.logger()), Settings::BuiltIn());
    EXPECT_EQ(log.Bodies(),
              Concat({c.parser_lines,
                      {"readXMLConfig(1064)            [Setting]Settings file could not be "
                       "loaded; all settings take their built-in values"},
                      kBuiltInSettingLines}));
  }
}

TEST_F(ReadXMLConfigTest, MissingKeyTakesItsBuiltInValueWithOneLine) {
  WriteSettings(SettingsXml().Remove("Stop_FirmwareUpdate_In_Idle").Text());
  EXPECT_EQ(Read(), FullWith({{&Settings::StopFirmwareUpdateInIdle, 10}}));
  std::vector<std::string> expected = kFullSettingLines;
  // Index 1 is the idle line, the second in the log. The line for the value in force still
  // appears, now with 10, in addition to the line that explains where the 10 came from.
  expected[1] =
      "readXMLConfig(1030)            [Setting]Kill Update Firmware Schedule after idle 10 minute";
  EXPECT_EQ(log_.Bodies(),
            Concat({{LoadedLine(),
                     "readXMLConfig(1066)            [Setting]//Stop_FirmwareUpdate_In_Idle not "
                     "found in the settings file; built-in value 10 is used"},
                    expected}));
}

// The journal shows a setting that took its built-in value as a warning; the values in force
// stay plain information.
TEST_F(ReadXMLConfigTest, FallbackLinesAreWarningsForTheJournal) {
  // Three fallbacks of different kinds: a missing key, an unusable number and an unusable optional
  // address.
  WriteSettings(SettingsXml()
                    .Remove("CompleteSend")
                    .Set("Data_Block", "two")
                    .Append("<Status_Address>x</Status_Address>")
                    .Text());
  // Declared before the logger that holds its address, so it is destroyed after it.
  testing::RecordingSink echo;
  Logger logger(log_.clock(), (dir_.path() / "log.txt").string(), {}, &echo);
  readXMLConfig(AppPath(), logger);
  // The echoed lines are looked at right after this, so lines still in the queue have to be
  // written out first.
  logger.WriteQueuedLines();
  std::vector<int> fallback_lines;
  for (const testing::EchoedLine& line : echo.lines) {
    // The number is taken from behind the first parenthesis; std::stoi stops at the closing one,
    // so "readXMLConfig(1068)" gives 1068. Lines of other priorities must be plain information,
    // which also covers the loaded line.
    if (line.priority == LogPriority::kWarning)
      fallback_lines.push_back(std::stoi(line.text.substr(line.text.find('(') + 1)));
    else
      EXPECT_EQ(line.priority, LogPriority::kInfo) << line.text;
  }
  // Reading order decides: Data_Block is unusable (1068), CompleteSend comes later and is missing
  // (1066), and the optional Status_Address is read last (1068).
  EXPECT_EQ(fallback_lines, (std::vector<int>{1068, 1066, 1068}));
}

TEST_F(ReadXMLConfigTest, FileWithoutAnyKeyLogsEveryKeyInReadingOrder) {
  WriteSettings("<Velmoran/>");
  EXPECT_EQ(Read(), Settings::BuiltIn());
  // This list fixes the reading order of the seventeen keys. It departs from the order of the
  // value lines in two places: Delay_Increase is read ahead of Delay_BASE, and ReSending/Retry
  // ahead of ReSending/LastWait. Other tests with several fallbacks rely on the same order.
  const std::vector<std::string> not_found = {
      "readXMLConfig(1066)            [Setting]//Parallel_Transfer not found in the settings "
      "file; built-in value 2 is used",
      "readXMLConfig(1066)            [Setting]//Stop_FirmwareUpdate_In_Idle not found in the "
      "settings file; built-in value 10 is used",
      "readXMLConfig(1066)            [Setting]//Stop_FirmwareUpdate_In_No_Response not found in "
      "the settings file; built-in value 10 is used",
      "readXMLConfig(1066)            [Setting]//Data_Block not found in the settings file; "
      "built-in value 1024 is used",
      "readXMLConfig(1066)            [Setting]//Broadcast_Delay not found in the settings file; "
      "built-in value 1 is used",
      "readXMLConfig(1066)            [Setting]//Broadcast_Delay_In_Time not found in the "
      "settings file; built-in value 20 is used",
      "readXMLConfig(1066)            [Setting]//CompleteSend not found in the settings file; "
      "built-in value 1 is used",
      "readXMLConfig(1066)            [Setting]//ResendSend not found in the settings file; "
      "built-in value 2 is used",
      "readXMLConfig(1066)            [Setting]//AbandonTolerance not found in the settings file; "
      "built-in value 5 is used",
      "readXMLConfig(1066)            [Setting]//Not_One_Less_Trigger_Client not found in the "
      "settings file; built-in value 20 is used",
      "readXMLConfig(1066)            [Setting]//InitialFile/Delay_Increase not found in the "
      "settings file; built-in value 1 is used",
      "readXMLConfig(1066)            [Setting]//InitialFile/Delay_BASE not found in the "
      "settings file; built-in value 60 is used",
      "readXMLConfig(1066)            [Setting]//InitialFile/MaximumWait not found in the "
      "settings file; built-in value 240 is used",
      "readXMLConfig(1066)            [Setting]//ReSending/Delay not found in the settings file; "
      "built-in value 5 is used",
      "readXMLConfig(1066)            [Setting]//ReSending/Retry not found in the settings file; "
      "built-in value 8 is used",
      "readXMLConfig(1066)            [Setting]//ReSending/LastWait not found in the settings "
      "file; built-in value 50 is used",
      "readXMLConfig(1066)            [Setting]//NextFile/Delay not found in the settings file; "
      "built-in value 5 is used",
  };
  EXPECT_EQ(log_.Bodies(), Concat({{LoadedLine()}, not_found, kBuiltInSettingLines}));
}

TEST_F(ReadXMLConfigTest, DoctypeWithEntitiesLoadsWithoutExpandingThem) {
  // Expanding either entity would give 77 or 42; unexpanded, the texts hold no digits.
  dir_.WriteFile("vlm/server/quellon/secret.txt", "77");
  // The external entity names a file beside the settings file, so resolving it would succeed and
  // be noticed. The internal one needs no file at all. Neither replacement text may reach a
  // setting.
  WriteSettings(SettingsXml()
                    .Prolog("<!DOCTYPE Velmoran SYSTEM \"http://invalid.invalid/v.dtd\" [\n"
                            "  <!ENTITY ext SYSTEM \"secret.txt\">\n"
                            "  <!ENTITY num \"42\">\n"
                            "]>\n")
                    .Set("NextFile/Delay", "&ext;")
                    .Set("ReSending/Retry", "&num;")
                    .Text());
  // Text without digits reads as 0, and 0 is within the range of both keys. The values are
  // therefore taken from the file and no fallback line is expected.
  const Settings expected =
      FullWith({{&Settings::NextFileDelay, 0}, {&Settings::ReSendingRetry, 0}});
  EXPECT_EQ(Read(), expected);
  EXPECT_EQ(log_.Bodies(), Concat({{LoadedLine()}, SettingLines(expected)}));
}

TEST_F(ReadXMLConfigTest, ReadsTheSettingsWithLoggingOff) {
  // A block size of 0 is not usable, so the read also has to replace a value. That must happen
  // with no log to report it in.
  WriteSettings(SettingsXml().Set("Data_Block", "0").Text());
  // A logger separate from the fixture's, whose log must stay empty.
  Logger off(log_.clock(), "");
  EXPECT_EQ(readXMLConfig(AppPath(), off), FullWith({{&Settings::DataBlock, 1024}}));
  EXPECT_THAT(log_.Bodies(), IsEmpty());
}

// The optional status address: read like the others, with its own Setting line before the
// done line only when the file has the element; text that is no address keeps the built-in
// one and says so.
TEST_F(ReadXMLConfigTest, StatusAddressIsReadAndLoggedOnlyWhenTheFileSetsIt) {
  // Expected both for the address that spells it out and for the texts that are rejected; the log
  // tells the two apart.
  constexpr Ipv4Endpoint kBuiltIn = Settings::kDefaultStatusAddress;
  struct Case {
    const char* text;
    std::optional<Ipv4Endpoint> expected;
    const char* shown;  // the Setting line's address
    bool unusable;
  };
  const Case cases[] = {
      {"127.0.0.1:10082", kBuiltIn, "127.0.0.1:10082", false},
      {" 0.0.0.0:8080\n", Ipv4Endpoint{0, 8080}, "0.0.0.0:8080", false},
      {"10.1.2.3", Ipv4Endpoint{0x0A010203, 10082}, "10.1.2.3:10082", false},
      {"off", std::nullopt, "off", false},
      {"OFF", kBuiltIn, "127.0.0.1:10082", true},
      {"localhost:80", kBuiltIn, "127.0.0.1:10082", true},
      {"127.0.0.1:0", kBuiltIn, "127.0.0.1:10082", true},
      {"127.0.0.1:65536", kBuiltIn, "127.0.0.1:10082", true},
      {"127.0.0.1:+80", kBuiltIn, "127.0.0.1:10082", true},
      {"127.0.0.1:", kBuiltIn, "127.0.0.1:10082", true},
      {"10.1.2:80", kBuiltIn, "127.0.0.1:10082", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture per case keeps the lines of earlier cases out, while the settings file in the
    // shared folder is overwritten.
    testing::LogCapture log;
    WriteSettings(SettingsXml()
                      .Append(std::string("  <Status_Address>") + c.text + "</Status_Address>\n")
                      .Text());
    Settings expected = FullSettings();
    expected.StatusAddress = c.expected;
    EXPECT_EQ(readXMLConfig(AppPath(), log.logger()), expected);

    std::vector<std::string> lines = {LoadedLine()};
    // A rejected address still gives a 1061 line further down, showing the built-in address in
    // force. An unusable element thus counts as present for that line.
    if (c.unusable) {
      lines.push_back(
          std::string("readXMLConfig(1068)            [Setting]//Status_Address value \"") +
          c.text + "\" cannot be used; built-in value 127.0.0.1:10082 is used");
    }
    for (const std::string& line : SettingLines(expected)) {
      // Pushed ahead of the done line, which the next statement then adds as usual.
      if (line == kDone)
        lines.push_back(std::string("readXMLConfig(1061)            [Setting]Status address ") +
                        c.shown);
      lines.push_back(line);
    }
    EXPECT_EQ(log.Bodies(), lines);
  }
}

// The optional multicast interface: its text as the file gives it, blanks around it dropped,
// with its own Setting line after the status address's; blanks alone count as no element.
TEST_F(ReadXMLConfigTest, MulticastInterfaceIsReadAndLoggedOnlyWhenTheFileSetsIt) {
  const std::string kStatusLine = "readXMLConfig(1061)            [Setting]Status address off";
  const std::string kInterfaceLine = "readXMLConfig(1063)            [Setting]Multicast interface ";
  struct Case {
    std::string xml;
    std::string expected;
    std::vector<std::string> lines;  // before the done line
  };
  // In the second case the file has the interface before the status address, yet the status line
  // is expected first: the log order is fixed by the reader. In the third case the element holds
  // blanks, so the setting stays empty, and neither a value line nor a fallback line appears.
  const std::vector<Case> cases = {
      {"  <Multicast_Interface> eth1\n</Multicast_Interface>\n", "eth1", {kInterfaceLine + "eth1"}},
      {"  <Multicast_Interface>10.20.0.5</Multicast_Interface>\n"
       "  <Status_Address>off</Status_Address>\n",
       "10.20.0.5",
       {kStatusLine, kInterfaceLine + "10.20.0.5"}},
      {"  <Multicast_Interface>  </Multicast_Interface>\n", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    testing::LogCapture log;
    WriteSettings(SettingsXml().Append(c.xml).Text());
    const Settings read = readXMLConfig(AppPath(), log.logger());
    EXPECT_EQ(read.MulticastInterface, c.expected);

    std::vector<std::string> lines = {LoadedLine()};
    // The lines are generated from the settings just read, so this comparison checks the added
    // lines and their place, not the seventeen values. The second case also changes the status
    // address, which is checked through its line.
    for (const std::string& line : SettingLines(read)) {
      if (line == kDone)
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
      lines.push_back(line);
    }
    EXPECT_EQ(log.Bodies(), lines);
  }
}

// The optional prompt-round settings: logged after the other optional ones when the file has
// them; a value that cannot be used leaves the setting out, with a line saying so.
TEST_F(ReadXMLConfigTest, PromptSettingsAreReadAndLoggedOnlyWhenTheFileSetsThem) {
  const std::string kExpectedLine = "readXMLConfig(1065)            [Setting]First file expected ";
  const std::string kPromptLine = "readXMLConfig(1067)            [Setting]Prompt resending ";
  const std::string kLeftOut = "readXMLConfig(1068)            [Setting]";
  const std::string kStalledLine =
      "readXMLConfig(1081)            [Setting]Count stalled resend rounds only ";
  const std::string kSilentLine =
      "readXMLConfig(1083)            [Setting]Skip silent clients in prompt rounds ";
  struct Case {
    std::string xml;
    std::optional<int32_t> expected_clients;
    std::optional<bool> prompt;
    std::vector<std::string> fallback_lines;  // before the Setting lines
    std::vector<std::string> lines;           // before the done line
    // The defaults let the earlier rows leave out the last two members.
    std::optional<bool> count_stalled = std::nullopt;
    std::optional<bool> skip_silent = std::nullopt;
  };
  // These settings have no built-in value, so an unusable text leaves them unset and the line says
  // so. Blanks around a number are dropped, and a switch takes just 0 or 1, so on and yes are
  // refused. A client count of 0 is refused too, as is 2147483648, one more than an int32_t holds.
  // A bad value does not affect its neighbours: in the last row Skip_Silent is still taken.
  const std::vector<Case> cases = {
      {"<InitialFile><Expected_Clients>8</Expected_Clients></InitialFile>"
       "<ReSending><Prompt> 1 </Prompt></ReSending>",
       8,
       true,
       {},
       {kExpectedLine + "clients 8", kPromptLine + "on"}},
      {"<ReSending><Prompt>0</Prompt></ReSending>", std::nullopt, false, {}, {kPromptLine + "off"}},
      {"<InitialFile><Expected_Clients>0</Expected_Clients></InitialFile>"
       "<ReSending><Prompt>on</Prompt></ReSending>",
       std::nullopt,
       std::nullopt,
       {kLeftOut +
            "//InitialFile/Expected_Clients value \"0\" cannot be used; the setting is left out",
        kLeftOut + "//ReSending/Prompt value \"on\" cannot be used; the setting is left out"},
       {}},
      {"<InitialFile><Expected_Clients>2147483648</Expected_Clients></InitialFile>",
       std::nullopt,
       std::nullopt,
       {kLeftOut + "//InitialFile/Expected_Clients value \"2147483648\" cannot be used; the "
                   "setting is left out"},
       {}},
      {"<ReSending><Prompt>1</Prompt><Count_Stalled_Rounds>1</Count_Stalled_Rounds>"
       "<Skip_Silent> 0 </Skip_Silent></ReSending>",
       std::nullopt,
       true,
       {},
       {kPromptLine + "on", kStalledLine + "on", kSilentLine + "off"},
       true,
       false},
      {"<ReSending><Count_Stalled_Rounds>yes</Count_Stalled_Rounds>"
       "<Skip_Silent>1</Skip_Silent></ReSending>",
       std::nullopt,
       std::nullopt,
       {kLeftOut + "//ReSending/Count_Stalled_Rounds value \"yes\" cannot be used; the setting "
                   "is left out"},
       {kSilentLine + "on"},
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    testing::LogCapture log;
    WriteSettings(SettingsXml().Append(c.xml).Text());
    Settings expected = FullSettings();
    expected.InitialFileExpectedClients = c.expected_clients;
    expected.ReSendingPrompt = c.prompt;
    expected.ReSendingCountStalledRounds = c.count_stalled;
    expected.ReSendingSkipSilent = c.skip_silent;
    EXPECT_EQ(readXMLConfig(AppPath(), log.logger()), expected);

    // The expected log has two places for a case's own lines: fallback lines go right behind the
    // loaded line, and value lines go directly ahead of the done line.
    std::vector<std::string> lines = {LoadedLine()};
    lines.insert(lines.end(), c.fallback_lines.begin(), c.fallback_lines.end());
    for (const std::string& line : SettingLines(expected)) {
      if (line == kDone)
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
      lines.push_back(line);
    }
    EXPECT_EQ(log.Bodies(), lines);
  }
}

// The optional pacing switches: logged after the other optional ones when the file has them; a
// value other than 0 or 1 leaves the setting out, with a line saying so.
TEST_F(ReadXMLConfigTest, PaceSettingsAreReadAndLoggedOnlyWhenTheFileSetsThem) {
  const std::string kSmoothLine = "readXMLConfig(1073)            [Setting]Smooth pacing ";
  const std::string kAdaptiveLine = "readXMLConfig(1075)            [Setting]Adaptive pacing ";
  const std::string kLeftOut = "readXMLConfig(1068)            [Setting]";
  struct Case {
    std::string xml;
    std::optional<bool> smooth;
    std::optional<bool> adaptive;
    std::vector<std::string> fallback_lines;  // before the Setting lines
    std::vector<std::string> lines;           // before the done line
  };
  // An unset switch and one set to 0 are different results: the first row expects false and a line
  // saying off, the second leaves Smooth without a value and without a line. In the last row 2 is
  // refused, so a number other than 1 does not simply count as on.
  const std::vector<Case> cases = {
      {"<Pace><Smooth>1</Smooth><Adaptive> 0 </Adaptive></Pace>",
       true,
       false,
       {},
       {kSmoothLine + "on", kAdaptiveLine + "off"}},
      {"<Pace><Adaptive>1</Adaptive></Pace>", std::nullopt, true, {}, {kAdaptiveLine + "on"}},
      {"<Pace><Smooth>yes</Smooth><Adaptive>2</Adaptive></Pace>",
       std::nullopt,
       std::nullopt,
       {kLeftOut + "//Pace/Smooth value \"yes\" cannot be used; the setting is left out",
        kLeftOut + "//Pace/Adaptive value \"2\" cannot be used; the setting is left out"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    testing::LogCapture log;
    WriteSettings(SettingsXml().Append(c.xml).Text());
    Settings expected = FullSettings();
    expected.PaceSmooth = c.smooth;
    expected.PaceAdaptive = c.adaptive;
    EXPECT_EQ(readXMLConfig(AppPath(), log.logger()), expected);

    std::vector<std::string> lines = {LoadedLine()};
    lines.insert(lines.end(), c.fallback_lines.begin(), c.fallback_lines.end());
    for (const std::string& line : SettingLines(expected)) {
      if (line == kDone)
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
      lines.push_back(line);
    }
    EXPECT_EQ(log.Bodies(), lines);
  }
}

// Where each value in force came from, key by key in reading order, the optional keys last.
TEST_F(ReadXMLConfigTest, SourcesSayWhereEachValueCameFrom) {
  // Builds the expected sources for a read in which the seventeen keys share one origin.
  // SettingValues supplies the keys in reading order, and the callback supplies the text, because
  // that differs by origin: nothing without a file, the parser's reason for a broken one, the
  // written number for a loaded one.
  const auto every_key = [](const Settings& settings, SettingOrigin origin,
                            const std::function<std::string(int32_t)>& text) {
    std::vector<SettingSource> sources;
    for (const auto& [key, value] : SettingValues(settings))
      sources.push_back({"//" + key, origin, text(value)});
    return sources;
  };
  const auto none = [](int32_t) { return std::string(); };
  const auto written = [](int32_t value) { return std::to_string(value); };
  // Starts with an entry that no read produces, to show that the call replaces the list's content
  // instead of adding to it. The same list is then reused for the later reads.
  std::vector<SettingSource> sources = {{"stale", SettingOrigin::kFile, ""}};

  readXMLConfig(AppPath(), log_.logger(), &sources);
  EXPECT_EQ(sources, every_key(Settings::BuiltIn(), SettingOrigin::kNoFile, none));

  // With a file that cannot be loaded, each key carries the parser's reason as its text, even
  // Data_Block, whose value stands ahead of the error.
  WriteSettings("<?xml version=\"1.0\"?>\n<Velmoran><Data_Block>1</Data_Blok></Velmoran>\n");
  readXMLConfig(AppPath(), log_.logger(), &sources);
  EXPECT_EQ(sources, every_key(Settings::BuiltIn(), SettingOrigin::kUnloadable, [](int32_t) {
              return std::string("Start-end tags mismatch at offset 47");
            }));

  WriteSettings(SettingsXml()
                    .Set("Parallel_Transfer", "two")
                    .Remove("Data_Block")
                    .Set("AbandonTolerance", "  12abc")
                    .Append("<Status_Address>10.1.2:80</Status_Address>"
                            "<Multicast_Interface> eth1 </Multicast_Interface>")
                    .Text());
  readXMLConfig(AppPath(), log_.logger(), &sources);
  // Starts from a fully read file; the entries that differ are replaced below by their index in
  // reading order.
  std::vector<SettingSource> expected = every_key(FullSettings(), SettingOrigin::kFile, written);
  // Indexes 0, 3 and 8 are Parallel_Transfer, Data_Block and AbandonTolerance. The text is what
  // the file holds, not what was made of it: "  12abc" keeps its blanks and letters and counts as
  // read from the file, although the value in force is 12. A missing key has no text.
  expected[0] = {"//Parallel_Transfer", SettingOrigin::kUnusable, "two"};
  expected[3] = {"//Data_Block", SettingOrigin::kMissing, ""};
  expected[8] = {"//AbandonTolerance", SettingOrigin::kFile, "  12abc"};
  // Optional keys follow the seventeen only when the file has the element, which is why the first
  // two lists end without them. The interface keeps its surrounding blanks here, while the setting
  // itself is trimmed.
  expected.push_back({"//Status_Address", SettingOrigin::kUnusable, "10.1.2:80"});
  expected.push_back({"//Multicast_Interface", SettingOrigin::kFile, " eth1 "});
  EXPECT_EQ(sources, expected);

  // Blanks inside a CDATA section are used for the interface, to check that they count as no value
  // as well. Such an element is still listed, with the origin of a missing key, and a status
  // address of off is an ordinary value from the file.
  WriteSettings(SettingsXml()
                    .Append("<Status_Address>off</Status_Address>"
                            "<Multicast_Interface><![CDATA[  ]]></Multicast_Interface>")
                    .Text());
  readXMLConfig(AppPath(), log_.logger(), &sources);
  expected = every_key(FullSettings(), SettingOrigin::kFile, written);
  expected.push_back({"//Status_Address", SettingOrigin::kFile, "off"});
  expected.push_back({"//Multicast_Interface", SettingOrigin::kMissing, ""});
  EXPECT_EQ(sources, expected);
}

// The reading rules' edge cases and the load-time replacement of unusable values.
struct EdgeCase {
  // Becomes part of the test's name, so it must be unique among the cases and made of letters and
  // digits.
  std::string name;
  std::string xml;
  // The values in force after replacement, which also produce the expected Setting lines.
  Settings expected;
  // The lines between the "Loaded" line and the Setting lines.
  std::vector<std::string> fallback_lines;
  // A Setting line the case is about, when there is one.
  std::string shown_line;
};

// Builds the table while GoogleTest registers the tests, before a fixture or a folder exists. A
// row therefore holds just text and expected values, and the test writes the file when it runs.
std::vector<EdgeCase> EdgeCases() {
  const std::string kShown = "            [Setting]";
  // Two questions decide a row: which number the text reads as, and whether the key accepts it.
  // "abc" reads as 0, which Broadcast_Delay takes and Data_Block replaces by 1024. Numbers outside
  // int32_t are replaced, as are negative ones; narrower limits hold for Data_Block (1 to 12367)
  // and for the no-response time (up to 357913). Empty or blank elements count as not found.
  // Quoted text is cut after 64 characters, so 70 letters show as 64. Nesting is allowed to 64
  // levels: root, 62 wrappers and the key itself.
  return {
      {"LastWait35IsShownAsThreePointFive",
       SettingsXml().Set("ReSending/LastWait", "35").Text(),
       FullWith({{&Settings::ReSendingLastWait, 35}}),
       {},
       "readXMLConfig(1056)            [Setting]Resending and last wait 3.5 second"},
      {"LeadingBlanksThenLettersReadAsTheDigits",
       SettingsXml().Set("AbandonTolerance", "  12abc").Text(),
       FullWith({{&Settings::AbandonTolerance, 12}}),
       {},
       "readXMLConfig(1044)            [Setting]AbandonTolerance 12"},
      {"LettersAloneReadAsZero",
       SettingsXml().Set("Broadcast_Delay", "abc").Text(),
       FullWith({{&Settings::BroadcastDelay, 0}}),
       {},
       "readXMLConfig(1036)            [Setting]Broadcast delay 0 millisecond"},
      {"LettersAloneGiveAnUnusableDataBlock",
       SettingsXml().Set("Data_Block", "abc").Text(),
       FullWith({{&Settings::DataBlock, 1024}}),
       {std::string(kUnusable) +
        "//Data_Block value \"abc\" cannot be used; built-in value 1024 is used"},
       "readXMLConfig(1034)            [Setting]Data Block 1024 Byte"},
      {"WordForANumberIsQuotedAsWritten",
       SettingsXml().Set("Parallel_Transfer", "two").Text(),
       FullWith({{&Settings::ParallelTransfer, 2}}),
       {std::string(kUnusable) +
        "//Parallel_Transfer value \"two\" cannot be used; built-in value 2 is used"},
       "readXMLConfig(1028)            [Setting]Max Transfer Task 2"},
      {"LongUnusableTextIsQuotedInPart",
       SettingsXml().Set("Data_Block", std::string(70, 'x')).Text(),
       FullWith({{&Settings::DataBlock, 1024}}),
       {std::string(kUnusable) + "//Data_Block value \"" + std::string(64, 'x') +
        "\" cannot be used; built-in value 1024 is used"},
       ""},
      {"NegativeRetryIsReplaced",
       SettingsXml().Set("ReSending/Retry", "-5").Text(),
       FullWith({{&Settings::ReSendingRetry, 8}}),
       {std::string(kUnusable) +
        "//ReSending/Retry value \"-5\" cannot be used; built-in value 8 is used"},
       "readXMLConfig(1058)            [Setting]Resending maximum retry 8"},
      {"NegativeWaitIsReplaced",
       SettingsXml().Set("InitialFile/MaximumWait", "-1").Text(),
       FullWith({{&Settings::InitialFileMaximumWait, 240}}),
       {std::string(kUnusable) +
        "//InitialFile/MaximumWait value \"-1\" cannot be used; built-in value 240 is used"},
       ""},
      {"PlusSignIsTaken",
       SettingsXml().Set("InitialFile/Delay_Increase", "+4").Text(),
       FullWith({{&Settings::InitialFileDelayIncrease, 4}}),
       {},
       "readXMLConfig(1050)            [Setting]First file delay increase 4 second"},
      {"DelayOutsideTheGroupsMatchesNoKey",
       SettingsXml()
           .Remove("NextFile/Delay")
           .Append("  <Delay>9</Delay>\n  <Other><Delay>9</Delay></Other>\n")
           .Text(),
       FullWith({{&Settings::NextFileDelay, 5}}),
       {std::string(kNotFound) +
        "//NextFile/Delay not found in the settings file; built-in value 5 is used"},
       "readXMLConfig(1060)            [Setting]New file delay 5 second"},
      {"DeeplyNestedDataBlockMatches",
       SettingsXml()
           .Remove("Data_Block")
           .Append("  <a><b><c><d><Data_Block>4096</Data_Block></d></c></b></a>\n")
           .Text(),
       FullWith({{&Settings::DataBlock, 4096}}),
       {},
       "readXMLConfig(1034)            [Setting]Data Block 4096 Byte"},
      // The document element is the first level.
      {"DataBlockAt63LevelsMatches",
       SettingsXml()
           .Remove("Data_Block")
           .Append(Nested(61, "<Data_Block>4096</Data_Block>"))
           .Text(),
       FullWith({{&Settings::DataBlock, 4096}}),
       {},
       "readXMLConfig(1034)            [Setting]Data Block 4096 Byte"},
      {"DataBlockAt64LevelsMatches",
       SettingsXml()
           .Remove("Data_Block")
           .Append(Nested(62, "<Data_Block>4096</Data_Block>"))
           .Text(),
       FullWith({{&Settings::DataBlock, 4096}}),
       {},
       "readXMLConfig(1034)            [Setting]Data Block 4096 Byte"},
      {"GroupInsideOtherElementsMatches",
       SettingsXml()
           .Remove("ReSending/Retry")
           .Append("  <deep><ReSending><Retry>11</Retry></ReSending></deep>\n")
           .Text(),
       FullWith({{&Settings::ReSendingRetry, 11}}),
       {},
       "readXMLConfig(1058)            [Setting]Resending maximum retry 11"},
      {"FirstOfTwoDataBlocksCounts",
       SettingsXml().Prepend("  <Data_Block>512</Data_Block>\n").Text(),
       FullWith({{&Settings::DataBlock, 512}}),
       {},
       "readXMLConfig(1034)            [Setting]Data Block 512 Byte"},
      {"LargestInt32IsUsable",
       SettingsXml().Set("Parallel_Transfer", "2147483647").Text(),
       FullWith({{&Settings::ParallelTransfer, 2147483647}}),
       {},
       "readXMLConfig(1028)            [Setting]Max Transfer Task 2147483647"},
      {"ValueJustBeyondInt32IsReplaced",
       SettingsXml().Set("Broadcast_Delay", "2147483648").Text(),
       FullWith({{&Settings::BroadcastDelay, 1}}),
       {std::string(kUnusable) +
        "//Broadcast_Delay value \"2147483648\" cannot be used; built-in value 1 is used"},
       "readXMLConfig(1036)            [Setting]Broadcast delay 1 millisecond"},
      {"ValueFarBeyondInt32IsReplaced",
       SettingsXml().Set("Parallel_Transfer", "99999999999999999999").Text(),
       FullWith({{&Settings::ParallelTransfer, 2}}),
       {std::string(kUnusable) + "//Parallel_Transfer value \"99999999999999999999\" cannot be "
                                 "used; built-in value 2 is used"},
       "readXMLConfig(1028)            [Setting]Max Transfer Task 2"},
      {"ValueBelowInt32ClampsAndIsReplaced",
       SettingsXml().Set("NextFile/Delay", "-99999999999").Text(),
       FullWith({{&Settings::NextFileDelay, 5}}),
       {std::string(kUnusable) +
        "//NextFile/Delay value \"-99999999999\" cannot be used; built-in value 5 is used"},
       ""},
      {"LargestNoResponseIsUsable",
       SettingsXml().Set("Stop_FirmwareUpdate_In_No_Response", "357913").Text(),
       FullWith({{&Settings::StopFirmwareUpdateInNoResponse, 357913}}),
       {},
       ""},
      {"NoResponseWhoseCountdownOverflowsIsReplaced",
       SettingsXml().Set("Stop_FirmwareUpdate_In_No_Response", "357914").Text(),
       FullWith({{&Settings::StopFirmwareUpdateInNoResponse, 10}}),
       {std::string(kUnusable) + "//Stop_FirmwareUpdate_In_No_Response value \"357914\" cannot be "
                                 "used; built-in value 10 is used"},
       ""},
      {"HugeNoResponseIsReplaced",
       SettingsXml().Set("Stop_FirmwareUpdate_In_No_Response", "99999999999").Text(),
       FullWith({{&Settings::StopFirmwareUpdateInNoResponse, 10}}),
       {std::string(kUnusable) + "//Stop_FirmwareUpdate_In_No_Response value \"99999999999\" "
                                 "cannot be used; built-in value 10 is used"},
       ""},
      {"LargestDataBlockIsUsable",
       SettingsXml().Set("Data_Block", "12367").Text(),
       FullWith({{&Settings::DataBlock, 12367}}),
       {},
       ""},
      {"SmallestDataBlockIsUsable",
       SettingsXml().Set("Data_Block", "1").Text(),
       FullWith({{&Settings::DataBlock, 1}}),
       {},
       ""},
      {"DataBlockBeyondTheDatagramIsReplaced",
       SettingsXml().Set("Data_Block", "12368").Text(),
       FullWith({{&Settings::DataBlock, 1024}}),
       {std::string(kUnusable) +
        "//Data_Block value \"12368\" cannot be used; built-in value 1024 is used"},
       ""},
      {"ZeroNoResponseIsReplaced",
       SettingsXml().Set("Stop_FirmwareUpdate_In_No_Response", "0").Text(),
       FullWith({{&Settings::StopFirmwareUpdateInNoResponse, 10}}),
       {std::string(kUnusable) + "//Stop_FirmwareUpdate_In_No_Response value \"0\" cannot be used; "
                                 "built-in value 10 is used"},
       "readXMLConfig(1032)            [Setting]Kill Update Firmware Schedule after no response "
       "10 minute"},
      {"ZeroCountsAndLimitAreReplacedInReadingOrder",
       SettingsXml()
           .Set("ResendSend", "0")
           .Set("CompleteSend", "0")
           .Set("Broadcast_Delay_In_Time", "0")
           .Set("Parallel_Transfer", "0")
           .Text(),
       FullWith({{&Settings::ParallelTransfer, 2},
                 {&Settings::BroadcastDelayInTime, 20},
                 {&Settings::CompleteSend, 1},
                 {&Settings::ResendSend, 2}}),
       {std::string(kUnusable) +
            "//Parallel_Transfer value \"0\" cannot be used; built-in value 2 is used",
        std::string(kUnusable) +
            "//Broadcast_Delay_In_Time value \"0\" cannot be used; built-in value 20 is used",
        std::string(kUnusable) +
            "//CompleteSend value \"0\" cannot be used; built-in value 1 is used",
        std::string(kUnusable) +
            "//ResendSend value \"0\" cannot be used; built-in value 2 is used"},
       ""},
      {"ZeroWaitsDelaysCountsAndTolerancesAreUsable",
       SettingsXml()
           .Set("Stop_FirmwareUpdate_In_Idle", "0")
           .Set("Broadcast_Delay", "0")
           .Set("AbandonTolerance", "0")
           .Set("Not_One_Less_Trigger_Client", "0")
           .Set("InitialFile/Delay_BASE", "0")
           .Set("InitialFile/Delay_Increase", "0")
           .Set("InitialFile/MaximumWait", "0")
           .Set("ReSending/Delay", "0")
           .Set("ReSending/Retry", "0")
           .Set("ReSending/LastWait", "0")
           .Set("NextFile/Delay", "0")
           .Text(),
       FullWith({{&Settings::StopFirmwareUpdateInIdle, 0},
                 {&Settings::BroadcastDelay, 0},
                 {&Settings::AbandonTolerance, 0},
                 {&Settings::NotOneLessTriggerClient, 0},
                 {&Settings::InitialFileDelayBase, 0},
                 {&Settings::InitialFileDelayIncrease, 0},
                 {&Settings::InitialFileMaximumWait, 0},
                 {&Settings::ReSendingDelay, 0},
                 {&Settings::ReSendingRetry, 0},
                 {&Settings::ReSendingLastWait, 0},
                 {&Settings::NextFileDelay, 0}}),
       {},
       "readXMLConfig(1056)            [Setting]Resending and last wait 0.0 second"},
      {"EmptyElementTakesTheBuiltInValue",
       SettingsXml().Set("ReSending/Delay", "").Text(),
       FullWith({{&Settings::ReSendingDelay, 5}}),
       {std::string(kNotFound) +
        "//ReSending/Delay not found in the settings file; built-in value 5 is used"},
       ""},
      {"WhiteSpaceOnlyElementTakesTheBuiltInValue",
       SettingsXml().Set("CompleteSend", "  \n  ").Text(),
       FullWith({{&Settings::CompleteSend, 1}}),
       {std::string(kNotFound) +
        "//CompleteSend not found in the settings file; built-in value 1 is used"},
       ""},
      {"FallbackLinesFollowTheReadingOrder",
       SettingsXml()
           .Remove("InitialFile/Delay_BASE")
           .Set("InitialFile/Delay_Increase", "-2")
           .Text(),
       FullWith({{&Settings::InitialFileDelayBase, 60}, {&Settings::InitialFileDelayIncrease, 1}}),
       {std::string(kUnusable) +
            "//InitialFile/Delay_Increase value \"-2\" cannot be used; built-in value 1 is used",
        std::string(kNotFound) +
            "//InitialFile/Delay_BASE not found in the settings file; built-in value 60 is used"},
       ""},
  };
}

// Stands in the anonymous namespace because EdgeCase does, which is where the lookup searches. A
// failed case is then shown by its name instead of a dump of its members.
void PrintTo(const EdgeCase& c, std::ostream* out) {
  *out << c.name;
}

// Adds the parameter to the existing fixture through WithParamInterface. TestWithParam would bring
// in ::testing::Test a second time, as ReadXMLConfigTest already derives from it.
class ReadXMLConfigEdgeCase : public ReadXMLConfigTest,
                              public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ReadXMLConfigEdgeCase, GivesTheValuesInForceAndLogsThem) {
  const EdgeCase& c = GetParam();
  WriteSettings(c.xml);
  EXPECT_EQ(Read(), c.expected);
  const std::vector<std::string> bodies = log_.Bodies();
  // Compares the whole log, so an extra, missing or misplaced line fails the case even when the
  // values are right.
  EXPECT_EQ(bodies, Concat({{LoadedLine()}, c.fallback_lines, SettingLines(c.expected)}));
  // The lines compared above come from SettingLines. A row's shown line is a literal, which checks
  // the wording for that value independently of the helper, for instance 3.5 for a last wait of
  // 35. Rows without one leave it empty.
  if (!c.shown_line.empty()) {
    EXPECT_THAT(bodies, Contains(c.shown_line));
  }
}

INSTANTIATE_TEST_SUITE_P(SettingsFiles, ReadXMLConfigEdgeCase, ::testing::ValuesIn(EdgeCases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& param_info) {
                           // Names each test after its row instead of its index, so rows can be
                           // added or moved without renaming the others.
                           return param_info.param.name;
                         });

}  // namespace
}  // namespace velmoran
