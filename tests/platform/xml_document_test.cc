/*
 * Loads small XML files from a temporary folder and checks what XPath selections return and what a
 * failed load reports. Load comes first and sets last_error; Select then reads the loaded document
 * and returns an optional list of texts. An empty list means that nothing matched, while no value
 * means that the expression was invalid or gave something other than nodes. A later Load replaces
 * both the document and the error.
 */
#include "platform/xml_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using velmoran::testing::TempDir;

// DataBlock occurs at two depths with different values, so a result shows which match came first.
// The XML declaration must be the very first bytes of a file, hence no line break after the
// opening parenthesis.
constexpr char kSettings[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Velmoran>
  <Transfer>
    <ParallelTransfer>3</ParallelTransfer>
    <Limits><DataBlock>8192</DataBlock></Limits>
  </Transfer>
  <DataBlock>4096</DataBlock>
  <Note>before <b>bold</b> after</Note>
  <Raw><![CDATA[<not> & markup]]></Raw>
  <Key name="first"/><Key name="second"/>
</Velmoran>
)";

// GoogleTest builds a new fixture for each test, so no document or error carries over between
// tests.
class XmlDocumentTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.WriteFile(name, content).string();
  }

  TempDir dir_;
  XmlDocument document_;
};

TEST_F(XmlDocumentTest, SelectsNodeTextsInDocumentOrder) {
  ASSERT_TRUE(document_.Load(Write("Velmoran.xml", kSettings)));
  EXPECT_EQ(document_.last_error().code, 0);
  EXPECT_THAT(document_.Select("/Velmoran/Transfer/ParallelTransfer"), Optional(ElementsAre("3")));
  // The nested match comes first in the document, so it is item 0.
  EXPECT_THAT(document_.Select("//DataBlock"), Optional(ElementsAre("8192", "4096")));
  // The union names the outer DataBlock first, yet the nested 8192 leads: position in the document
  // decides, not the order of the operands.
  EXPECT_THAT(document_.Select("/Velmoran/DataBlock | //Limits/DataBlock"),
              Optional(ElementsAre("8192", "4096")));
  // A reverse axis still gives the document order: Velmoran, Transfer, Limits.
  const auto ancestors = document_.Select("//Limits/DataBlock/ancestor::*");
  // These two must stop the test on failure, since the lines below dereference the optional and
  // take its first and last items.
  ASSERT_TRUE(ancestors.has_value());
  ASSERT_EQ(ancestors->size(), 3u);
  // Of the three ancestors only Velmoran contains 4096, which proves that the outermost comes
  // first. Its text also includes the white space between elements, so the match is on a part.
  // Limits has no such white space and can be compared exactly.
  EXPECT_THAT(ancestors->front(), HasSubstr("4096"));
  EXPECT_EQ(ancestors->back(), "8192");
  EXPECT_THAT(document_.Select("//Key/@name"), Optional(ElementsAre("first", "second")));
}

// An element's text includes that of its descendants: Note joins "before ", "bold" and " after".
// CDATA content counts as plain characters, so its markup signs stay as written.
TEST_F(XmlDocumentTest, TextOfAnElementJoinsItsCharacterData) {
  ASSERT_TRUE(document_.Load(Write("Velmoran.xml", kSettings)));
  EXPECT_THAT(document_.Select("//Note"), Optional(ElementsAre("before bold after")));
  EXPECT_THAT(document_.Select("//Raw"), Optional(ElementsAre("<not> & markup")));
  EXPECT_THAT(document_.Select("//Transfer/Limits"), Optional(ElementsAre("8192")));
}

TEST_F(XmlDocumentTest, NoMatchGivesAnEmptySelection) {
  ASSERT_TRUE(document_.Load(Write("Velmoran.xml", kSettings)));
  EXPECT_THAT(document_.Select("//ReSendingRetry"), Optional(IsEmpty()));
}

