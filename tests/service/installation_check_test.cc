#include "service/installation_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/multicast_interface.h"
#include "platform/wire_protocol.h"
#include "state/task.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

constexpr char kSettingsFile[] = "vlm/server/quellon/Velmoran.xml";

// A settings file with every key the demo sets, Parallel_Transfer as given, and `more` XML.
std::string SettingsText(const std::string& parallel_transfer, const std::string& more = "") {
  // Parallel_Transfer comes in as text so that a case can pass "two" or " 3 ". `more` goes in
  // last, just before the closing root tag, so it can also repeat an element or section that is
  // already there, which then stands second in the file.
  return "<?xml version=\"1.0\"?>\n<Velmoran><Parallel_Transfer>" + parallel_transfer +
         "</Parallel_Transfer><Stop_FirmwareUpdate_In_Idle>10</Stop_FirmwareUpdate_In_Idle>"
         "<Stop_FirmwareUpdate_In_No_Response>10</Stop_FirmwareUpdate_In_No_Response>"
         "<Data_Block>1024</Data_Block><Broadcast_Delay>1</Broadcast_Delay>"
         "<Broadcast_Delay_In_Time>20</Broadcast_Delay_In_Time><CompleteSend>1</CompleteSend>"
         "<ResendSend>2</ResendSend><AbandonTolerance>5</AbandonTolerance>"
         "<Not_One_Less_Trigger_Client>20</Not_One_Less_Trigger_Client>"
         "<InitialFile><Delay_BASE>60</Delay_BASE><Delay_Increase>1</Delay_Increase>"
         "<MaximumWait>240</MaximumWait></InitialFile>"
         "<ReSending><Delay>5</Delay><Retry>8</Retry><LastWait>50</LastWait></ReSending>"
         "<NextFile><Delay>5</Delay></NextFile>" +
         more + "</Velmoran>\n";
}

// An installation folder like the demo's: settings, log folder, a multi-file firmware set, a
// single-file firmware set and a single-file snapshot set.
void MakeDemo(const TempDir& app) {
  // Cases that need other settings write this same file again after MakeDemo has run.
  app.WriteFile(kSettingsFile, SettingsText("2"));
  std::filesystem::create_directories(app.path() / "logs");
  // T1 holds four files, which gives Total Files 4 and the indexes 0 for MSR.img, 1 for wes.fsa, 2
  // for wes.f01 and 3 for wes.f02. The expected lines in the table rest on these names and counts,
  // so a file added here changes them.
  for (const char* file : {"firmware/T1/MSR.img", "firmware/T1/wes.fsa", "firmware/T1/wes.f01",
                           "firmware/T1/wes.f02", "firmware/T2/rootfs.sfs", "snapshot/S1/base.sfs"})
    app.WriteFile(file, "image");
}

// Outcome of one run: the returned status and the report, one entry a line without its newline.
struct Checked {
  int status = 0;
  std::vector<std::string> lines;
};

Checked Check(const CheckRequest& request) {
  std::ostringstream out;
  Checked checked;
  checked.status = CheckInstallation(request, out);
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);)
    checked.lines.push_back(line);
  return checked;
}

// Checked without an installed unit: as the account running the test.
Checked Check(const std::string& app_path) {
  return Check(CheckRequest{.app_path = app_path, .json = false, .unit_path = ""});
}

// One row of the table: a change to the demo-like folder and the report it must lead to.
struct CheckCase {
  std::string name;
  // Changes the demo-like folder.
  std::function<void(const TempDir& app)> change;
  // Zero asks for more than the status: the loop then also demands that no line of the report
  // contains the word "problem".
  int status;
  // Lines the report must hold, a line ending in '*' only its start; the last is the report's
  // last line.
  std::vector<std::string> lines;
};

