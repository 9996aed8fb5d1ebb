/*
 * Drives XMLParser with real files in a temporary directory and checks its return codes, its state
 * and the exact text it logs. A test loads a document with setXMLPath, then queries it through
 * selectNodes, which fills node_list, or ReadValue, which converts the first match to an integer
 * and leaves its text in value_text. The two report differently: setXMLPath returns 1 on success
 * and 0 on failure, while selectNodes returns 0 on success. Log entries pile up over a test, so
 * expected lists start with the entry of the first load.
 */
#include "config/xml_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

// 47 is the offset of the mismatched end tag.
constexpr const char* kMalformed =
    "<?xml version=\"1.0\"?>\n<Velmoran><Data_Block>1</Data_Blok></Velmoran>\n";

// Needed for multi-byte characters, since the fill constructor of std::string repeats a single
// char only. A count of zero or less gives an empty string.
std::string Repeat(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i)
    repeated += text;
  return repeated;
}

class XMLParserTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.WriteFile(name, content).string();
  }
  // No test writes a file of this name, so the directory exists but the file does not.
  std::string Missing() const { return (dir_.path() / "absent.xml").string(); }
  // Log entries are compared whole, so the number and both spaces before the bracket are part of
  // the expectation.
  std::string LoadedLine(const std::string& path) const {
    return "XMLParser::initXMLParser(213)  [Loaded] " + path;
  }

  testing::TempDir dir_;
  // Must stay declared before parser_, which is built from its logger; members are destroyed in
  // reverse order, so the parser also goes first.
  testing::LogCapture log_;
  XMLParser parser_{log_.logger()};
};

TEST_F(XMLParserTest, SetXMLPathOnAMissingFileLogsTheErrorAndCreatesNoDocument) {
  EXPECT_EQ(parser_.setXMLPath(Missing()), 0);
  EXPECT_FALSE(parser_.loaded());
  EXPECT_FALSE(parser_.has_document());
  // The adjacent literals join into one string, so this expects a single log entry, not two.
  EXPECT_THAT(log_.Bodies(), ElementsAre("XMLParser::setXMLPath(63)      [Error code: 0x00000002]"
                                         "Cound not find file path."));
}

TEST_F(XMLParserTest, SetXMLPathLoadsAFileAndLogsItsPath) {
  const std::string path = Write("a.xml", "<r><k>1</k></r>");
  EXPECT_EQ(parser_.setXMLPath(path), 1);
  EXPECT_TRUE(parser_.loaded());
  EXPECT_EQ(parser_.path(), path);
  EXPECT_THAT(log_.Bodies(), ElementsAre(LoadedLine(path)));
}

TEST_F(XMLParserTest, BackslashPathLoadsAndIsLoggedInItsBackslashForm) {
  Write("sub/a.xml", "<r><k>1</k></r>");
  // The file was written with forward slashes; only the last two separators differ here, and the
  // log must show them as given, not converted.
  const std::string path = dir_.path().string() + "\\sub\\a.xml";
  EXPECT_EQ(parser_.setXMLPath(path), 1);
  EXPECT_EQ(parser_.ReadValue("//k"), 1);
  EXPECT_THAT(log_.Bodies(), ElementsAre(LoadedLine(path)));
}

TEST_F(XMLParserTest, MalformedFileLogsTheParseErrorThenTheLoadFailure) {
  const std::string path = Write("bad.xml", kMalformed);
  errno = EACCES;  // the detail shows the thread's last error, not the parse error code
  EXPECT_EQ(parser_.setXMLPath(path), 0);
  EXPECT_FALSE(parser_.loaded());
  // A failed parse still leaves a document object behind, unlike a missing file. That object holds
  // the parse error which ReportParseError describes.
  EXPECT_TRUE(parser_.has_document());
  // EACCES is 13, hence 0x0000000D. Offset 47 counts from zero: 22 bytes for the declaration and
  // its line break, 10 for the root tag, 12 for the Data_Block tag, 1 for the digit and 2 for the
  // opening of the end tag.
  EXPECT_THAT(log_.Bodies(),
              ElementsAre("XMLParser::ReportParseError(270) [Error code: 0x0000000D]"
                          "Failed to load DOM. Start-end tags mismatch at offset 47 ",
                          "XMLParser::initXMLParser(220)  Load KVD.xml failed."));
  // Called after the log check, so anything it logs cannot upset the expected list. The result
  // stays negative as long as the failed document is held.
  EXPECT_LT(parser_.ReportParseError("again"), 0);
}