TEST_F(XmlDocumentTest, ExpressionThatIsInvalidOrNotANodeSetGivesNothing) {
  ASSERT_TRUE(document_.Load(Write("Velmoran.xml", kSettings)));
  // The last four are well-formed XPath but yield a number, a string or a boolean, which Select
  // refuses just as it refuses a syntax error.
  for (const char* xpath : {"//[", "/Velmoran/", "", "1+1", "count(//DataBlock)",
                            "string(//DataBlock)", "//DataBlock = 4096"}) {
    EXPECT_EQ(document_.Select(xpath), std::nullopt) << xpath;
  }
  // Only the first three are not XPath at all.
  for (const char* xpath : {"//[", "/Velmoran/", ""}) {
    EXPECT_FALSE(XmlDocument::IsValidXPath(xpath)) << xpath;
  }
  // Validity covers syntax alone and needs no document, so an expression accepted here can still
  // give nothing from Select.
  for (const char* xpath : {"1+1", "count(//DataBlock)", "//DataBlock = 4096", "//DataBlock"}) {
    EXPECT_TRUE(XmlDocument::IsValidXPath(xpath)) << xpath;
  }
}

TEST_F(XmlDocumentTest, MalformedFileGivesNegativeCodeAndReasonWithOffset) {
  // DataBlock is still open when the end tag of Velmoran arrives.
  ASSERT_FALSE(document_.Load(Write("bad.xml", "<Velmoran><DataBlock>1</Velmoran>")));
  EXPECT_LT(document_.last_error().code, 0);
  EXPECT_THAT(document_.last_error().reason, HasSubstr("at offset"));
  // The failed load leaves no document behind.
  EXPECT_THAT(document_.Select("//DataBlock"), Optional(IsEmpty()));
}

TEST_F(XmlDocumentTest, MissingFileFolderOrFifoFailsAtOnce) {
  // A FIFO nobody writes to must not hold the load.
  const std::filesystem::path fifo = dir_.path() / "fifo.xml";
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here would
  // show as a hanging test rather than a failed check.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path :
       {(dir_.path() / "missing.xml").string(), dir_.path().string(), fifo.string()}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(document_.Load(path));
    EXPECT_LT(document_.last_error().code, 0);
    EXPECT_THAT(document_.last_error().reason, Not(IsEmpty()));
  }
}

TEST_F(XmlDocumentTest, LoadReplacesThePreviousDocumentAndClearsTheError) {
  // The good, bad, good sequence matters: the middle load leaves an error for the last one to
  // clear, and the single result 2 shows that nothing of a.xml remains.
  ASSERT_TRUE(document_.Load(Write("a.xml", "<Velmoran><DataBlock>1</DataBlock></Velmoran>")));
  ASSERT_FALSE(document_.Load(Write("bad.xml", "<Velmoran>")));
  ASSERT_TRUE(document_.Load(Write("b.xml", "<Velmoran><DataBlock>2</DataBlock></Velmoran>")));
  EXPECT_EQ(document_.last_error().code, 0);
  EXPECT_THAT(document_.Select("//DataBlock"), Optional(ElementsAre("2")));
}

TEST_F(XmlDocumentTest, ExternalEntityDeclarationsAreNotExpanded) {
  const std::string secret = Write("secret.txt", "velmoran-secret-text");
  // Two general entities are referenced from Value, and the parameter entity remote is referenced
  // inside the DTD itself, so both ways of pulling in a file are tried.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE Velmoran [\n"
      "  <!ENTITY secret SYSTEM \"file://" +
      secret +
      "\">\n"
      "  <!ENTITY passwd SYSTEM \"file:///etc/passwd\">\n"
      "  <!ENTITY % remote SYSTEM \"file://" +
      secret +
      "\">\n"
      "  %remote;\n"
      "]>\n"
      "<Velmoran><Value>&secret;&passwd;</Value><DataBlock>4096</DataBlock>"
      "</Velmoran>\n";
  // The load has to succeed, or the checks for absent text below would prove nothing.
  ASSERT_TRUE(document_.Load(Write("Velmoran.xml", xml))) << document_.last_error().reason;
  EXPECT_THAT(document_.Select("//DataBlock"), Optional(ElementsAre("4096")));
  const auto value = document_.Select("//Value");
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 1u);
  // What stands in place of the references is left open; the test only demands that neither file's
  // content appears. Entries in the passwd file begin with a user name and a colon, hence root: as
  // the marker.
  EXPECT_THAT(value->front(), Not(HasSubstr("velmoran-secret-text")));
  EXPECT_THAT(value->front(), Not(HasSubstr("root:")));
}

}  // namespace
}  // namespace velmoran
