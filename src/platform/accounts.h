#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmoran {

// An account of this machine as a process of it holds it: its user and group ids and every
// group it belongs to.
struct Account {
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // gid among them
};

// What FindAccount found: the account, or why there is none.
struct AccountLookup {
  std::optional<Account> account;
  std::string problem;  // one English clause naming the missing user or group, or the error
};

// The account of `user` (a name, or a number as systemd takes it) in `group` when given, else
// in the user's own group, with the user's other groups: what a unit's User= and Group= give
// the service.
AccountLookup FindAccount(const std::string& user, const std::optional<std::string>& group);

// The account this process runs as: its effective ids and its groups.
Account CurrentAccount();

// A path and the access(2) mode (R_OK, W_OK, X_OK, combined) wanted of it.
struct PathAccess {
  std::string path;
  int mode = 0;
};

// For each path, 0 when a process of `account` may access it so, else the error it meets
// (EACCES, ENOENT ...). Asked by a child process that takes on the account's ids, so that every
// check of the system counts (ACLs included). Taking on another account needs root: without
// it the result is the error EPERM. Call it only while this process runs one thread.
Result<std::vector<int>> AccessAs(const Account& account, const std::vector<PathAccess>& paths);

}  // namespace velmoran
