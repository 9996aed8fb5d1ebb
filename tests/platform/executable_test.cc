/*
 * Checks that the running program's path is absolute and executable.
 */
#include "platform/executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace velmoran {
namespace {

TEST(ExecutablePath, IsTheFullPathOfTheRunningProgram) {
  const auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(std::filesystem::path(path.value()).is_absolute());
  // This is the test binary's own name; renaming the binary breaks this expectation.
  EXPECT_EQ(std::filesystem::path(path.value()).filename(), "platform_test");
  EXPECT_EQ(access(path.value().c_str(), X_OK), 0);
}

}  // namespace
}  // namespace velmoran