TEST_F(XMLParserTest, EmptyFileFailsToLoad) {
  const std::string path = Write("empty.xml", "");
  // Set after the file is written, because writing may itself change errno, and the logged code is
  // taken from it.
  errno = 0;
  EXPECT_EQ(parser_.setXMLPath(path), 0);
  EXPECT_THAT(log_.Bodies(),
              ElementsAre("XMLParser::ReportParseError(270) [Error code: 0x00000000]"
                          "Failed to load DOM. No document element found at offset 0 ",
                          "XMLParser::initXMLParser(220)  Load KVD.xml failed."));
}

TEST_F(XMLParserTest, FailedLoadLeavesTheParserUsableForAnotherPath) {
  EXPECT_EQ(parser_.setXMLPath(Write("bad.xml", kMalformed)), 0);
  // The malformed file has a Data_Block holding 1 ahead of its error; nothing of that partial
  // parse may be readable.
  EXPECT_EQ(parser_.ReadValue("//Data_Block"), std::nullopt);
  const std::string good = Write("good.xml", "<r><Data_Block>7</Data_Block></r>");
  EXPECT_EQ(parser_.setXMLPath(good), 1);
  EXPECT_TRUE(parser_.loaded());
  EXPECT_EQ(parser_.ReadValue("//Data_Block"), 7);
}

TEST_F(XMLParserTest, SetXMLPathTwiceReplacesTheFirstDocument) {
  const std::string first = Write("a.xml", "<r><k>1</k><only_a>5</only_a></r>");
  const std::string second = Write("b.xml", "<r><k>2</k></r>");
  EXPECT_EQ(parser_.setXMLPath(first), 1);
  EXPECT_EQ(parser_.ReadValue("//k"), 1);
  EXPECT_EQ(parser_.setXMLPath(second), 1);
  EXPECT_EQ(parser_.path(), second);
  EXPECT_EQ(parser_.ReadValue("//k"), 2);
  // This element exists in the first file only, so finding it would mean the documents were merged
  // or the old one was kept.
  EXPECT_EQ(parser_.ReadValue("//only_a"), std::nullopt);
  EXPECT_THAT(log_.Bodies(), ElementsAre(LoadedLine(first), LoadedLine(second)));
}

TEST_F(XMLParserTest, SetXMLPathToAMissingFileReleasesTheLoadedDocument) {
  EXPECT_EQ(parser_.setXMLPath(Write("a.xml", "<r><k>1</k></r>")), 1);
  EXPECT_EQ(parser_.setXMLPath(Missing()), 0);
  EXPECT_FALSE(parser_.loaded());
  EXPECT_FALSE(parser_.has_document());
  EXPECT_EQ(parser_.path(), "");
  // Back to the result of a parser that never loaded anything: 1, not the 0 of a query that ran.
  EXPECT_EQ(parser_.selectNodes("//k"), 1);
  EXPECT_EQ(parser_.ReadValue("//k"), std::nullopt);
}

TEST_F(XMLParserTest, SelectNodesWithoutADocumentReturnsOne) {
  EXPECT_EQ(parser_.selectNodes("//k"), 1);
  EXPECT_EQ(parser_.node_list(), std::nullopt);
  EXPECT_EQ(parser_.ReadValue("//k"), std::nullopt);
  EXPECT_THAT(log_.Bodies(), IsEmpty());
}

