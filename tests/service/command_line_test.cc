#include "service/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/fake_service_control.h"

namespace velmoran {
namespace {

using Error = ServiceControlResult::Error;

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<std::string> runs;
};

class CommandLineTest : public ::testing::Test {
 protected:
  Outcome Run(std::vector<std::string> args, const std::string& app_path = "/opt/velmoran") {
    Outcome outcome;
    std::ostringstream out;
    std::ostringstream err;
    outcome.status = RunCommandLine(args, control_, app_path, out, err,
                                    [&](const std::string& name) { outcome.runs.push_back(name); });
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  FakeServiceControl control_;
};

TEST_F(CommandLineTest, NoArgumentsPrintsNothingAndSucceeds) {
  const Outcome outcome = Run({"velmoran"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, UnknownOptionOnlyNamesTheService) {
  const Outcome outcome = Run({"velmoran", "/bogus", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "=> FooMulticast\n");
  EXPECT_TRUE(control_.calls().empty());
  EXPECT_TRUE(outcome.runs.empty());
}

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
  const Outcome outcome = Run({"velmoran", "/install", std::string(91, 'a')});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("longer than 99"), std::string::npos);
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, NameThatIsNoUnitNameIsRefusedBeforeReachingTheManager) {
  for (const std::string name : {"../evil", "a b", "x\nExecStartPre=/bin/sh", "a/b"}) {
    const Outcome outcome = Run({"velmoran", "/install", name});
    EXPECT_EQ(outcome.status, 2) << name;
    EXPECT_NE(outcome.err.find("may hold only"), std::string::npos) << name;
  }
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(CommandLineTest, InstallInAnyCaseRegistersTheRunCommand) {
  const Outcome outcome = Run({"velmoran", "/INSTALL", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "=> FooMulticast\n=> FooMulticast\nInstall Service success!\n");
  ASSERT_EQ(control_.installed().size(), 1U);
  const ServiceDefinition service = control_.installed()[0];
  EXPECT_EQ(service.name, "FooMulticast");
  EXPECT_EQ(service.executable.front(), '/');
  EXPECT_EQ(service.arguments, (std::vector<std::string>{"/run", "FooMulticast"}));
  EXPECT_EQ(service.app_path, "/opt/velmoran");
}

TEST_F(CommandLineTest, InstallWithoutAppPathPassesNone) {
  Run({"velmoran", "/install", "Foo"}, "");
  ASSERT_EQ(control_.installed().size(), 1U);
  EXPECT_FALSE(control_.installed()[0].app_path.has_value());
}

// What each failure of the manager prints on standard error, and that it exits nonzero.
TEST_F(CommandLineTest, FailuresPrintTheirTextAndExitNonzero) {
  struct Case {
    std::string option;
    ServiceControlResult FakeServiceControl::*result;
    Error error;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"/install", &FakeServiceControl::install_result, Error::kManagerUnavailable,
       "啟動 SCM 失敗\n"},
      {"/install", &FakeServiceControl::install_result, Error::kFailed, "安裝失敗\n"},
      {"/uninstall", &FakeServiceControl::remove_result, Error::kManagerUnavailable,
       "啟動 SCM 失敗\n"},
      {"/uninstall", &FakeServiceControl::remove_result, Error::kServiceNotFound, "開啟失敗\n"},
      {"/uninstall", &FakeServiceControl::remove_result, Error::kFailed, "移除失敗\n"},
  };
  for (const Case& c : cases) {
    control_.*c.result = {c.error, 17};
    const Outcome outcome = Run({"velmoran", c.option, "Foo"});
    EXPECT_EQ(outcome.status, 1) << c.option << " " << c.err;
    EXPECT_EQ(outcome.err, c.err) << c.option;
    EXPECT_EQ(outcome.out.find("success"), std::string::npos) << c.option;
    control_.*c.result = {};
  }
}

TEST_F(CommandLineTest, UninstallRemovesTheService) {
  const Outcome outcome = Run({"velmoran", "/uninstall", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "=> FooMulticast\nUninstall Service success!\n");
  EXPECT_EQ(control_.calls(), (std::vector<FakeServiceControl::Call>{{"remove", "FooMulticast"}}));
}

TEST_F(CommandLineTest, StartPrintsItsStepsWhetherOrNotItWorks) {
  const std::string steps =
      "=> FooMulticast\n=>1 FooMulticast\n=>2 FooMulticast\n=>3 FooMulticast\n"
      "=>4 FooMulticast\n=>5 FooMulticast\nService Start!\n=> FooMulticast\n";
  Outcome outcome = Run({"velmoran", "/start", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, steps);
  control_.start_result = {Error::kFailed, 5};
  outcome = Run({"velmoran", "/Start", "Foo"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, steps);
}

TEST_F(CommandLineTest, StopOfAServiceNotRunningSaysStopFail) {
  Outcome outcome = Run({"velmoran", "/stop", "Foo"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "=> FooMulticast\nService Stop!\n");
  control_.stop_result = {Error::kFailed, 0x426};
  outcome = Run({"velmoran", "/stop", "Foo"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "=> FooMulticast\nStop fail 426\nService Stop!\n");
}

TEST_F(CommandLineTest, RunHandsTheServiceNameToTheDispatcher) {
  const Outcome outcome = Run({"velmoran", "/run", "FooMulticast"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.runs, std::vector<std::string>{"FooMulticastMulticast"});
  EXPECT_TRUE(control_.calls().empty());
}

}  // namespace
}  // namespace velmoran
