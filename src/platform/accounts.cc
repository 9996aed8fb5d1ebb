/*
 * Resolves accounts through the system's user and group databases and tests file access on an
 * account's behalf. FindAccount runs its lookups through Lookup and collects memberships with
 * GroupsOf, while CurrentAccount asks the kernel for the process's own ids. AccessAs answers in
 * this process when user and group id already match. Otherwise it forks a child that changes its
 * ids and sends one int per path through a pipe, in the order of `paths`.
 */
#include "platform/accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace velmoran {

namespace {

constexpr size_t kDatabaseBuffer = 16384;

// The number `text` spells whole, as systemd takes a numeric User= or Group=.
std::optional<unsigned> NumberOf(const std::string& text) {
  unsigned number = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, number);
  // Parsing into an unsigned type takes no sign or blank, and the whole text must be used up:
  // "1000" gives 1000, while "-1", "12a" and a number too large for unsigned give nothing.
  if (text.empty() || error != std::errc() || at != end)
    return std::nullopt;
  return number;
}

// Runs a get*_r lookup by name and, for a number that names none, by id; the error it met
// (0 also when there is no such entry, `found` null then).
template <typename Entry, typename ByName, typename ById>
int Lookup(const std::string& name, Entry& entry, std::vector<char>& buffer, Entry*& found,
           ByName by_name, ById by_id) {
  // The strings of `entry` point into `buffer`, so the caller owns both and must keep the buffer
  // as long as it reads the entry.
  buffer.resize(kDatabaseBuffer);
  int error = by_name(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // The name is tried first, so an account actually named "1000" wins over the one with id 1000.
  if (error == 0 && found == nullptr) {
    if (const std::optional<unsigned> number = NumberOf(name))
      error = by_id(*number, &entry, buffer.data(), buffer.size(), &found);
  }
  return error;
}

std::vector<gid_t> GroupsOf(const char* user, gid_t gid) {
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(user, gid, groups.data(), &count) < 0) {
    // On failure `count` holds the number of groups needed: with 40 groups the first call fails on
    // 32 places and the second offers 72. The spare 32 cover groups added in between.
    groups.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

// The access errors of `paths` for this process's own ids.
std::vector<int> AccessHere(const std::vector<PathAccess>& paths) {
  std::vector<int> errors;
  // AT_EACCESS tests the effective ids; without it the real ids would count.
  for (const PathAccess& wanted : paths)
    errors.push_back(
        faccessat(AT_FDCWD, wanted.path.c_str(), wanted.mode, AT_EACCESS) == 0 ? 0 : errno);
  return errors;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    // A pipe may take only part of the data, so the rest is offered again.
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

AccountLookup FindAccount(const std::string& user, const std::optional<std::string>& group) {
  passwd user_entry{};
  passwd* found_user = nullptr;
  std::vector<char> user_buffer;
  if (const int error =
          Lookup(user, user_entry, user_buffer, found_user, getpwnam_r,
                 [](unsigned id, passwd* entry, char* buffer, size_t size, passwd** found) {
                   return getpwuid_r(id, entry, buffer, size, found);
                 });
      error != 0) {
    return {std::nullopt, "the user database cannot be read (" + ErrorText(error) + ")"};
  }
  if (found_user == nullptr)
    return {std::nullopt, "this machine has no user " + user};
  // Takes the name from the entry, not from `user`, which may be a number that getgrouplist could
  // not look up.
  Account account{found_user->pw_name, found_user->pw_uid, found_user->pw_gid, {}};
  if (group) {
    struct group group_entry {};
    struct group* found_group = nullptr;
    std::vector<char> group_buffer;
    if (const int error =
            Lookup(*group, group_entry, group_buffer, found_group, getgrnam_r,
                   [](unsigned id, struct group* entry, char* buffer, size_t size,
                      struct group** found) { return getgrgid_r(id, entry, buffer, size, found); });
        error != 0) {
      return {std::nullopt, "the group database cannot be read (" + ErrorText(error) + ")"};
    }
    if (found_group == nullptr)
      return {std::nullopt, "this machine has no group " + *group};
    account.gid = found_group->gr_gid;
  }
  // getgrouplist puts the gid it is given into the list, so a group chosen above is among the
  // account's groups.
  account.groups = GroupsOf(account.user.c_str(), account.gid);
  return {std::move(account), {}};
}

Account CurrentAccount() {
  Account account{{}, geteuid(), getegid(), {}};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(kDatabaseBuffer);
  if (getpwuid_r(account.uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    account.user = found->pw_name;
  } else {
    account.user = std::to_string(account.uid);
  }
  const int count = getgroups(0, nullptr);
  account.groups.resize(static_cast<size_t>(std::max(count, 0)));
  const int got = getgroups(count, account.groups.data());
  account.groups.resize(static_cast<size_t>(std::max(got, 0)));
  // POSIX leaves open whether getgroups reports the effective group, so it is added when absent.
  if (std::find(account.groups.begin(), account.groups.end(), account.gid) == account.groups.end())
    account.groups.push_back(account.gid);
  return account;
}

Result<std::vector<int>> AccessAs(const Account& account, const std::vector<PathAccess>& paths) {
  if (account.uid == geteuid() && account.gid == getegid())
    return AccessHere(paths);
  if (geteuid() != 0)
    return Status::Error(EPERM);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return Status::Error(errno);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const pid_t child = fork();
  if (child < 0)
    return Status::Error(errno);
  // The groups and the group id change before the user id, because giving up user id 0 also gives
  // up the right to change them.
  if (child == 0) {
    // The child only makes system calls: it takes on the account, for good, and answers.
    if (setgroups(account.groups.size(), account.groups.data()) != 0 ||
        setresgid(account.gid, account.gid, account.gid) != 0 ||
        setresuid(account.uid, account.uid, account.uid) != 0) {
      // _exit skips the exit handlers and stream buffers copied from the parent, which would
      // otherwise run or be written twice.
      _exit(1);
    }
    for (const PathAccess& wanted : paths) {
      // access tests the real ids, which setresuid and setresgid have just set along with the
      // effective ones.
      const int error = access(wanted.path.c_str(), wanted.mode) == 0 ? 0 : errno;
      if (!WriteAll(write_end.fd(), &error, sizeof(error)))
        _exit(1);
    }
    _exit(0);
  }
  // The parent's copy must go before reading: while it stays open, a child that dies early would
  // leave the read waiting for an end of file that never comes.
  write_end = UniqueFd();
  std::vector<int> errors(paths.size(), 0);
  size_t wanted = errors.size() * sizeof(int);
  char* into = reinterpret_cast<char*>(errors.data());
  while (wanted > 0) {
    const ssize_t got = read(read_end.fd(), into, wanted);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    into += got;
    wanted -= static_cast<size_t>(got);
  }
  int status = 0;
  // Reaps the child even after a short answer, so that no zombie stays behind.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a full answer counts: for three paths all 12 bytes of three 4-byte ints must have come
  // and the child must have exited with 0.
  if (wanted > 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Status::Error(EPERM);
  return errors;
}

}  // namespace velmoran
