/*
 * Checks how a list of command line arguments becomes options, a usage error or a request for
 * help. ParseCommandLine returns a variant of the three, so each test first settles which one it
 * holds and then looks at the content. The accepted cases pin down values and defaults, and the
 * refused ones pin down the exact wording the user sees.
 */
#include "client_options.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace velmoran::client {
namespace {

// Mixes the two spellings on purpose, "--port=10082" and "--server" followed by its value, so both
// have to work within one command line. Every value differs from its default, so an option that
// was read but not stored would show.
TEST(ParseCommandLine, ReadsEveryOption) {
  const ParsedCommandLine parsed = ParseCommandLine({"--server",
                                                     "10.231.0.1",
                                                     "--port=10082",
                                                     "--interface",
                                                     "10.231.0.11",
                                                     "--data-source=10.232.0.1",
                                                     "--output",
                                                     "out",
                                                     "--old",
                                                     "--retries",
                                                     "3",
                                                     "--wait",
                                                     "20",
                                                     "--timeout=4",
                                                     "--from",
                                                     "wes.f01",
                                                     "--drop",
                                                     "12.5",
                                                     "--json",
                                                     "--start-delay",
                                                     "2.5",
                                                     "--progress-delay=3",
                                                     "--stop-after",
                                                     "40",
                                                     "--ask-at",
                                                     "100",
                                                     "--file",
                                                     "firmware/T1"});
  // ASSERT rather than EXPECT: std::get throws on a variant that holds something else, so the test
  // has to end here in that case.
  ASSERT_TRUE(std::holds_alternative<ClientOptions>(parsed));
  const auto& options = std::get<ClientOptions>(parsed);
  // Addresses are held in host byte order with the first part highest: 10 is 0x0A, 231 is 0xE7,
  // then 0 and 1, which makes 0x0AE70001.
  EXPECT_EQ(options.server, 0x0AE70001U);
  EXPECT_EQ(options.port, 10082);
  EXPECT_EQ(options.interface, 0x0AE7000BU);
  EXPECT_EQ(options.data_source, 0x0AE80001U);
  EXPECT_EQ(options.output, "out");
  EXPECT_TRUE(options.old_protocol);
  EXPECT_EQ(options.retries, 3);
  EXPECT_EQ(options.wait_seconds, 20);
  EXPECT_EQ(options.timeout_seconds, 4);
  // --from takes a file name but is stored as its place in the walk: MSR.img is 0, wes.fsa 1 and
  // wes.f01 2.
  EXPECT_EQ(options.first_index, 2);
  // Percentages and delays may have a fraction, so they are compared as doubles.
  EXPECT_DOUBLE_EQ(options.drop_percent, 12.5);
  EXPECT_TRUE(options.json);
  EXPECT_DOUBLE_EQ(options.start_delay_seconds, 2.5);
  EXPECT_DOUBLE_EQ(options.progress_delay_seconds, 3);
  EXPECT_EQ(options.stop_after_percent, 40);
  EXPECT_EQ(options.ask_at_percent, 100);
  EXPECT_TRUE(options.one_file);
  // The path comes right after --file, which shows that --file is a plain switch and does not take
  // the next argument as its value.
  EXPECT_EQ(options.target, "firmware/T1");
}

// The path stands before the option here and after the options in the test above; both orders have
// to parse.
TEST(ParseCommandLine, DefaultsFitAThinClient) {
  const ParsedCommandLine parsed = ParseCommandLine({"firmware/T1", "--server", "10.0.0.1"});
  ASSERT_TRUE(std::holds_alternative<ClientOptions>(parsed));
  const auto& options = std::get<ClientOptions>(parsed);
  EXPECT_EQ(options.port, 10081);
  // 0 stands for an address that was not given, here and for the data source.
  EXPECT_EQ(options.interface, 0U);
  EXPECT_EQ(options.data_source, 0U);
  EXPECT_EQ(options.output, ".");
  EXPECT_FALSE(options.old_protocol);
  EXPECT_FALSE(options.json);
  EXPECT_EQ(options.drop_percent, 0);
  // Empty rather than 0, because 0 is itself a valid place, that of MSR.img.
  EXPECT_FALSE(options.first_index.has_value());
  EXPECT_EQ(options.start_delay_seconds, 0);
  EXPECT_EQ(options.progress_delay_seconds, 0);
  EXPECT_FALSE(options.stop_after_percent.has_value());
  EXPECT_FALSE(options.ask_at_percent.has_value());
  EXPECT_FALSE(options.one_file);
  // Long enough for the service's built-in gathering (60 s) and a turn to send.
  EXPECT_EQ(options.wait_seconds, 120);
  EXPECT_EQ(options.timeout_seconds, 10);
}

TEST(ParseCommandLine, RefusesWhatItCannotUse) {
  // Each case pairs the arguments with the whole message expected. An option at the end of the
  // line without its value gets the message without the "not ..." part. The bare "--server" case
  // also lacks a path, yet the option's own error is the one reported. Numbers must be used up to
  // their last character, so "10081x" is refused, and "-1" after an option is read as its value,
  // not as another option.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"firmware/T1"}, "--server ADDR is required"},
      {{"--server", "10.0.0.1"}, "no PATH given"},
      {{"--server", "10.0.0.1", "a/b", "c/d"}, "more than one PATH given"},
      {{"--server", "host.example", "a/b"}, "--server needs an IPv4 address, not \"host.example\""},
      {{"--server", "0.0.0.0", "a/b"}, "--server needs an IPv4 address, not \"0.0.0.0\""},
      {{"--server"}, "--server needs an IPv4 address"},
      {{"--server", "10.0.0.1", "--data-source", "0.0.0.0", "a/b"},
       "--data-source needs an IPv4 address, not \"0.0.0.0\""},
      {{"--server", "10.0.0.1", "--port", "0", "a/b"},
       "--port needs a port number 1..65535, not \"0\""},
      {{"--server", "10.0.0.1", "--port", "10081x", "a/b"},
       "--port needs a port number 1..65535, not \"10081x\""},
      {{"--server", "10.0.0.1", "--drop", "101", "a/b"},
       "--drop needs a percentage 0..100, not \"101\""},
      {{"--server", "10.0.0.1", "--retries", "-1", "a/b"},
       "--retries needs a count 0..1000, not \"-1\""},
      {{"--server", "10.0.0.1", "--from", "wes.f1", "a/b"},
       "--from needs a file of a set (MSR.img, wes.fsa, wes.f01 ...), not \"wes.f1\""},
      {{"--server", "10.0.0.1", "--start-delay", "-1", "a/b"},
       "--start-delay needs seconds 0..86400, not \"-1\""},
      {{"--server", "10.0.0.1", "--progress-delay", "soon", "a/b"},
       "--progress-delay needs seconds 0..3600, not \"soon\""},
      // Powering off at 0 % or 100 % is not part-way through a file.
      {{"--server", "10.0.0.1", "--stop-after", "0", "a/b"},
       "--stop-after needs a percentage above 0 and below 100, not \"0\""},
      {{"--server", "10.0.0.1", "--stop-after", "100", "a/b"},
       "--stop-after needs a percentage above 0 and below 100, not \"100\""},
      {{"--server", "10.0.0.1", "--ask-at", "0", "a/b"},
       "--ask-at needs a percentage above 0 and at most 100, not \"0\""},
      {{"--server", "10.0.0.1", "--ask-at", "100.5", "a/b"},
       "--ask-at needs a percentage above 0 and at most 100, not \"100.5\""},
      {{"--server", "10.0.0.1", "--verbose", "a/b"}, "unknown option --verbose"},
  };
  for (const auto& [args, message] : cases) {
    // Names the failing case by its expected message, since all cases share the same lines below.
    SCOPED_TRACE(message);
    const ParsedCommandLine parsed = ParseCommandLine(args);
    // A case that parses or asks for help ends the whole test, so later cases do not run.
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    EXPECT_EQ(std::get<UsageError>(parsed).message, message);
  }
}

// Help is found even after an unknown option, which by itself would be a usage error.
TEST(ParseCommandLine, HelpWinsAndNamesEveryOption) {
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(ParseCommandLine({"--bogus", "--help"})));
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(ParseCommandLine({"-h"})));
  const std::string help = HelpText("velmoran-client");
  for (const char* option :
       {"--server", "--port", "--interface", "--data-source", "--output", "--old", "--retries",
        "--wait", "--timeout", "--from", "--drop", "--start-delay", "--progress-delay",
        "--stop-after", "--ask-at", "--file", "--json", "--help"}) {
    // Looks for the option's text anywhere in the help; adding an option means adding it to this
    // list too, as nothing else ties the two together.
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace velmoran::client
