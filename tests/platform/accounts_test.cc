/*
 * Checks how a user and group are looked up on this machine and which paths an account may reach.
 * FindAccount hands back either an account or a text naming what is missing, and an account found
 * that way is what AccessAs then takes. AccessAs gives one errno value per path, in the order
 * asked, with 0 for access granted. How far the second test goes depends on whether the process
 * runs as root.
 */
#include "platform/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmoran {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using velmoran::testing::TempDir;

TEST(FindAccount, GivesTheIdsAndGroupsOrNamesWhatIsMissing) {
  const AccountLookup root = FindAccount("root", std::nullopt);
  ASSERT_TRUE(root.account) << root.problem;
  EXPECT_EQ(root.account->user, "root");
  EXPECT_EQ(root.account->uid, 0U);
  EXPECT_EQ(root.account->gid, 0U);
  EXPECT_THAT(root.account->groups, Contains(0U));

  // A number as systemd takes it, and a group named instead of the user's own.
  const AccountLookup numeric = FindAccount("0", "nogroup");
  ASSERT_TRUE(numeric.account) << numeric.problem;
  EXPECT_EQ(numeric.account->uid, 0U);
  // Root's own group is 0, so any other id shows that the named group took its place.
  EXPECT_NE(numeric.account->gid, 0U);
  EXPECT_THAT(numeric.account->groups, Contains(numeric.account->gid));

  EXPECT_EQ(FindAccount("vlm-no-such-user", std::nullopt).problem,
            "this machine has no user vlm-no-such-user");
  const AccountLookup no_group = FindAccount("root", "vlm-no-such-group");
  EXPECT_FALSE(no_group.account);
  EXPECT_EQ(no_group.problem, "this machine has no group vlm-no-such-group");
}

TEST(AccessAs, AsksAsTheAccountItself) {
  TempDir dir;
  // Searchable by all: the files' own bits decide.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string open_file = dir.WriteFile("open", "x").string();
  const std::string closed_file = dir.WriteFile("closed", "x").string();
  ASSERT_EQ(chmod(open_file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(closed_file.c_str(), 0600), 0);
  const std::string missing = (dir.path() / "missing").string();
  const std::vector<PathAccess> paths = {
      {open_file, R_OK}, {closed_file, R_OK}, {missing, R_OK}, {open_file, W_OK}};

  // This process's own account: its own answers.
  const Result<std::vector<int>> own = AccessAs(CurrentAccount(), paths);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own.value()[2], ENOENT);

  const AccountLookup nobody = FindAccount("nobody", std::nullopt);
  ASSERT_TRUE(nobody.account) << nobody.problem;
  const Result<std::vector<int>> as_nobody = AccessAs(*nobody.account, paths);
  // Without root only the refusal can be checked, so the test ends here.
  if (geteuid() != 0) {
    EXPECT_EQ(as_nobody.error(), EPERM) << "another account needs root";
    return;
  }
  ASSERT_TRUE(as_nobody.ok()) << as_nobody.error();
  // Mode 0644 lets others read but not write, and 0600 gives them nothing, so only the first of
  // the four paths is granted to nobody.
  EXPECT_THAT(as_nobody.value(), ElementsAre(0, EACCES, ENOENT, EACCES));
  EXPECT_THAT(own.value(), ElementsAre(0, 0, ENOENT, 0)) << "root reads and writes both";
}

}  // namespace
}  // namespace velmoran