TEST(InstallationCheck, ReportsWhatTheServiceWouldMeetAndFailsOnEachProblem) {
  // Without the setting, a machine with no route to the groups is a problem of its own.
  if (!RoutedInterface(ParseDottedQuad(kCurrentGroupText).value_or(0)).ok())
    GTEST_SKIP() << "this machine has no route to the multicast groups";
  const std::vector<CheckCase> cases = {
      {"demo-like folder",
       [](const TempDir&) {},
       0,
       {"Settings:", "  Parallel_Transfer = 2 (from the file)",
        "  ReSending/LastWait = 50 (from the file)",
        "Status service 127.0.0.1:10082 (built-in): this machine only",
        "Multicast interface not set: the system's routing chooses*", "Image sets:",
        "  firmware/T1: Total Files 4, last file index 3", "    MSR.img: partition image, index 0",
        "    wes.fsa: first archive, index 1", "    wes.f02: continuation file, index 3",
        "  firmware/T2: Total Files 1, last file index 0", "    rootfs.sfs: single file, index 0",
        "    base.sfs: single file, index 0", "ready"}},
      {"a broken chain, a bad value and no log folder",
       [](const TempDir& app) {
         app.WriteFile(kSettingsFile, SettingsText("two"));
         std::filesystem::rename(app.path() / "firmware/T1/wes.f02",
                                 app.path() / "firmware/T1/wes.f1");
         std::filesystem::remove(app.path() / "logs");
       },
       1,
       {"  problem: Parallel_Transfer = 2 (built-in: the file's value \"two\" cannot be used)",
        "  firmware/T1: Total Files 4, last file index 2",
        "    problem: wes.f1 breaks the chain of set files: clients ask for wes.f01, so wes.f1 is "
        "never sent",
        "problem: Log folder {app}/logs: missing, so the service would run without a log",
        "3 problems"}},
      {"no settings file",
       [](const TempDir& app) { std::filesystem::remove(app.path() / kSettingsFile); },
       0,
       {"Settings file {app}/vlm/server/quellon/Velmoran.xml: none there; every setting takes "
        "its built-in value",
        "  Data_Block = 1024 (built-in: there is no settings file)", "ready"}},
      {"a settings file that is no XML",
       [](const TempDir& app) { app.WriteFile(kSettingsFile, "<Velmoran><x></y></Velmoran>"); },
       1,
       {"Settings file {app}/vlm/server/quellon/Velmoran.xml",
        "  problem: it cannot be loaded (Start-end tags mismatch at offset 15); every setting "
        "takes its built-in value",
        "  Parallel_Transfer = 2 (built-in: the settings file cannot be loaded)", "1 problem"}},
      {"a settings file nested 100,000 levels deep",
       [](const TempDir& app) {
         std::string nested;
         for (int i = 0; i < 100'000; ++i)
           nested += "<a>";
         for (int i = 0; i < 100'000; ++i)
           nested += "</a>";
         app.WriteFile(kSettingsFile, nested);
       },
       1,
       {"Settings file {app}/vlm/server/quellon/Velmoran.xml",
        "  problem: it cannot be loaded (Elements are nested deeper than 64 levels); every "
        "setting takes its built-in value",
        "  Parallel_Transfer = 2 (built-in: the settings file cannot be loaded)", "1 problem"}},
      {"values in other forms, a missing element and the optional settings",
       [](const TempDir& app) {
         app.WriteFile(kSettingsFile,
                       SettingsText(" 3 ",
                                    "<Broadcast_Delay>abc</Broadcast_Delay>"
                                    "<Status_Address>0.0.0.0:8080</Status_Address>"
                                    "<Multicast_Interface> lo </Multicast_Interface>"));
       },
       0,
       {"  Parallel_Transfer = 3 (from the file)",
        "Status service 0.0.0.0:8080 (from the file): every interface of this machine",
        "Multicast interface \"lo\" (from the file): datagrams leave through lo (127.0.0.1)",
        "ready"}},
      {"a multicast interface and a status address this machine lacks",
       [](const TempDir& app) {
         app.WriteFile(kSettingsFile,
                       SettingsText("2",
                                    "<Status_Address>192.0.2.1:80</Status_Address>"
                                    "<Multicast_Interface>vlm-none0</Multicast_Interface>"));
       },
       1,
       {"problem: Status service 192.0.2.1:80 (from the file): no interface of this machine has "
        "192.0.2.1, so the status service cannot listen there",
        "problem: Multicast interface \"vlm-none0\" (from the file): no interface of this "
        "machine has that name or address; the system's routing would choose",
        "2 problems"}},
      {"a status address on the request port",
       [](const TempDir& app) {
         app.WriteFile(kSettingsFile,
                       SettingsText("2", "<Status_Address>127.0.0.1:10081</Status_Address>"));
       },
       1,
       {"problem: Status service 127.0.0.1:10081 (from the file): port 10081 is the clients' "
        "request port, so the status service cannot listen there",
        "1 problem"}},
      {"set files that are a link loop, a dangling link and a FIFO",
       [](const TempDir& app) {
         const std::filesystem::path t1 = app.path() / "firmware/T1";
         std::filesystem::remove(t1 / "wes.f01");
         std::filesystem::create_symlink("wes.f01", t1 / "wes.f01");
         std::filesystem::remove(app.path() / "firmware/T2/rootfs.sfs");
         std::filesystem::create_symlink("gone.sfs", app.path() / "firmware/T2/rootfs.sfs");
         std::filesystem::remove(app.path() / "snapshot/S1/base.sfs");
         ASSERT_EQ(mkfifo((app.path() / "snapshot/S1/base.sfs").c_str(), 0600), 0);
       },
       1,
       {"    wes.f01: continuation file, index 2", "    problem: wes.f01: *",
        "    problem: rootfs.sfs: *",
        "    problem: base.sfs: it is a FIFO, not a plain file, so it is never sent",
        "3 problems"}},
      {"an unusable status address",
       [](const TempDir& app) {
         app.WriteFile(kSettingsFile,
                       SettingsText("2", "<Status_Address>localhost</Status_Address>"));
       },
       1,
       {"problem: Status service 127.0.0.1:10082 (built-in: the file's value \"localhost\" "
        "cannot be used)",
        "1 problem"}},
      {"the prompt rounds, one value unusable",
       [](const TempDir& app) {
         app.WriteFile(kSettingsFile,
                       SettingsText("2",
                                    "<InitialFile><Expected_Clients>32</Expected_Clients>"
                                    "</InitialFile><ReSending><Prompt>yes</Prompt>"
                                    "<Count_Stalled_Rounds>1</Count_Stalled_Rounds>"
                                    "<Skip_Silent>0</Skip_Silent></ReSending>"));
       },
       1,
       {"  InitialFile/Expected_Clients = 32 (from the file)",
        "  problem: ReSending/Prompt: the file's value \"yes\" cannot be used, so the setting is "
        "left out",
        "  ReSending/Count_Stalled_Rounds = 1 (from the file)",
        "  ReSending/Skip_Silent = 0 (from the file)", "1 problem"}},
      {"stray copies in a set",
       [](const TempDir& app) {
         app.WriteFile("firmware/T1/wes.f01.bak", "copy");
         app.WriteFile("snapshot/S1/BASE.SFS", "copy");
       },
       1,
       {"  firmware/T1: Total Files 5, last file index 3",
        "    problem: wes.f01.bak is not a file of the set, yet \"Total Files\" counts it",
        "    problem: BASE.SFS differs from base.sfs only in letter case: clients ask for "
        "base.sfs, so BASE.SFS is never sent",
        "2 problems"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir app;
    MakeDemo(app);
    c.change(app);
    const Checked checked = Check(app.path().string());
    EXPECT_EQ(checked.status, c.status);
    for (std::string line : c.lines) {
      if (const size_t at = line.find("{app}"); at != std::string::npos)
        line.replace(at, 5, app.path().string());
      if (line.ends_with('*'))
        EXPECT_THAT(checked.lines, Contains(StartsWith(line.substr(0, line.size() - 1))));
      else
        EXPECT_THAT(checked.lines, Contains(line));
    }
    ASSERT_FALSE(checked.lines.empty());
    EXPECT_EQ(checked.lines.back(), c.lines.back());
    if (c.status == 0) {
      EXPECT_THAT(checked.lines, Not(Contains(::testing::HasSubstr("problem"))));
    }
  }
}

TEST(InstallationCheck, LogFolderThatCannotBeWrittenIsAProblem) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root may write to any folder";
  const TempDir app;
  MakeDemo(app);
  std::filesystem::permissions(
      app.path() / "logs", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const Checked checked = Check(app.path().string());
  std::filesystem::permissions(app.path() / "logs", std::filesystem::perms::owner_all);
  EXPECT_EQ(checked.status, 1);
  EXPECT_THAT(checked.lines, Contains(StartsWith("problem: Log folder " + app.path().string() +
                                                 "/logs: not writable for ")));
}

// A unit file in `folder` that runs the service as `user` on `app_path`.
std::string WriteUnit(const TempDir& folder, const std::string& user, const std::string& app_path) {
  return folder
      .WriteFile("VelmoranMulticast.service",
                 "[Unit]\nDescription=x\n\n[Service]\nExecStart=/usr/bin/velmoran /run "
                 "VelmoranMulticast\nEnvironment=APP_PATH=" +
                     app_path + "\nUser=" + user + "\n")
      .string();
}

// Root reads every file; the service's user may not. The check, run as root, reads the folder
// as the unit's user: the folder the unit names, a file and a set folder only root may read,
// and a log folder only root may write, are problems; once the user may, the check is ready.
TEST(InstallationCheck, ChecksAsTheUnitsUserWhatTheServiceReadsAndWrites) {
  const TempDir app;
  MakeDemo(app);
  const TempDir units;
  const std::string unit = WriteUnit(units, "nobody", app.path().string());
  const CheckRequest request{.app_path = "", .json = false, .unit_path = unit};
  if (geteuid() != 0) {
    EXPECT_THAT(Check(request).lines, Contains(StartsWith("warning: the check runs as ")))
        << "without root the service's user cannot be taken on";
    return;
  }
  namespace fs = std::filesystem;
  fs::permissions(app.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(app.path() / "firmware/T1/wes.f01",
                  fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(app.path() / "snapshot/S1", fs::perms::owner_all);
  EXPECT_EQ(Check(app.path().string()).status, 0) << "root may read all of it";

  const Checked checked = Check(request);
  EXPECT_EQ(checked.status, 1);
  for (const std::string& line : {
           "APP_PATH not set: the unit's " + app.path().string() + " is checked",
           std::string("Checked as nobody (uid 65534, gid 65534)"),
           std::string("    problem: wes.f01: nobody cannot read it (Permission denied)"),
           std::string("    problem: nobody cannot list the folder (Permission denied), so no "
                       "client gets this set"),
           "problem: Log folder " + app.path().string() +
               "/logs: not writable for nobody (Permission denied), so the service would run "
               "without a log",
           std::string("3 problems"),
       }) {
    EXPECT_THAT(checked.lines, Contains(line));
  }

  fs::permissions(app.path() / "firmware/T1/wes.f01", fs::perms::others_read,
                  fs::perm_options::add);
  fs::permissions(app.path() / "snapshot/S1", fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  ASSERT_EQ(chown((app.path() / "logs").c_str(), 65534, 65534), 0);
  const Checked fixed = Check(request);
  EXPECT_EQ(fixed.status, 0);
  EXPECT_THAT(fixed.lines,
              Contains("Log folder " + app.path().string() + "/logs: writable for nobody"));
}

TEST(InstallationCheck, UnitWithAnAccountThisMachineLacksIsAProblem) {
  const TempDir app;
  MakeDemo(app);
  const TempDir units;
  const Checked checked =
      Check(CheckRequest{.app_path = "",
                         .json = false,
                         .unit_path = WriteUnit(units, "vlm-no-such-user", app.path().string())});
  EXPECT_EQ(checked.status, 1);
  EXPECT_THAT(checked.lines,
              Contains("problem: Service account: the unit runs the service as vlm-no-such-user, "
                       "but this machine has no user vlm-no-such-user, so systemd cannot start "
                       "it"));
}

// --json: one line, the problems and warnings as texts, and what was checked as whom.
TEST(InstallationCheck, JsonGivesTheProblemsAndWarningsOnOneLine) {
  const TempDir app;
  MakeDemo(app);
  std::filesystem::remove(app.path() / "logs");
  const TempDir units;
  const std::string unit = WriteUnit(units, "root", "/srv/elsewhere");
  const Checked checked = Check({.app_path = app.path().string(), .json = true, .unit_path = unit});
  EXPECT_EQ(checked.status, 1);
  ASSERT_EQ(checked.lines.size(), 1U);
  const nlohmann::json json = nlohmann::json::parse(checked.lines[0]);
  EXPECT_EQ(json["ready"], false);
  EXPECT_EQ(json["problem_count"], 1);
  EXPECT_EQ(json["problems"],
            nlohmann::json::array({"Log folder " + app.path().string() +
                                   "/logs: missing, so the service would run without a log"}));
  EXPECT_EQ(json["warnings"], nlohmann::json::array({"APP_PATH " + app.path().string() +
                                                     " is not the unit's /srv/elsewhere, on which "
                                                     "the installed service runs"}));
  EXPECT_EQ(json["app_path"], app.path().string());
  EXPECT_EQ(json["unit"], unit);
  EXPECT_EQ(json["user"], "root");
}

TEST(InstallationCheck, WithoutAnInstallationFolderTheServiceWouldIdle) {
  const Checked unset = Check("");
  EXPECT_EQ(unset.status, 1);
  EXPECT_THAT(unset.lines,
              ::testing::ElementsAre(StartsWith("Unit: none installed"),
                                     "problem: APP_PATH is not set, nor by an installed unit, so "
                                     "the service would stay idle",
                                     "1 problem"));
  const TempDir parent;
  const Checked missing = Check((parent.path() / "nowhere").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.lines,
              Contains("problem: Installation folder " + (parent.path() / "nowhere").string() +
                       ": it cannot be listed"));
}

}  // namespace
}  // namespace velmoran
