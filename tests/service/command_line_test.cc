/*
 * Runs RunCommandLine on made-up argument lists and compares its exit status, its two output
 * streams and what it asked of its collaborators. The fixture's Run passes in a fake service
 * control and two callbacks that only record, so no service is installed or started. A test sets
 * the fake's results or the check status first, calls Run, then reads the returned Outcome and the
 * fake's record. The Outcome is new for each Run, while the fake's record grows over the Runs of
 * one test. The statuses tell failures apart: 1 for an operation that failed, 2 for a refused
 * command line, 3 for a ctl command that cannot reach its service.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/fake_service_control.h"

namespace velmoran {
namespace {

using Error = ServiceControlResult::Error;

// What a single Run produced. checks and json_checks are filled together, so the same index in
// both belongs to the same call of the installation check.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<std::string> runs;
  std::vector<std::string> checks;  // the folders the installation check was given
  std::vector<bool> json_checks;    // whether each asked for JSON
};

class CommandLineTest : public ::testing::Test {
 protected:
  // args[0] is the program name, as in argv. The default app_path is absolute because an install
  // with an empty or relative one is refused before it reaches the fake.
  Outcome Run(std::vector<std::string> args, const std::string& app_path = "/opt/velmoran") {
    Outcome outcome;
    std::ostringstream out;
    std::ostringstream err;
    // The callbacks capture outcome, a local, by reference, so they may be called only while
    // RunCommandLine runs, not kept for later.
    outcome.status = RunCommandLine(
        args, control_, app_path, out, err,
        [&](const std::string& name) { outcome.runs.push_back(name); },
        [&](const std::string& folder, bool json, std::ostream& check_out) {
          outcome.checks.push_back(folder);
          outcome.json_checks.push_back(json);
          // Written to the stream the check is handed, not to out directly: a test that finds this
          // line in outcome.out thereby proves that the check's report goes to standard output.
          check_out << "checked " << folder << "\n";
          return check_status_;
        });
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // GoogleTest builds a new fixture for each test, so this starts without calls there. Within a
  // test it is shared by the Runs, which lets one calls().empty() after a loop cover all its
  // iterations.
  FakeServiceControl control_;
  // What the check callback returns; it has to be set before Run, which reads it during the call.
  int check_status_ = 0;
};

TEST_F(CommandLineTest, NoArgumentsPrintsNothingAndSucceeds) {
  const Outcome outcome = Run({"velmoran"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(control_.calls().empty());
}

// It names the service and exits 0 as it always has; standard error names the real options.
TEST_F(CommandLineTest, UnknownOptionNamesTheServiceAndTheOptions) {
  const Outcome outcome = Run({"velmoran", "/bogus", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  // The service name is the NAME given plus "Multicast", and it is printed although the option is
  // then found to be unknown.
  EXPECT_EQ(outcome.out, "=> FooMulticast\n");
  EXPECT_EQ(outcome.err,
            "velmoran: /bogus is no option; the options are /install|/uninstall|/start|/stop|/run "
            "NAME and --check|--version|--help\n");
  EXPECT_TRUE(control_.calls().empty());
  EXPECT_TRUE(outcome.runs.empty());
}

// With no NAME there is no service name to echo, so standard output stays empty, unlike the
// refusals that come after the echo.
TEST_F(CommandLineTest, MissingNameGivesUsage) {
  const Outcome outcome = Run({"velmoran", "/install"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("usage:"), std::string::npos);
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, NameLongerThanNinetyNineCharactersIsRefused) {
  // 90 + "Multicast" = 99 characters fits; one more does not.
  EXPECT_EQ(Run({"velmoran", "/bogus", std::string(90, 'a')}).status, 0);
  // 91 + 9 = 100 characters, one over the limit. The fitting name above goes with /bogus rather
  // than /install so that it reaches no manager and the calls can still be expected empty.
  const Outcome outcome = Run({"velmoran", "/install", std::string(91, 'a')});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("longer than 99"), std::string::npos);
  EXPECT_TRUE(control_.calls().empty());
}

// The name becomes part of a unit's file name and text. A slash would lead to another folder, a
// space would split a word, and a newline would begin a directive of its own.
TEST_F(CommandLineTest, NameThatIsNoUnitNameIsRefusedBeforeReachingTheManager) {
  for (const std::string name : {"../evil", "a b", "x\nExecStartPre=/bin/sh", "a/b"}) {
    const Outcome outcome = Run({"velmoran", "/install", name});
    EXPECT_EQ(outcome.status, 2) << name;
    // Matching the wording shows that the characters were the cause, since a missing or an
    // overlong name also exits with 2.
    EXPECT_NE(outcome.err.find("may hold only"), std::string::npos) << name;
  }
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, InstallInAnyCaseRegistersTheRunCommand) {
  const Outcome outcome = Run({"velmoran", "/INSTALL", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  // Install prints the name twice before its result, where uninstall prints it once; the
  // comparison is exact, so a change to either line shows here.
  EXPECT_EQ(outcome.out, "=> FooMulticast\n=> FooMulticast\nInstall Service success!\n");
  // An assertion that ends the test, because the next statement reads element 0.
  ASSERT_EQ(control_.installed().size(), 1U);
  const ServiceDefinition service = control_.installed()[0];
  EXPECT_EQ(service.name, "FooMulticast");
  EXPECT_EQ(service.executable.front(), '/');
  // The registered command line carries the full service name, suffix included, not the "Foo" that
  // was typed.
  EXPECT_EQ(service.arguments, (std::vector<std::string>{"/run", "FooMulticast"}));
  EXPECT_EQ(service.app_path, "/opt/velmoran");
}

// An option left out has to arrive as nullopt rather than as an empty string. The last case gives
// --group before --user to show that their order does not matter.
TEST_F(CommandLineTest, InstallNamesTheAccountOnlyWhenGiven) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> user;
    std::optional<std::string> group;
  };
  for (const auto& [args, user, group] : std::vector<Case>{
           {{"velmoran", "/install", "Foo"}, std::nullopt, std::nullopt},
           {{"velmoran", "/install", "Foo", "--user", "velmoran"}, "velmoran", std::nullopt},
           {{"velmoran", "/install", "Foo", "--group", "adm", "--user", "svc_v-1.2"},
            "svc_v-1.2",
            "adm"},
       }) {
    // installed() keeps the services of earlier cases, so the test counts from here: the third
    // case starts at 2 and must end at 3. Without that, back() could be the previous case's
    // service and the comparison would judge the wrong one.
    const size_t before = control_.installed().size();
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(control_.installed().size(), before + 1);
    EXPECT_EQ(control_.installed().back().user, user);
    EXPECT_EQ(control_.installed().back().group, group);
  }
}

// A mistyped account never installs a service that runs as root.
TEST_F(CommandLineTest, InstallWithAnUnusableAccountOptionInstallsNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Each row holds the words after NAME and a part of the expected message. The rows cover unknown
  // words, a missing value, a repeated option, a group without a user, and values that are no
  // account name: 33 characters is one over the limit of 32, and an empty value leaves nothing
  // between "--user " and the colon.
  for (const auto& [words, err] : std::vector<Case>{
           {{"--usr", "velmoran"}, "unknown option --usr"},
           {{"velmoran"}, "unknown option velmoran"},
           {{"--user"}, "--user needs a name"},
           {{"--user", "a", "--user", "b"}, "--user is given twice"},
           {{"--group", "velmoran"}, "--group needs --user"},
           {{"--user", "-x"}, "--user -x: a name of at most 32"},
           {{"--user", "a b"}, "--user a b: a name"},
           {{"--user", "%n"}, "--user %n: a name"},
           {{"--user", ""}, "--user : a name"},
           {{"--user", std::string(33, 'a')}, "a name of at most 32"},
           {{"--user", "v", "--group", "x\nExecStartPre=/bin/sh"}, "--group x"},
       }) {
    std::vector<std::string> args = {"velmoran", "/install", "Foo"};
    args.insert(args.end(), words.begin(), words.end());
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 2) << err;
    EXPECT_NE(outcome.err.find(err), std::string::npos) << outcome.err;
    // Only the success line is ruled out, not all output, so this holds whether or not the name
    // was echoed before the refusal.
    EXPECT_EQ(outcome.out.find("success"), std::string::npos) << err;
  }
  EXPECT_TRUE(control_.calls().empty());
}

// Without APP_PATH the service would idle; a relative one means nothing where systemd starts it.
TEST_F(CommandLineTest, InstallRefusesAMissingOrRelativeAppPath) {
  // "./velmoran" counts as relative like "srv/velmoran": what matters is that the path does not
  // begin with a slash.
  for (const auto& [app_path, cause] : std::vector<std::pair<std::string, std::string>>{
           {"", "APP_PATH is not set"},
           {"srv/velmoran", "APP_PATH srv/velmoran is relative"},
           {"./velmoran", "APP_PATH ./velmoran is relative"},
       }) {
    const Outcome outcome = Run({"velmoran", "/install", "Foo", "--user", "velmoran"}, app_path);
    // Status 1, not 2: the words on the command line are in order, and it is the environment that
    // prevents the install.
    EXPECT_EQ(outcome.status, 1) << app_path;
    EXPECT_EQ(outcome.err, "velmoran: cannot install FooMulticast: " + cause +
                               "; set it to the absolute path of the installation folder "
                               "(APP_PATH=/srv/velmoran)\n");
    // Both echoes come out first, so the folder is examined after them but before the manager is
    // called.
    EXPECT_EQ(outcome.out, "=> FooMulticast\n=> FooMulticast\n");
  }
  EXPECT_TRUE(control_.calls().empty());
}

// What each failure of the manager prints on standard error: the fixed text, then the cause
// the manager gave; and that it exits nonzero.
TEST_F(CommandLineTest, FailuresPrintTheirTextAndTheCauseAndExitNonzero) {
  struct Case {
    std::string option;
    // A pointer to a data member, so that each row can choose which of the fake's operations fails
    // and one loop serves all four.
    ServiceControlResult FakeServiceControl::*result;
    Error error;
    std::string message;
    std::string err;
  };
  // Install and uninstall print a fixed line before the cause, chosen by the kind of error; start
  // and stop print the cause alone. The last row has an empty message, for which the text falls
  // back to the code: "gave no reason (code 17)".
  const std::vector<Case> cases = {
      {"/install", &FakeServiceControl::install_result, Error::kManagerUnavailable,
       "this machine was not booted with systemd",
       "啟動 SCM 失敗\nvelmoran: cannot install FooMulticast: this machine was not booted with "
       "systemd\n"},
      {"/install", &FakeServiceControl::install_result, Error::kFailed,
       "cannot write /etc/systemd/system/FooMulticast.service.tmp: Permission denied",
       "安裝失敗\nvelmoran: cannot install FooMulticast: cannot write "
       "/etc/systemd/system/FooMulticast.service.tmp: Permission denied\n"},
      {"/uninstall", &FakeServiceControl::remove_result, Error::kManagerUnavailable,
       "this machine was not booted with systemd",
       "啟動 SCM 失敗\nvelmoran: cannot uninstall FooMulticast: this machine was not booted with "
       "systemd\n"},
      {"/uninstall", &FakeServiceControl::remove_result, Error::kServiceNotFound,
       "the unit FooMulticast.service is not installed",
       "開啟失敗\nvelmoran: cannot uninstall FooMulticast: the unit FooMulticast.service is not "
       "installed\n"},
      {"/uninstall", &FakeServiceControl::remove_result, Error::kFailed,
       "Failed to disable unit: Access denied",
       "移除失敗\nvelmoran: cannot uninstall FooMulticast: Failed to disable unit: Access "
       "denied\n"},
      {"/start", &FakeServiceControl::start_result, Error::kFailed,
       "Failed to start FooMulticast.service: Unit FooMulticast.service not found.",
       "velmoran: cannot start FooMulticast: Failed to start FooMulticast.service: Unit "
       "FooMulticast.service not found.\n"},
      {"/stop", &FakeServiceControl::stop_result, Error::kFailed,
       "the unit FooMulticast.service is not running",
       "velmoran: cannot stop FooMulticast: the unit FooMulticast.service is not running\n"},
      {"/stop", &FakeServiceControl::stop_result, Error::kFailed, "",
       "velmoran: cannot stop FooMulticast: the service manager gave no reason (code 17)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.message);
    // Reads as (control_.*(c.result)) = ...; the 17 is the error code, which is printed on
    // standard error only in the row without a message.
    control_.*c.result = {c.error, 17, c.message};
    const Outcome outcome = Run({"velmoran", c.option, "Foo"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out.find("success"), std::string::npos);
    // Puts the default result back, so the failure set for one row does not last into the rows
    // after it.
    control_.*c.result = {};
  }
}

TEST_F(CommandLineTest, UninstallRemovesTheService) {
  const Outcome outcome = Run({"velmoran", "/uninstall", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "=> FooMulticast\nUninstall Service success!\n");
  // Comparing the whole list also proves that nothing else was asked of the manager, and that it
  // was given the suffixed name.
  EXPECT_EQ(control_.calls(), (std::vector<FakeServiceControl::Call>{{"remove", "FooMulticast"}}));
}

TEST_F(CommandLineTest, StartPrintsItsStepsWhetherOrNotItWorks) {
  // The steps, "Service Start!" included, do not depend on the result. A caller therefore has to
  // go by the exit status or standard error to learn whether the start worked.
  const std::string steps =
      "=> FooMulticast\n=>1 FooMulticast\n=>2 FooMulticast\n=>3 FooMulticast\n"
      "=>4 FooMulticast\n=>5 FooMulticast\nService Start!\n=> FooMulticast\n";
  Outcome outcome = Run({"velmoran", "/start", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, steps);
  EXPECT_EQ(outcome.err, "");
  control_.start_result = {Error::kFailed, 5, "Access denied"};
  // The capital S also shows that case is ignored for this option. The code 5 does not appear
  // because the manager gave a message.
  outcome = Run({"velmoran", "/Start", "Foo"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, steps);
  EXPECT_EQ(outcome.err, "velmoran: cannot start FooMulticast: Access denied\n");
}

TEST_F(CommandLineTest, StopOfAServiceNotRunningSaysStopFail) {
  Outcome outcome = Run({"velmoran", "/stop", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "=> FooMulticast\nService Stop!\n");
  control_.stop_result = {Error::kFailed, 0x426, "the unit FooMulticast.service is not running"};
  outcome = Run({"velmoran", "/stop", "Foo"});
  EXPECT_EQ(outcome.status, 1);
  // The code is printed in hexadecimal without a prefix: 0x426 gives "426", where decimal would
  // give 1062. "Service Stop!" follows even after the failure.
  EXPECT_EQ(outcome.out, "=> FooMulticast\nStop fail 426\nService Stop!\n");
  EXPECT_EQ(outcome.err,
            "velmoran: cannot stop FooMulticast: the unit FooMulticast.service is not running\n");
}

TEST_F(CommandLineTest, RunHandsTheServiceNameToTheDispatcher) {
  const Outcome outcome = Run({"velmoran", "/run", "FooMulticast"});
  EXPECT_EQ(outcome.status, 0);
  // The suffix is added without looking at the name, so "FooMulticast" becomes
  // "FooMulticastMulticast". The name goes to the run callback and not to the service control.
  EXPECT_EQ(outcome.runs, std::vector<std::string>{"FooMulticastMulticast"});
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, VersionPrintsVersionAndBuild) {
  const Outcome outcome = Run({"velmoran", "--version"});
  EXPECT_EQ(outcome.status, 0);
  // regex_match has to cover the whole output, final newline included. The class [ \d] allows a
  // day below 10 padded with a space, as in "Mar  2 2026", the form __DATE__ has.
  EXPECT_TRUE(std::regex_match(
      outcome.out,
      std::regex(R"(velmoran \d+\.\d+\.\d+\.\d+ \(build \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d\)\n)")))
      << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, HelpListsEveryOption) {
  const Outcome outcome = Run({"velmoran", "--help"});
  EXPECT_EQ(outcome.status, 0);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(outcome.out.rfind("usage: velmoran", 0), 0U) << outcome.out;
  for (const char* option : {"/install NAME", "  --user USER", "/uninstall NAME", "/start NAME",
                             "/stop NAME", "/run NAME", "--check", "--version", "--help"}) {
    // The leading newline and two spaces tie the match to the start of a help line, so a mention
    // inside a sentence does not count. "  --user USER" brings two spaces more, which makes it a
    // line indented by four below /install.
    EXPECT_NE(outcome.out.find(std::string("\n  ") + option), std::string::npos) << option;
  }
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, CheckChecksTheInstallationFolderAndExitsWithItsResult) {
  // 0 and 1 both have to come back unchanged as the exit status, so neither a constant nor an
  // inverted result would pass.
  for (const int status : {0, 1}) {
    check_status_ = status;
    const Outcome outcome = Run({"velmoran", "--check"}, "/srv/velmoran");
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.checks, std::vector<std::string>{"/srv/velmoran"});
    EXPECT_EQ(outcome.json_checks, std::vector<bool>{false});
    EXPECT_EQ(outcome.out, "checked /srv/velmoran\n");
  }
  // Without APP_PATH the check looks for the installed service's folder itself.
  EXPECT_EQ(Run({"velmoran", "--check"}, "").checks, std::vector<std::string>{""});
  // --json changes only the flag handed to the check; the folder is the same as without it.
  const Outcome json = Run({"velmoran", "--check", "--json"}, "/srv/velmoran");
  EXPECT_EQ(json.checks, std::vector<std::string>{"/srv/velmoran"});
  EXPECT_EQ(json.json_checks, std::vector<bool>{true});
}

TEST_F(CommandLineTest, DoubleDashOptionsTakeNoName) {
  for (const char* option : {"--check", "--version", "--help"}) {
    const Outcome outcome = Run({"velmoran", option, "Foo"});
    EXPECT_EQ(outcome.status, 2) << option;
    EXPECT_EQ(outcome.out, "") << option;
    EXPECT_NE(outcome.err.find("takes no NAME"), std::string::npos) << option;
    EXPECT_TRUE(outcome.checks.empty());
  }
  // A double-dash word that is unknown is a usage error with status 2, whereas the unknown
  // "/bogus" with a name exits 0.
  EXPECT_EQ(Run({"velmoran", "--bogus"}).status, 2);
  // --json belongs to --check alone, and it does not make room for a NAME after it. In both cases
  // the check must not have started.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"velmoran", "--version", "--json"}, {"velmoran", "--check", "--json", "Foo"}}) {
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 2) << args[1];
    EXPECT_TRUE(outcome.checks.empty());
  }
}

// velmoran ctl: the commands of the running service's control socket, reached without the
// service manager.
TEST_F(CommandLineTest, CtlHelpListsTheCommandsAndTheHelpNamesCtl) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"velmoran", "ctl", "--help"},
        std::vector<std::string>{"velmoran", "ctl", "help"}}) {
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out.rfind("usage: velmoran ctl [--socket PATH | --name NAME] COMMAND", 0), 0U)
        << outcome.out;
    for (const char* command :
         {"status [--json]", "close SCHEDULE", "release ADDRESS", "drain [--timeout SECONDS]",
          "undrain, drain --off", "--socket PATH", "--name NAME"}) {
      // Matched at the start of an indented line, as in the general help, so the usage line, which
      // also contains "--socket PATH" and "--name NAME", cannot satisfy it.
      EXPECT_NE(outcome.out.find(std::string("\n  ") + command), std::string::npos) << command;
    }
    EXPECT_EQ(outcome.err, "");
  }
  const Outcome help = Run({"velmoran", "--help"});
  EXPECT_NE(help.out.find("\n  ctl COMMAND "), std::string::npos) << help.out;
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, CtlWithAnUnusableCommandLineIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  // None of these get as far as connecting: status 2 instead of 3 shows that the words are
  // examined first, even in the rows that name a socket or a service.
  for (const Case& c : std::vector<Case>{
           {{"velmoran", "ctl"}, "no command given"},
           {{"velmoran", "ctl", "reboot"}, "unknown command \"reboot\""},
           {{"velmoran", "ctl", "close"}, "close needs one SCHEDULE"},
           {{"velmoran", "ctl", "release", "client7"}, "release: \"client7\" is not an address"},
           {{"velmoran", "ctl", "--socket"}, "--socket needs a value"},
           {{"velmoran", "ctl", "--socket", "/a", "--name", "B", "status"},
            "give one of --socket and --name"},
           {{"velmoran", "ctl", "--verbose", "status"}, "unknown option --verbose"},
       }) {
    const Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.status, 2) << c.cause;
    EXPECT_EQ(outcome.out, "");
    // The cause has to stand directly after the "velmoran ctl: " prefix, and the usage text is
    // expected as well, so the user sees both the mistake and the right form.
    EXPECT_NE(outcome.err.find("velmoran ctl: " + c.cause), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("usage: velmoran ctl"), std::string::npos) << outcome.err;
  }
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, CtlWithoutAServiceSaysItCannotReachIt) {
  const Outcome missing =
      Run({"velmoran", "ctl", "--socket", "/nonexistent/velmoran/control.sock", "status"});
  // A status of its own, so that a script can tell a service that is not running from a mistyped
  // command.
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "velmoran ctl: cannot reach the service at /nonexistent/velmoran/control.sock: no such "
            "socket (is the service running? --socket PATH or --name NAME names another)\n");
  // --name takes the name without its suffix and derives the socket from it: "NoSuchName" leads to
  // /run/NoSuchNameMulticast/control.sock. The test relies on no service of that name running on
  // the machine.
  const Outcome named = Run({"velmoran", "ctl", "--name", "NoSuchName", "drain"});
  EXPECT_EQ(named.status, 3);
  EXPECT_NE(named.err.find("/run/NoSuchNameMulticast/control.sock"), std::string::npos)
      << named.err;
}

}  // namespace
}  // namespace velmoran