TEST_F(XMLParserTest, SelectNodesGivesTheNodeTextsInDocumentOrder) {
  // The middle k sits one level deeper, so the expected order shows that position in the file
  // counts, not depth.
  parser_.setXMLPath(Write("a.xml", "<r><k>1</k><g><k>2</k></g><k>3</k></r>"));
  EXPECT_EQ(parser_.selectNodes("//k"), 0);
  ASSERT_TRUE(parser_.node_list().has_value());
  EXPECT_THAT(*parser_.node_list(), ElementsAre("1", "2", "3"));
}

TEST_F(XMLParserTest, ExpressionMatchingNoNodeGivesAnEmptyListAndNoValue) {
  const std::string path = Write("a.xml", "<r><k>1</k></r>");
  parser_.setXMLPath(path);
  EXPECT_EQ(parser_.selectNodes("//absent"), 0);
  // An engaged but empty list means the query ran and matched nothing; nullopt means it did not
  // yield a list. The assertion also guards the dereference below.
  ASSERT_TRUE(parser_.node_list().has_value());
  EXPECT_THAT(*parser_.node_list(), IsEmpty());
  EXPECT_EQ(parser_.ReadValue("//absent"), std::nullopt);
  EXPECT_THAT(log_.Bodies(), ElementsAre(LoadedLine(path)));
}

TEST_F(XMLParserTest, InvalidXPathReturnsOneAndLogsNothing) {
  const std::string path = Write("a.xml", "<r><k>1</k></r>");
  parser_.setXMLPath(path);
  // Some of these defeat simple bracket counting: one has as many closing as opening brackets but
  // in the wrong order, another has its only closing bracket inside quotes.
  for (const char* xpath : {"//[", "", "//k[", "1] | /r[1", "//k[.=']'", "count(", "//k)"}) {
    // Fills the node list first, so the nullopt below proves that a failed query clears the
    // earlier result.
    EXPECT_EQ(parser_.selectNodes("//k"), 0);
    EXPECT_EQ(parser_.selectNodes(xpath), 1) << xpath;
    EXPECT_EQ(parser_.node_list(), std::nullopt) << xpath;
    EXPECT_EQ(parser_.ReadValue(xpath), std::nullopt) << xpath;
  }
  EXPECT_THAT(log_.Bodies(), ElementsAre(LoadedLine(path)));
}

TEST_F(XMLParserTest, ExpressionThatGivesNoNodeSetReportsAndReturnsTwo) {
  const std::string path = Write("a.xml", "<r><k>1</k></r>");
  parser_.setXMLPath(path);
  errno = EACCES;
  // The expression is valid XPath but yields a number, which sets 2 apart from the 1 of a syntax
  // error.
  EXPECT_EQ(parser_.selectNodes("count(//k)"), 2);
  EXPECT_EQ(parser_.node_list(), std::nullopt);
  EXPECT_THAT(log_.Bodies(), ElementsAre(LoadedLine(path),
                                         "XMLParser::ReportParseError(270) [Error code: 0x0000000D]"
                                         "Error while calling selectNodes.  "));
}

TEST_F(XMLParserTest, NumberStringAndBooleanExpressionsAllReturnTwo) {
  parser_.setXMLPath(Write("a.xml", "<r><k>1</k></r>"));
  // The quoted bracket in the string() case is legal, so it must get 2 here, not be rejected as
  // malformed with 1.
  for (const char* xpath : {"1 + 1", "'text'", "string(//k[. = ']'])", "//k = 1", "true()"}) {
    EXPECT_EQ(parser_.selectNodes(xpath), 2) << xpath;
    EXPECT_EQ(parser_.ReadValue(xpath), std::nullopt) << xpath;
  }
}

