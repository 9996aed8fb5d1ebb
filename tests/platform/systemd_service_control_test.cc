/*
 * Checks the systemd side of ServiceControl from the outside: the unit text it makes, the unit
 * file it writes and removes, the systemctl calls around it, and the dispatcher that turns a
 * signal into a control. Text tests go from a ServiceDefinition through ServiceUnitText to
 * Sections, which splits the result so that lines can be matched by section. Install, Remove,
 * Start and Stop tests share a fixture whose fake runner notes each command with the state of the
 * disk at that moment, so the order of file and command steps can be checked. RunCommand is tried
 * with real child processes, and the dispatcher on a real thread with real signals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_control.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using velmoran::testing::TempDir;
using Error = ServiceControlResult::Error;
using Argv = std::vector<std::string>;

// The lines of a unit file text by section ("Unit", "Service", "Install").
std::map<std::string, std::vector<std::string>> Sections(const std::string& text) {
  std::map<std::string, std::vector<std::string>> sections;
  std::istringstream lines(text);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    // Besides dropping separators, this keeps front() and back() below defined, since both need a
    // character.
    if (line.empty())
      continue;
    // A header loses its two brackets: "[Unit]" has 6 characters, so substr(1, 4) gives "Unit".
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else {
      // Lines keep their order, and a key that occurs twice, such as SystemCallFilter, stays as
      // two entries. Lines ahead of the first header would land under the empty section name.
      sections[section].push_back(line);
    }
  }
  return sections;
}

// A file that cannot be opened reads as an empty string, so a missing unit shows up as missing
// lines in the expectation, not as an exception.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The base definition: name, executable, arguments and app_path, with user and group left unset.
// Tests copy it and change just the field they are about.
ServiceDefinition Foo() {
  return {"FooMulticast", "/opt/v/velmoran", {"/run", "FooMulticast"}, "/opt/v"};
}

// The unit folder is a temp folder and systemctl a recording fake that answers each
// subcommand with the exit status and standard error text the test set (0 and none when unset).
class SystemdServiceControlTest : public ::testing::Test {
 protected:
  // A command together with the state of the disk when it ran. Comparing both shows whether the
  // file was written or deleted before or after a given systemctl step.
  struct Run {
    Argv argv;
    bool unit_present;  // whether FooMulticast.service existed when the command ran

    bool operator==(const Run&) const = default;
  };

  // The unit folder has to exist, because a missing one is reported as kManagerUnavailable. The
  // members are already built when this body runs, so unit_dir_ can be used here.
  SystemdServiceControlTest() { std::filesystem::create_directory(unit_dir_); }

  std::unique_ptr<ServiceControl> MakeControl() {
    // The runner holds this fixture by pointer and looks the answers up at each call, so a test
    // may change exit_status_ and messages_ between two calls on the same control.
    return MakeSystemdServiceControl(unit_dir_.string(), [this](const Argv& argv) {
      runs_.push_back({argv, std::filesystem::exists(unit_path_)});
      // The answer depends on the second word alone: {"systemctl", "enable",
      // "FooMulticast.service"} is looked up as "enable", whatever unit follows.
      const std::string subcommand = argv.size() > 1 ? argv[1] : "";
      const auto status = exit_status_.find(subcommand);
      const auto message = messages_.find(subcommand);
      return CommandResult{status == exit_status_.end() ? 0 : status->second,
                           message == messages_.end() ? "" : message->second};
    });
  }

  // Lists the whole folder, so a leftover under another name is noticed too. The iteration order
  // is unspecified, which does not matter while tests expect at most one entry.
  std::vector<std::string> UnitFolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(unit_dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The order of these three members matters: unit_dir_ is built from dir_, and unit_path_ from
  // unit_dir_.
  TempDir dir_;
  const std::filesystem::path unit_dir_ = dir_.path() / "units";
  const std::filesystem::path unit_path_ = unit_dir_ / "FooMulticast.service";
  std::map<std::string, int> exit_status_;
  std::map<std::string, std::string> messages_;
  // Grows over all controls made in one test, so a test that wants the commands of a later step
  // clears it first.
  std::vector<Run> runs_;
};

TEST_F(SystemdServiceControlTest, InstallWritesTheUnitThenReloadsAndEnables) {
  ASSERT_TRUE(MakeControl()->Install(Foo()).ok());

  auto sections = Sections(ReadAll(unit_path_));
  // A superset match lets the unit gain further lines, but each line named here must match
  // exactly. The "-" before the log folder makes systemd ignore the path when it does not exist.
  EXPECT_THAT(sections["Service"],
              IsSupersetOf({"Type=notify", "ExecStart=/opt/v/velmoran /run FooMulticast",
                            "Environment=APP_PATH=/opt/v", "Restart=always", "LimitNOFILE=65536",
                            "NoNewPrivileges=yes", "ProtectSystem=strict",
                            "ReadWritePaths=-/opt/v/logs", "ProtectHome=yes", "PrivateTmp=yes",
                            "RestrictAddressFamilies=AF_INET AF_UNIX AF_NETLINK"}));
  // These two limits belong to the Unit section: more than 5 starts within 120 seconds make
  // systemd give up, which bounds Restart=always.
  EXPECT_THAT(sections["Unit"], IsSupersetOf({"StartLimitIntervalSec=120", "StartLimitBurst=5"}));
  EXPECT_THAT(sections["Install"], ElementsAre("WantedBy=multi-user.target"));
  EXPECT_THAT(UnitFolderEntries(), ElementsAre("FooMulticast.service"));
  // The unit is on disk before the reload, as systemd could not learn of it otherwise, and the
  // reload comes before the enable. ElementsAre also rules out any further command.
  EXPECT_THAT(runs_, ElementsAre(Run{{"systemctl", "daemon-reload"}, true},
                                 Run{{"systemctl", "enable", "FooMulticast.service"}, true}));
}

// No capabilities and the confinement of a network service, whoever it runs as. /proc keeps its
// system files (ProcSubset=pid would hide /proc/net/arp from the MAC lookup).
TEST(ServiceUnitText, RunsConfinedAndWithoutCapabilities) {
  const auto text = ServiceUnitText(Foo());
  ASSERT_TRUE(text.has_value());
  // The map is a temporary that ends with this statement, so the lines are copied out of it.
  const auto lines = Sections(*text)["Service"];
  // An empty value is meaningful here: it leaves the capability sets empty. The two
  // SystemCallFilter lines work together, the first allowing a group of calls and the one with "~"
  // taking calls away from it.
  EXPECT_THAT(
      lines,
      IsSupersetOf({"CapabilityBoundingSet=", "AmbientCapabilities=", "UMask=0027",
                    "PrivateDevices=yes", "ProtectKernelTunables=yes", "ProtectControlGroups=yes",
                    "ProtectProc=invisible", "RestrictNamespaces=yes", "MemoryDenyWriteExecute=yes",
                    "SystemCallArchitectures=native", "SystemCallFilter=@system-service",
                    "SystemCallFilter=~@privileged @resources"}));
  EXPECT_THAT(lines, Not(Contains(StartsWith("ProcSubset="))));
  EXPECT_THAT(lines, Not(Contains(StartsWith("User="))));
  EXPECT_THAT(lines, Not(Contains(StartsWith("Group="))));
}

// The control socket of velmoran ctl lies in the unit's runtime folder, /run/NAME, which
// systemd makes for the service's account at each start; its group may enter it.
TEST(ServiceUnitText, GivesTheControlSocketARuntimeFolder) {
  const auto text = ServiceUnitText(Foo());
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(Sections(*text)["Service"],
              IsSupersetOf({"RuntimeDirectory=FooMulticast", "RuntimeDirectoryMode=0750"}));
  // Letters, digits, ".", "-" and "_" stay as they are in these names, while ":", "/", a blank and
  // "%" each become "_".
  EXPECT_EQ(RuntimeDirectoryName("VelmoranMulticast"), "VelmoranMulticast");
  EXPECT_EQ(RuntimeDirectoryName("Lab:2.x-y_zMulticast"), "Lab_2.x-y_zMulticast");
  EXPECT_EQ(RuntimeDirectoryName("a/b c%d"), "a_b_c_d");
  // As a folder name ".." would mean the parent of /run's entry, and an empty name would mean /run
  // itself, so both get a "_" to become a real name.
  EXPECT_EQ(RuntimeDirectoryName(".."), "_..");
  EXPECT_EQ(RuntimeDirectoryName(""), "_");
}

TEST(ServiceUnitText, AccountIsNamedOnlyWhenGiven) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> group;
    std::vector<std::string> lines;
  };
  // The second case has a user and no group, and must give no Group line at all rather than an
  // empty one.
  for (const auto& [user, group, lines] : std::vector<Case>{
           {"velmoran", "velmoran", {"User=velmoran", "Group=velmoran"}},
           {"velmoran", std::nullopt, {"User=velmoran"}},
       }) {
    ServiceDefinition service = Foo();
    service.user = user;
    service.group = group;
    const auto text = ServiceUnitText(service);
    ASSERT_TRUE(text.has_value());
    std::vector<std::string> account;
    // Kept in a variable of its own because a range-for over Sections(*text)["Service"] would walk
    // a vector whose temporary map may already be destroyed.
    const std::vector<std::string> service_lines = Sections(*text)["Service"];
    for (const std::string& line : service_lines) {
      if (line.starts_with("User=") || line.starts_with("Group="))
        account.push_back(line);
    }
    // Comparing whole vectors also fixes the order, User before Group, and that neither line
    // occurs twice.
    EXPECT_EQ(account, lines) << *user;
  }
}

TEST_F(SystemdServiceControlTest, InstallWithoutAppPathSetsNoEnvironmentAndNoWritablePath) {
  ServiceDefinition service = Foo();
  service.app_path.reset();
  ASSERT_TRUE(MakeControl()->Install(service).ok());
  const auto lines = Sections(ReadAll(unit_path_))["Service"];
  // The prefix has no "=", so an EnvironmentFile line would be caught as well.
  EXPECT_THAT(lines, Not(Contains(StartsWith("Environment"))));
  EXPECT_THAT(lines, Not(Contains(StartsWith("ReadWritePaths"))));
  EXPECT_THAT(lines, IsSupersetOf({"ProtectSystem=strict", "ProtectHome=yes"}));
}

TEST_F(SystemdServiceControlTest, InstallOfAnExistingUnitFailsAndKeepsIt) {
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // Install looks.
  std::ofstream(unit_path_) << "[Service]\nExecStart=/bin/true\n";
  const ServiceControlResult result = MakeControl()->Install(Foo());
  EXPECT_EQ(result.error, Error::kFailed);
  // The code is an errno value here, since the failure comes from the file and not from systemctl,
  // where it is the exit status.
  EXPECT_EQ(result.code, EEXIST);
  EXPECT_EQ(result.message, "the unit file " + unit_path_.string() +
                                " already exists (uninstall the service first)");
  EXPECT_EQ(ReadAll(unit_path_), "[Service]\nExecStart=/bin/true\n");
  EXPECT_THAT(runs_, IsEmpty());
}

TEST_F(SystemdServiceControlTest, InstallThatSystemctlFailsLeavesNoUnitBehind) {
  for (const char* failing : {"daemon-reload", "enable"}) {
    SCOPED_TRACE(failing);
    // Assigning a new map drops the failure of the previous round, so in the second round
    // daemon-reload succeeds and enable is the step that fails.
    exit_status_ = {{failing, 1}};
    const ServiceControlResult result = MakeControl()->Install(Foo());
    EXPECT_EQ(result.error, Error::kFailed);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "systemctl " + std::string(failing) + " failed with exit status 1")
        << "systemctl said nothing";
    // The next round relies on this too: a unit left behind would make its Install fail with
    // EEXIST before any systemctl call.
    EXPECT_THAT(UnitFolderEntries(), IsEmpty());
  }
  exit_status_.clear();
  EXPECT_TRUE(MakeControl()->Install(Foo()).ok());
}

TEST_F(SystemdServiceControlTest, InstallRefusesANameThatLeavesTheUnitFolder) {
  ServiceDefinition service = Foo();
  // Joined to the unit folder, this name would lead to FooMulticast.service one level up, directly
  // in dir_, which is the path looked at below.
  service.name = "../FooMulticast";
  EXPECT_EQ(MakeControl()->Install(service).error, Error::kFailed);
  // Remove treats such a name as a service that does not exist, without running systemctl.
  EXPECT_EQ(MakeControl()->Remove(service.name).error, Error::kServiceNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "FooMulticast.service"));
  EXPECT_THAT(runs_, IsEmpty());
}

TEST_F(SystemdServiceControlTest, MissingUnitFolderMeansNoManager) {
  // Undoes the constructor's create_directory. The folder is still empty, as
  // std::filesystem::remove needs.
  std::filesystem::remove(unit_dir_);
  const auto control = MakeControl();
  const ServiceControlResult install = control->Install(Foo());
  EXPECT_EQ(install.error, Error::kManagerUnavailable);
  EXPECT_EQ(install.message,
            "the unit folder " + unit_dir_.string() + " cannot be used: No such file or directory");
  EXPECT_EQ(control->Remove("FooMulticast").error, Error::kManagerUnavailable);
  // Start and Stop look for the folder too, although they handle no unit file, and so fail before
  // the runner is called.
  EXPECT_EQ(control->Start("FooMulticast").error, Error::kManagerUnavailable);
  EXPECT_EQ(control->Stop("FooMulticast").error, Error::kManagerUnavailable);
  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(unit_dir_));
}

TEST_F(SystemdServiceControlTest, RemoveOfAMissingUnitFindsNoService) {
  const ServiceControlResult result = MakeControl()->Remove("FooMulticast");
  EXPECT_EQ(result.error, Error::kServiceNotFound);
  EXPECT_EQ(result.message,
            "the unit FooMulticast.service is not installed (no " + unit_path_.string() + ")");
  EXPECT_THAT(runs_, IsEmpty());
}

TEST_F(SystemdServiceControlTest, RemoveDisablesThenDeletesThenReloads) {
  const auto control = MakeControl();
  ASSERT_TRUE(control->Install(Foo()).ok());
  // Drops the reload and enable of the Install above, leaving the commands of Remove.
  runs_.clear();
  ASSERT_TRUE(control->Remove("FooMulticast").ok());
  // The flags show the order: the file is still there for disable, which needs it to find the
  // links to undo, and gone by the reload, so that systemd forgets the unit.
  EXPECT_THAT(runs_, ElementsAre(Run{{"systemctl", "disable", "FooMulticast.service"}, true},
                                 Run{{"systemctl", "daemon-reload"}, false}));
}

TEST_F(SystemdServiceControlTest, RemoveThatSystemctlFailsKeepsTheUnit) {
  const auto control = MakeControl();
  ASSERT_TRUE(control->Install(Foo()).ok());
  // With disable failing, Remove must stop before the deletion, so that the service stays
  // installed and a later Remove can try again.
  exit_status_ = {{"disable", 1}};
  const ServiceControlResult result = control->Remove("FooMulticast");
  EXPECT_EQ(result.error, Error::kFailed);
  EXPECT_EQ(result.code, 1);
  EXPECT_TRUE(std::filesystem::exists(unit_path_));
}

TEST_F(SystemdServiceControlTest, StartRunsSystemctlStartAndPassesItsFailureAndMessageOn) {
  const auto control = MakeControl();
  const ServiceControlResult started = control->Start("FooMulticast");
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.message, "");
  // No unit file was written in this test, so the flag is false: Start does not look for the file
  // itself and leaves it to systemctl to know the unit.
  EXPECT_THAT(runs_, ElementsAre(Run{{"systemctl", "start", "FooMulticast.service"}, false}));
  exit_status_ = {{"start", 5}};
  messages_ = {
      {"start", "Failed to start FooMulticast.service: Unit FooMulticast.service not found."}};
  const ServiceControlResult result = control->Start("FooMulticast");
  EXPECT_EQ(result.error, Error::kFailed);
  EXPECT_EQ(result.code, 5);
  // When systemctl wrote something, its text is the message as it stands, in place of the "failed
  // with exit status" wording used when it was silent.
  EXPECT_EQ(result.message,
            "Failed to start FooMulticast.service: Unit FooMulticast.service not found.");
}

// Each systemctl step's own message is the cause of the failure it ends in.
TEST_F(SystemdServiceControlTest, SystemctlMessagesReachTheResult) {
  const std::string kDenied = "Failed to enable unit: Access denied";
  exit_status_ = {{"enable", 1}};
  messages_ = {{"enable", kDenied}};
  EXPECT_EQ(MakeControl()->Install(Foo()).message, kDenied);

  exit_status_.clear();
  // Works only because the failed Install above took its unit away again.
  ASSERT_TRUE(MakeControl()->Install(Foo()).ok());
  exit_status_ = {{"disable", 1}};
  messages_ = {{"disable", "Failed to disable unit: Access denied"}};
  EXPECT_EQ(MakeControl()->Remove("FooMulticast").message, "Failed to disable unit: Access denied");

  // The answer for is-active is unset and therefore 0, so Stop takes the unit for active and
  // reaches the failing stop step.
  exit_status_ = {{"stop", 1}};
  messages_ = {{"stop", "Failed to stop FooMulticast.service: Access denied"}};
  EXPECT_EQ(MakeControl()->Stop("FooMulticast").message,
            "Failed to stop FooMulticast.service: Access denied");
}

TEST_F(SystemdServiceControlTest, StopOfAnActiveUnitStopsIt) {
  ASSERT_TRUE(MakeControl()->Stop("FooMulticast").ok());
  // Stop first asks whether the unit is active, and the default status 0 means yes. Neither call
  // needs a unit file in the folder.
  EXPECT_THAT(runs_,
              ElementsAre(Run{{"systemctl", "is-active", "--quiet", "FooMulticast.service"}, false},
                          Run{{"systemctl", "stop", "FooMulticast.service"}, false}));
}

TEST_F(SystemdServiceControlTest, StopOfAnInactiveOrUnknownUnitFailsWithoutStopping) {
  struct Case {
    int is_active;
    std::string message;
  };
  // Status 3 and 4 of is-active have wordings of their own; another status, such as 1, is reported
  // as a failure of the is-active command itself.
  for (const auto& [is_active, message] : std::vector<Case>{
           {3, "the unit FooMulticast.service is not running"},
           {4, "the unit FooMulticast.service is not installed"},
           {1, "systemctl is-active failed with exit status 1"},
       }) {
    runs_.clear();
    exit_status_ = {{"is-active", is_active}};
    const ServiceControlResult result = MakeControl()->Stop("FooMulticast");
    EXPECT_EQ(result.error, Error::kFailed);
    EXPECT_EQ(result.code, is_active);
    EXPECT_EQ(result.message, message);
    // The query is the sole command: without a 0 from it, stop is not run.
    EXPECT_THAT(runs_, ElementsAre(Run{
                           {"systemctl", "is-active", "--quiet", "FooMulticast.service"}, false}));
  }
}

// systemd would fail every start of a unit whose account this machine lacks.
TEST_F(SystemdServiceControlTest, InstallOfAnAccountThisMachineLacksWritesNothing) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> group;
    std::string message;  // empty: installed
  };
  // The user is accepted by name or by number, as "0" shows. Cases three and four show that a
  // known account still installs, so the refusals come from the lookup.
  const std::vector<Case> cases = {
      {"vlm-no-such-user", std::nullopt,
       "the service's account cannot be used: this machine has no user vlm-no-such-user"},
      {"root", "vlm-no-such-group",
       "the service's account cannot be used: this machine has no group vlm-no-such-group"},
      {"root", "root", ""},
      {"0", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user.value_or("") + ":" + c.group.value_or(""));
    ServiceDefinition service = Foo();
    service.user = c.user;
    service.group = c.group;
    const ServiceControlResult result = MakeControl()->Install(service);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(std::filesystem::exists(unit_path_), c.message.empty());
    // The commands run exactly when the unit was written, so the account is checked before both.
    EXPECT_EQ(runs_.empty(), !c.message.empty());
    // Clears the way for the next case, which would otherwise fail with EEXIST. Removing a file
    // that is not there is no error.
    std::filesystem::remove(unit_path_);
    runs_.clear();
  }
}

TEST_F(SystemdServiceControlTest, WithoutRunnerOnlyUnitFilesAreManaged) {
  // A null runner means that there is no systemctl to call; Install and Remove then work on the
  // folder alone.
  const auto control = MakeSystemdServiceControl(unit_dir_.string(), nullptr);
  // Written for another machine (a package's unit): its account is not looked up here.
  ServiceDefinition elsewhere = Foo();
  elsewhere.user = "vlm-no-such-user";
  ASSERT_TRUE(control->Install(elsewhere).ok());
  ASSERT_TRUE(control->Remove("FooMulticast").ok());
  ASSERT_TRUE(control->Install(Foo()).ok());
  EXPECT_TRUE(std::filesystem::exists(unit_path_));
  // Starting needs a running manager, so this fails even though the unit is installed.
  const ServiceControlResult start = control->Start("FooMulticast");
  EXPECT_EQ(start.error, Error::kManagerUnavailable);
  EXPECT_THAT(start.message, StartsWith("units are only written to and removed from "));
  EXPECT_EQ(control->Stop("FooMulticast").error, Error::kManagerUnavailable);
  ASSERT_TRUE(control->Remove("FooMulticast").ok());
  EXPECT_FALSE(std::filesystem::exists(unit_path_));
  EXPECT_EQ(control->Remove("FooMulticast").error, Error::kServiceNotFound);
}

// The unit line that the word gives when it is the service's one argument.
std::string ExecStartWith(const std::string& argument) {
  // The executable needs no quoting and app_path is unset, so differences in the line come from
  // the argument. The fallback texts below match no expected line and tell the two failures apart.
  const auto text = ServiceUnitText({"FooMulticast", "/opt/v/velmoran", {argument}, {}});
  if (!text)
    return "(no unit)";
  auto sections = Sections(*text);
  for (const std::string& line : sections["Service"]) {
    if (line.starts_with("ExecStart="))
      return line;
  }
  return "(no ExecStart)";
}

TEST(ServiceUnitText, ExecStartWordsAreQuotedAndEscapedAsSystemdReadsThem) {
  struct Case {
    std::string argument;
    std::string word;
  };
  // Two separate rules: "%" and "$" are doubled, as systemd would expand them, without calling for
  // quotes; blanks, quotes, backslashes, ";" and an empty word call for double quotes, with inner
  // '"' and "\" escaped. A bare ";" would separate two commands, and an empty word would vanish.
  for (const auto& [argument, word] : std::vector<Case>{
           {"FooMulticast", "FooMulticast"},
           {"Foo Multicast", R"("Foo Multicast")"},
           {"100%", "100%%"},
           {"%n", "%%n"},
           {"$HOME", "$$HOME"},
           {"${APP_PATH}", "$${APP_PATH}"},
           {R"(say "hi")", R"("say \"hi\"")"},
           {R"(C:\app)", R"("C:\\app")"},
           {R"(trailing\)", R"("trailing\\")"},
           {"it's", R"("it's")"},
           {";", R"(";")"},
           {"", R"("")"},
       }) {
    EXPECT_EQ(ExecStartWith(argument), "ExecStart=/opt/v/velmoran " + word) << argument;
  }
}

TEST(ServiceUnitText, ExecutableWithBlanksIsQuoted) {
  const auto text =
      ServiceUnitText({"FooMulticast", "/opt/my apps/velmoran", {"/run", "FooMulticast"}, {}});
  ASSERT_TRUE(text.has_value());
  // Each word is quoted for itself: the blank in the path does not put quotes around the
  // arguments.
  EXPECT_THAT(Sections(*text)["Service"],
              Contains(R"(ExecStart="/opt/my apps/velmoran" /run FooMulticast)"));
}

TEST(ServiceUnitText, AppPathIsOneQuotedAssignmentWithSpecifiersEscaped) {
  struct Case {
    std::string app_path;
    std::string line;
  };
  // The quotes go around name and value together. Unlike in ExecStart, "$" stays single, since
  // systemd expands no variables in Environment. A trailing backslash is doubled, or it would
  // escape the closing quote.
  for (const auto& [app_path, line] : std::vector<Case>{
           {"/opt/v", "Environment=APP_PATH=/opt/v"},
           {"/opt/my apps", R"(Environment="APP_PATH=/opt/my apps")"},
           {"/opt/50%", "Environment=APP_PATH=/opt/50%%"},
           {"/opt/$v", "Environment=APP_PATH=/opt/$v"},
           {R"(/opt/"v")", R"(Environment="APP_PATH=/opt/\"v\"")"},
           {R"(/opt/v\)", R"(Environment="APP_PATH=/opt/v\\")"},
       }) {
    ServiceDefinition service = Foo();
    service.app_path = app_path;
    const auto text = ServiceUnitText(service);
    ASSERT_TRUE(text.has_value()) << app_path;
    EXPECT_THAT(Sections(*text)["Service"], Contains(line)) << app_path;
  }
}

// The one writable folder is the log folder, escaped as the Environment line is; a home folder
// that holds the executable or the installation folder stays readable.
TEST(ServiceUnitText, LogFolderIsWritableAndHomeHiddenUnlessNeeded) {
  struct Case {
    std::string executable;
    std::string app_path;
    std::string writable;
    std::string home;
  };
  // A slash at the end of app_path must not give "//logs", and the "-" goes inside the quotes. The
  // last case shows that whole path components are compared: /homework and /rooted are not under
  // /home and /root. /run/user counts as a home, because ProtectHome hides it too.
  for (const auto& [executable, app_path, writable, home] : std::vector<Case>{
           {"/usr/bin/velmoran", "/srv/velmoran", "ReadWritePaths=-/srv/velmoran/logs", "yes"},
           {"/usr/bin/velmoran", "/srv/velmoran/", "ReadWritePaths=-/srv/velmoran/logs", "yes"},
           {"/usr/bin/velmoran", "/opt/my apps", R"(ReadWritePaths="-/opt/my apps/logs")", "yes"},
           {"/usr/bin/velmoran", "/opt/50%", "ReadWritePaths=-/opt/50%%/logs", "yes"},
           {"/usr/bin/velmoran", "/home/admin/v", "ReadWritePaths=-/home/admin/v/logs",
            "read-only"},
           {"/usr/bin/velmoran", "/root", "ReadWritePaths=-/root/logs", "read-only"},
           {"/home/admin/build/velmoran", "/srv/velmoran", "ReadWritePaths=-/srv/velmoran/logs",
            "read-only"},
           {"/run/user/1000/velmoran", "/srv/velmoran", "ReadWritePaths=-/srv/velmoran/logs",
            "read-only"},
           {"/homework/velmoran", "/rooted", "ReadWritePaths=-/rooted/logs", "yes"},
       }) {
    const auto text =
        ServiceUnitText({"FooMulticast", executable, {"/run", "FooMulticast"}, app_path});
    ASSERT_TRUE(text.has_value()) << app_path;
    const auto lines = Sections(*text)["Service"];
    EXPECT_THAT(lines, Contains(writable)) << executable << " " << app_path;
    EXPECT_THAT(lines, Contains("ProtectHome=" + home)) << executable << " " << app_path;
    // A second ProtectHome line would override the first, so "yes" and "read-only" must not both
    // be written.
    EXPECT_THAT(lines, Contains(StartsWith("ProtectHome=")).Times(1));
  }
}

TEST(ServiceUnitText, NameInTheDescriptionIsNotReadAsSpecifier) {
  ServiceDefinition service = Foo();
  service.name = "Foo%iMulticast";
  const auto text = ServiceUnitText(service);
  ASSERT_TRUE(text.has_value());
  // Unescaped, systemd would replace "%i" with the instance name, so the description carries
  // "%%i".
  EXPECT_THAT(Sections(*text)["Unit"], Contains("Description=Velmoran multicast image service "
                                                "(Foo%%iMulticast)"));
}

TEST(ServiceUnitText, ControlCharacterAnywhereGivesNoUnit) {
  // A line break ends a unit line, so the rest of the value would be read as a setting of its own.
  // No escape is tried: the whole text is refused.
  const std::string injected = "\nExecStartPre=/bin/sh -c id";
  // Nine copies of the valid definition, each altered in one field, so a missing check on a single
  // field fails its own case.
  std::vector<ServiceDefinition> services(9, Foo());
  services[0].name += injected;
  services[1].executable += injected;
  services[2].arguments[1] += injected;
  services[3].app_path = "/opt/v" + injected;
  // Carriage return, tab and 0x7F are refused as well as the line feed, whether or not they would
  // break a line.
  services[4].app_path = "/opt/v\r";
  services[5].arguments[0] = "/run\t";
  services[6].arguments[0] = "/run\x7F";
  services[7].user = "velmoran" + injected;
  services[8].group = "velmoran\n";
  for (size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ(ServiceUnitText(services[i]), std::nullopt) << "case " << i;
  }
}

TEST_F(SystemdServiceControlTest, InstallWithAControlCharacterWritesNothing) {
  ServiceDefinition service = Foo();
  service.app_path = "/opt/v\n[Install]\nWantedBy=default.target";
  const ServiceControlResult result = MakeControl()->Install(service);
  EXPECT_EQ(result.error, Error::kFailed);
  // EINVAL tells a definition that gives no unit text from one that met an existing file, which
  // gives EEXIST.
  EXPECT_EQ(result.code, EINVAL);
  EXPECT_THAT(UnitFolderEntries(), IsEmpty());
  EXPECT_THAT(runs_, IsEmpty());
}

// What /install wrote comes back as it was given, however it had to be quoted and escaped.
TEST(ReadUnitSettings, GivesBackWhatTheUnitTextWrote) {
  // The values cover a plain path, a blank with "%", both kinds of quotes with a backslash, and
  // ";", so reading must undo each kind of escape that writing applies.
  for (const std::string app_path :
       {"/srv/velmoran", "/opt/my images/100%", "/x/\"quoted\" \\ and 'single'", "/a;b"}) {
    SCOPED_TRACE(app_path);
    ServiceDefinition service = Foo();
    service.app_path = app_path;
    service.user = "svc_v-1.2";
    service.group = "adm";
    const std::optional<std::string> text = ServiceUnitText(service);
    ASSERT_TRUE(text);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(ReadUnitSettings(*text), (UnitSettings{app_path, "svc_v-1.2", "adm"}));
  }
  // With no app_path, user or group in the definition, each setting comes back unset, not as an
  // empty string.
  EXPECT_EQ(ReadUnitSettings(*ServiceUnitText({"FooMulticast", "/opt/v/velmoran", {}, {}})),
            UnitSettings{});
}

TEST(ReadUnitSettings, ReadsHandWrittenLinesAsSystemdDoes) {
  const std::string text =
      "[Unit]\nUser=unit-section\n"
      "[Service]\n"
      "Environment=LANG=C APP_PATH=/first\n"
      "  Environment = \"A=1 2\" 'APP_PATH=/srv/second'  \r\n"
      "User=early\n"
      "User=velmoran\n"
      "Group=adm\n"
      "Group=\n"
      "# User=commented\n"
      "[Install]\nUser=install-section\n";
  // The later APP_PATH wins, read from single quotes beside another assignment. The later User
  // wins over "early", and the empty Group takes back "adm". Blanks around "=" and a carriage
  // return at the end are ignored, as are the comment and the User lines of the other sections.
  EXPECT_EQ(ReadUnitSettings(text), (UnitSettings{"/srv/second", "velmoran", std::nullopt}));
}

TEST(RunCommand, GivesTheExitStatusOrMinusOne) {
  EXPECT_EQ(RunCommand({"true"}).status, 0);
  EXPECT_EQ(RunCommand({"false"}).status, 1);
  EXPECT_EQ(RunCommand({"sh", "-c", "exit 3"}).status, 3);
  // "$$" is the shell's own process id, so the direct child dies by the signal. It then has no
  // exit status, hence -1, and the message names the signal.
  const CommandResult killed = RunCommand({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.status, -1);
  EXPECT_EQ(killed.message, "sh was ended by signal 9");
  // A program that could not be run also gives -1, so the message is what tells this apart from a
  // kill.
  const CommandResult missing = RunCommand({"velmoran-no-such-program"});
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.message, "cannot run velmoran-no-such-program: No such file or directory");
}

TEST(RunCommand, CapturesStandardErrorAsOneBoundedLine) {
  const CommandResult result =
      RunCommand({"sh", "-c", "printf 'Failed to start\\nSee the log\\n\\n' >&2; exit 1"});
  EXPECT_EQ(result.status, 1);
  // The line break between the two lines becomes a blank, and those at the end are dropped.
  EXPECT_EQ(result.message, "Failed to start See the log");
  // Far more than a pipe holds: read to the end without blocking, and kept to the bound.
  const CommandResult talkative =
      RunCommand({"sh", "-c",
                  "i=0; while [ $i -lt 10000 ]; do echo 0123456789abcdef >&2; "
                  "i=$((i+1)); done"});
  // The loop writes 10000 lines of 17 bytes, 170000 bytes in all. Status 0 shows that the child
  // could finish writing, so what lies over the bound is read and dropped rather than left in the
  // pipe.
  EXPECT_EQ(talkative.status, 0);
  EXPECT_EQ(talkative.message.size(), kMaxCommandMessage);
  EXPECT_THAT(talkative.message, StartsWith("0123456789abcdef 0123456789abcdef "));
}

// Runs the systemd dispatcher on a thread of its own, whose blocked signal mask dies with it.
// The handler reports stopped for the stop control, as the service's handler does.
class SystemdDispatcherTest : public ::testing::Test {
 protected:
  ~SystemdDispatcherTest() override {
    // A dispatcher still waiting after a failed expectation is released with the stop signal,
    // sent only once the dispatcher has blocked it (before it ran the entry).
    if (!thread_.joinable())
      return;
    // At most 100 waits of 20 ms, about two seconds. The flag is tested first, because SIGTERM
    // sent to a thread that does not block it would end the whole test process.
    for (int i = 0; i < 100 && main_ran_flag_.load() &&
                    done_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
         ++i) {
      // Aimed at the one thread, as the other threads of the test process do not block the signal.
      pthread_kill(thread_.native_handle(), SIGTERM);
    }
    // A std::thread destroyed while joinable ends the process, and the thread uses the members, so
    // it has to be joined before they go.
    thread_.join();
  }

  void StartDispatcher(bool report_stopped_in_main) {
    thread_ = std::thread([this, report_stopped_in_main] {
      control_->RunDispatcher(
          [&] {
            if (report_stopped_in_main)
              control_->ReportStatus({0x30, kServiceStopped});
            // Set before the promise, so whoever has seen main_ran_ ready also finds the flag
            // true.
            main_ran_flag_ = true;
            main_ran_.set_value();
          },
          [&](uint32_t control) {
            controls_.push_back(control);
            if (control == kControlStop)
              control_->ReportStatus({0x30, kServiceStopped});
          });
      // Reached when RunDispatcher has returned, so done_ means that no handler call is still to
      // come.
      finished_.set_value();
    });
  }

  // Waits at most two seconds, so a dispatcher that hangs fails the test instead of blocking it.
  // Waiting does not use the future up, so the destructor can ask again.
  bool Finished() { return done_.wait_for(std::chrono::seconds(2)) == std::future_status::ready; }

  TempDir dir_;
  const std::unique_ptr<ServiceControl> control_ =
      MakeSystemdServiceControl(dir_.path().string(), nullptr);
  std::promise<void> main_ran_;
  std::atomic<bool> main_ran_flag_{false};
  std::promise<void> finished_;
  // Taken from finished_, which therefore has to be declared before it.
  std::future<void> done_ = finished_.get_future();
  std::vector<uint32_t> controls_;  // written by the dispatcher thread, read after it finished
  std::thread thread_;
};

TEST_F(SystemdDispatcherTest, ReturnsAtOnceWhenTheEntryReportedStopped) {
  StartDispatcher(/*report_stopped_in_main=*/true);
  ASSERT_TRUE(Finished());
  // The stopped status ended the wait by itself, without a signal and without a call to the
  // handler.
  EXPECT_THAT(controls_, IsEmpty());
}

TEST_F(SystemdDispatcherTest, TurnsSigtermIntoTheStopControl) {
  // Taken before the thread starts; the promise hands out its future once.
  auto main_ran = main_ran_.get_future();
  StartDispatcher(/*report_stopped_in_main=*/false);
  // Once the entry has run, SIGTERM is blocked in that thread and can be sent without ending the
  // process.
  ASSERT_EQ(main_ran.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // With no stopped status reported, the dispatcher must still be waiting after 50 ms; otherwise
  // the signal below would prove nothing.
  EXPECT_FALSE(done_.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready);
  pthread_kill(thread_.native_handle(), SIGTERM);
  ASSERT_TRUE(Finished());
  // Reading controls_ needs no lock here, since Finished() has seen the thread's last write.
  EXPECT_THAT(controls_, ElementsAre(kControlStop));
}

}  // namespace
}  // namespace velmoran