TEST_F(XMLParserTest, ReportParseErrorWithoutADocumentReturnsTheGeneralFailureCode) {
  // Written as unsigned because the value exceeds the int32_t maximum; the cast makes it
  // -2147467259, so it is negative like other failures.
  EXPECT_EQ(parser_.ReportParseError("message"), static_cast<int32_t>(0x80004005u));
  EXPECT_THAT(log_.Bodies(), IsEmpty());
}

TEST_F(XMLParserTest, ReportParseErrorAfterASuccessfulLoadReturnsZero) {
  const std::string path = Write("a.xml", "<r/>");
  parser_.setXMLPath(path);
  errno = 0;
  EXPECT_EQ(parser_.ReportParseError("message"), 0);
  // The message is followed by a space, the parse error description and another space; after a
  // good load the description is empty, which leaves two spaces.
  EXPECT_THAT(log_.Bodies(),
              ElementsAre(LoadedLine(path),
                          "XMLParser::ReportParseError(270) [Error code: 0x00000000]message  "));
}

TEST_F(XMLParserTest, ReadValueTakesTheFirstNodeInDocumentOrder) {
  // The value 1 is nested deeper but comes earlier in the file, so it wins over the shallower 2.
  parser_.setXMLPath(Write("a.xml", "<r><g><h><k>1</k></h></g><k>2</k></r>"));
  EXPECT_EQ(parser_.ReadValue("//k"), 1);
  EXPECT_EQ(parser_.value_text(), "1");
}

TEST_F(XMLParserTest, ReadValueReadsTheWholeTextContentOfTheNode) {
  parser_.setXMLPath(Write("a.xml",
                           "<r><nested><a>1</a>2</nested><cdata><![CDATA[ 33]]></cdata>"
                           "<empty/><attr v=\"9\"/><ref>&#52;&#x35;</ref></r>"));
  // The child's "1" and the node's own "2" join to "12" before conversion. Likewise the two
  // character references below decode to "4" and "5" and read as 45, while an element without text
  // gives no value rather than 0.
  EXPECT_EQ(parser_.ReadValue("//nested"), 12);
  EXPECT_EQ(parser_.ReadValue("//cdata"), 33);
  EXPECT_EQ(parser_.ReadValue("//empty"), std::nullopt);
  EXPECT_EQ(parser_.ReadValue("//attr/@v"), 9);
  EXPECT_EQ(parser_.ReadValue("//ref"), 45);
}

TEST_F(XMLParserTest, ValueTextIsCutAt1023Characters) {
  const std::string blanks_then_number = std::string(1020, ' ') + "12345";
  const std::string letters(1100, 'x');
  const std::string two_byte_characters = Repeat("\xC3\xA9", 1100);  // U+00E9
  parser_.setXMLPath(Write("a.xml", "<r><k>" + blanks_then_number + "</k><w>" + letters +
                                        "</w><u>" + two_byte_characters + "</u></r>"));
  // The cut comes before the conversion: 1020 blanks leave room for three of the five digits, so
  // 12345 reads as 123.
  EXPECT_EQ(parser_.ReadValue("//k"), 123);
  EXPECT_EQ(parser_.value_text(), std::string(1020, ' ') + "123");
  EXPECT_EQ(parser_.ReadValue("//w"), 0);
  EXPECT_EQ(parser_.value_text(), std::string(1023, 'x'));
  // Characters, not bytes: 1023 two-byte characters stay.
  EXPECT_EQ(parser_.ReadValue("//u"), 0);
  // That is 2046 bytes out of 2200, and no character is split in half.
  EXPECT_EQ(parser_.value_text(), Repeat("\xC3\xA9", 1023));
}

TEST_F(XMLParserTest, DoctypeIsNotProcessedAndNoEntityIsExpanded) {
  // Lies beside a.xml, where the relative entity reference would find it; an expanded entity would
  // make k read 77 instead of 0.
  Write("secret.txt", "77");
  const std::string path = Write("a.xml",
                                 "<?xml version=\"1.0\"?>\n"
                                 "<!DOCTYPE r SYSTEM \"http://invalid.invalid/r.dtd\" [\n"
                                 "  <!ENTITY ext SYSTEM \"secret.txt\">\n"
                                 "  <!ENTITY num \"42\">\n"
                                 "]>\n"
                                 "<r><k>&ext;</k><n>&num;</n><m>3</m></r>\n");
  EXPECT_EQ(parser_.setXMLPath(path), 1);
  EXPECT_EQ(parser_.ReadValue("//k"), 0);
  // The reference stays as literal text, and since it starts with no digit it converts to 0.
  EXPECT_EQ(parser_.value_text(), "&ext;");
  EXPECT_EQ(parser_.ReadValue("//n"), 0);
  EXPECT_EQ(parser_.value_text(), "&num;");
  EXPECT_EQ(parser_.ReadValue("//m"), 3);
  EXPECT_THAT(log_.Bodies(), ElementsAre(LoadedLine(path)));
}

// Reading one value: the conversion of the first node's text.
struct ValueCase {
  // Becomes the suffix of the test name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  std::string text;
  // Wider than 32 bits so that out-of-range input stays visibly out of range; nullopt stands for
  // no value, which differs from a value of 0.
  std::optional<int64_t> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* out) {
  *out << c.name;
}

class ReadValueTest : public XMLParserTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ReadValueTest, ConvertsTheTextAsTheSystemDoes) {
  const ValueCase& c = GetParam();
  // Has to be an ASSERT: after a failed load ReadValue gives nullopt, and the cases expecting
  // nullopt would pass for the wrong reason. The text goes into the XML unescaped, so a case must
  // not contain markup characters.
  ASSERT_EQ(parser_.setXMLPath(Write("a.xml", "<r><k>" + c.text + "</k></r>")), 1);
  EXPECT_EQ(parser_.ReadValue("//k"), c.expected);
}

// Leading white space and one sign are accepted, then digits are read up to the first other
// character: "3.9" gives 3, "0x10" gives 0 and "- 5" gives 0. Results beyond int64_t stop at its
// maximum. The limits are widened to int64_t before 1 is added or subtracted, as the sum would
// overflow in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Conversions, ReadValueTest,
    ::testing::Values(
        ValueCase{"Plain", "42", 42}, ValueCase{"LeadingBlanksThenLetters", "  12abc", 12},
        ValueCase{"LettersAlone", "abc", 0}, ValueCase{"Negative", "-5", -5},
        ValueCase{"PlusSign", "+7", 7}, ValueCase{"SignAlone", "-", 0},
        ValueCase{"BlankAfterSign", "- 5", 0}, ValueCase{"LeadingTabsAndLineBreaks", "\t\n 42", 42},
        ValueCase{"TrailingBlanks", "12  ", 12}, ValueCase{"LeadingZeros", "007", 7},
        ValueCase{"DecimalPointEndsTheDigits", "3.9", 3}, ValueCase{"HexIsNotRead", "0x10", 0},
        ValueCase{"Int32Max", "2147483647", kInt32Max},
        ValueCase{"JustAboveInt32MaxStaysAbove", "2147483648", int64_t{kInt32Max} + 1},
        ValueCase{"FarAboveInt32MaxStaysAbove", "99999999999999999999999",
                  std::numeric_limits<int64_t>::max()},
        ValueCase{"Int32Min", "-2147483648", kInt32Min},
        ValueCase{"JustBelowInt32MinStaysBelow", "-2147483649", int64_t{kInt32Min} - 1},
        ValueCase{"EmptyTextGivesNothing", "", std::nullopt},
        ValueCase{"WhiteSpaceOnlyGivesNothing", "   ", std::nullopt}),
    [](const ::testing::TestParamInfo<ValueCase>& param_info) {
      // Names each test after its case; without this generator they would be numbered by position,
      // and inserting a case would rename those after it.
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace velmoran
