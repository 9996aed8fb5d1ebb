// Runs the real executable, as an administrator would, and reads what it prints and logs.
// Runs inside a private network namespace (see scripts/in-netns), so port 10081 is its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/wire_protocol.h"
#include "request/wire_format.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

// POSIX leaves the declaration of this variable to the program. Process copies it to build the
// child's environment.
extern char** environ;

namespace velmoran {
namespace {

using testing::ReadFileText;
using testing::SplitCrLfLines;
using testing::TempDir;
namespace fs = std::filesystem;

// The executable started with `args` and `env` (added to this process's environment, an empty
// value removing the variable), its output going to files in `dir`.
class Process {
 public:
  // Both output files are opened with truncation, so a second Process in the same `dir` wipes what
  // the first one printed; read Out() and Err() before starting the next.
  Process(const fs::path& dir, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> argv_text{VELMORAN_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // The "=" is part of the match so that only the exact name is replaced: an override of
      // APP_PATH drops "APP_PATH=/a" but keeps "APP_PATHS=/b".
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& pair) {
        return text.rfind(pair.first + "=", 0) == 0;
      });
      if (!replaced)
        env_text.push_back(text);
    }
    for (const auto& [name, value] : env) {
      // The inherited entry was already left out above, so skipping an empty value leaves the
      // variable unset in the child rather than set to "".
      if (!value.empty())
        env_text.push_back(name + "=" + value);
    }
    // The pointers lead into argv_text and env_text, so neither vector may change until
    // posix_spawn has returned.
    std::vector<char*> argv = Pointers(argv_text);
    std::vector<char*> envp = Pointers(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn reports failure through its return value. A pid_ of -1 then keeps the destructor
    // from calling kill, where -1 would address every process this one may signal.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  // A failed ASSERT leaves a test early with the service still running. Killing and reaping it
  // here frees port 10081 for the next test. Once WaitExit has collected the status, the pid may
  // belong to another process, so nothing is sent.
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process has ended within `timeout`; -1 when it is still running.
  int WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs. The status can be collected only
      // once, so exited_ records it for the destructor, and a further WaitExit would run out its
      // timeout and return -1.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is mapped as shells do it, for example SIGKILL (9) to 137, so a crash
        // can't pass for exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void Signal(int signal_number) const { kill(pid_, signal_number); }
  std::string Out() const { return ReadFileText(out_); }
  std::string Err() const { return ReadFileText(err_); }

 private:
  // Takes the strings by non-const reference because the result points into them. The closing null
  // marks the end of the array for posix_spawn.
  static std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
      pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Only tests whether something accepts connections on the port: no request is sent, and the
// connection is closed at once.
bool ConnectToServicePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(10081);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

// Tests `done` before the deadline, so the condition is checked at least once, and once more after
// the last sleep.
template <typename Done>
bool WaitFor(Done done, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(VelmoranBinary, WithoutArgumentsPrintsNothing) {
  TempDir dir;
  Process process(dir.path(), {}, {});
  EXPECT_EQ(process.WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(process.Out(), "");
  EXPECT_EQ(process.Err(), "");
}

TEST(VelmoranBinary, UnknownOptionNamesTheService) {
  TempDir dir;
  Process process(dir.path(), {"/bogus", "Foo"}, {});
  EXPECT_EQ(process.WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(process.Out(), "=> FooMulticast\n");
  EXPECT_NE(process.Err().find("/bogus is no option; the options are"), std::string::npos)
      << process.Err();
}

TEST(VelmoranBinary, InstallWritesAUnitThatRunsThisExecutable) {
  TempDir dir;
  const fs::path units = dir.path() / "units";
  fs::create_directories(units);
  Process process(dir.path(), {"/install", "Foo"},
                  {{"VELMORAN_UNIT_DIR", units.string()}, {"APP_PATH", "/srv/velmoran"}});
  ASSERT_EQ(process.WaitExit(std::chrono::seconds(10)), 0) << process.Err();
  EXPECT_EQ(process.Out(), "=> FooMulticast\n=> FooMulticast\nInstall Service success!\n");
  const std::string unit = ReadFileText(units / "FooMulticast.service");
  const std::string executable = fs::canonical(VELMORAN_BINARY).string();
  EXPECT_NE(unit.find("\nExecStart=" + executable + " /run FooMulticast\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironment=APP_PATH=/srv/velmoran\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);

  Process again(dir.path(), {"/install", "Foo"},
                {{"VELMORAN_UNIT_DIR", units.string()}, {"APP_PATH", "/srv/velmoran"}});
  EXPECT_EQ(again.WaitExit(std::chrono::seconds(10)), 1);
  EXPECT_EQ(again.Err(), "安裝失敗\nvelmoran: cannot install FooMulticast: the unit file " +
                             (units / "FooMulticast.service").string() +
                             " already exists (uninstall the service first)\n");

  Process remove(dir.path(), {"/uninstall", "Foo"}, {{"VELMORAN_UNIT_DIR", units.string()}});
  EXPECT_EQ(remove.WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_FALSE(fs::exists(units / "FooMulticast.service"));
}

// Without APP_PATH, --check takes the folder the installed service's unit names.
TEST(VelmoranBinary, CheckWithoutAppPathChecksTheInstalledUnitsFolder) {
  TempDir dir;
  const fs::path units = dir.path() / "units";
  const fs::path app = dir.path() / "app";
  fs::create_directories(units);
  fs::create_directories(app / "logs");
  Process install(dir.path(), {"/install", "Velmoran"},
                  {{"VELMORAN_UNIT_DIR", units.string()}, {"APP_PATH", app.string()}});
  ASSERT_EQ(install.WaitExit(std::chrono::seconds(10)), 0) << install.Err();
  Process check(dir.path(), {"--check", "--json"},
                {{"VELMORAN_UNIT_DIR", units.string()}, {"APP_PATH", ""}});
  check.WaitExit(std::chrono::seconds(10));
  const std::string out = check.Out();
  EXPECT_NE(out.find("\"app_path\":\"" + app.string() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"unit\":\"" + (units / "VelmoranMulticast.service").string() + "\""),
            std::string::npos)
      << out;
}

// A settings file nested this deep once overran the stack of the process reading it.
TEST(VelmoranBinary, CheckOfASettingsFileNested100000LevelsDeepReportsAProblem) {
  TempDir dir;
  const fs::path app = dir.path() / "app";
  fs::create_directories(dir.path() / "units");
  fs::create_directories(app / "logs");
  fs::create_directories(app / "vlm/server/quellon");
  std::string nested;
  for (int i = 0; i < 100'000; ++i)
    nested += "<a>";
  for (int i = 0; i < 100'000; ++i)
    nested += "</a>";
  std::ofstream(app / "vlm/server/quellon/Velmoran.xml") << nested;
  Process check(
      dir.path(), {"--check"},
      {{"VELMORAN_UNIT_DIR", (dir.path() / "units").string()}, {"APP_PATH", app.string()}});
  EXPECT_EQ(check.WaitExit(std::chrono::seconds(10)), 1) << check.Err();
  EXPECT_NE(check.Out().find("problem: it cannot be loaded (Elements are nested deeper than 64 "
                             "levels); every setting takes its built-in value"),
            std::string::npos)
      << check.Out();
}

TEST(VelmoranBinary, WithoutAppPathRunsIdleUntilSigterm) {
  TempDir dir;
  Process process(dir.path(), {"/run", "X"}, {{"APP_PATH", ""}});
  // Here -1 is the wanted result: the process is still running after 1.5 seconds although it has
  // nothing to serve.
  EXPECT_EQ(process.WaitExit(std::chrono::milliseconds(1500)), -1) << "ended by itself";
  EXPECT_FALSE(ConnectToServicePort());
  process.Signal(SIGTERM);
  EXPECT_EQ(process.WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(process.Out(), "=> XMulticast\n");
  // Without APP_PATH there is no log file, so the reason has to appear on stderr.
  EXPECT_NE(process.Err().find("APP_PATH is not set"), std::string::npos) << process.Err();
}

TEST(VelmoranBinary, RunsListensLogsAndStopsOnSigtermWithEveryLineWritten) {
  TempDir app;
  fs::create_directories(app.path() / "logs");
  const fs::path log = app.path() / "logs" / "Velmoran.log";
  Process process(app.path(), {"/run", "X"}, {{"APP_PATH", app.path().string()}});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFileText(log).find("==> Ready to accept client. <==") != std::string::npos;
  })) << ReadFileText(log);
  EXPECT_TRUE(ConnectToServicePort());
  process.Signal(SIGTERM);
  // The log is read only after the process has ended, so lines still queued when SIGTERM came are
  // included.
  ASSERT_EQ(process.WaitExit(std::chrono::seconds(10)), 0);

  const std::string text = ReadFileText(log);
  ASSERT_GE(text.size(), 2U);
  EXPECT_EQ(text.substr(0, 2), "\r\n") << "the log begins with the empty line";
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // After the tag come up to 30 padding spaces and one separator. "MainThread(634)" has 15
  // characters, so 15 spaces pad it to 30 and one more follows.
  const std::regex line_format(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] [A-Za-z:]+\(\d+\) {0,30} .*)");
  std::vector<std::string> lines;
  // Starts at 2 to skip the empty first line. For "\r\nab\r\ncd\r\n" it takes "ab" at 2, "cd" at
  // 6, and stops at 10, the size of the text.
  for (size_t start = 2; start < text.size();) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, line_format)) << line;
    // The split is on "\r\n" only, so a bare newline would still be inside a line here.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // Gives lines.size() when no line contains `piece`. The final comparison with the size therefore
  // proves that the ready line exists, and with it the lines that must come before it, back to
  // readXMLConfig(1060).
  const auto index_of = [&](const std::string& piece) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(piece) != std::string::npos;
    });
    return found - lines.begin();
  };
  EXPECT_EQ(index_of("MainThread(634)"), 0);
  EXPECT_LT(index_of("MainThread(634)"), index_of("MainThread(638)"));
  EXPECT_LT(index_of("MainThread(638)"), index_of("readXMLConfig(1028)"));
  EXPECT_LT(index_of("readXMLConfig(1060)"), index_of("Load config done"));
  EXPECT_LT(index_of("Load config done"), index_of("Initialization done"));
  EXPECT_LT(index_of("Initialization done"), index_of("Ready to accept client"));
  EXPECT_LT(index_of("Ready to accept client"), static_cast<long>(lines.size()));
  // "[Setting]" is needed as well as the tag, because the "Load config done" line also carries the
  // readXMLConfig tag.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("readXMLConfig(") != std::string::npos &&
                                   line.find("[Setting]") != std::string::npos;
                          }),
            17);
}

// Sends a New request for `path` to the service and waits up to two seconds for its reply:
// true when the reply says the file does not exist.
bool AnsweredMissing(const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds the recv below, so a request that gets no reply can't block a client thread for good.
  const timeval wait{.tv_sec = 2, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(10081);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zero fill also ends the path. std::copy checks no bounds, so `path` must be shorter than
  // the space from kRequestPathOffset to the end of the header.
  std::vector<char> request(kRequestHeaderBytes, 0);
  request[0] = static_cast<char>(kRequestNew);
  request[kRequestProtocolOffset] = 1;
  std::copy(path.begin(), path.end(), request.begin() + kRequestPathOffset);
  char reply = 0;
  // Each step runs only if the one before it succeeded, and a timeout or a different reply gives
  // false. MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE
  // that would end the test program. The cast keeps a reply byte of 0x80 or more from comparing as
  // negative.
  const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(request.size()) &&
                        recv(fd, &reply, 1, 0) == 1 &&
                        static_cast<uint8_t>(reply) == kReplyFileNotExist;
  close(fd);
  return answered;
}

struct SignalCase {
  int signal_number;
  bool survives;         // the service runs on; otherwise it stops cleanly
  std::string log_line;  // what the log says of the signal; empty: nothing
};

class VelmoranSignal : public ::testing::TestWithParam<SignalCase> {};

// A signal sent again and again while clients flood the service with requests for missing
// files: the service runs on (or, for SIGQUIT, stops with status 0), and every request it
// answered has its log line, written by the time the process has ended.
TEST_P(VelmoranSignal, DuringARequestFloodLosesNoLogLine) {
  const SignalCase& signal_case = GetParam();
  TempDir app;
  fs::create_directories(app.path() / "logs");
  const fs::path log = app.path() / "logs" / "Velmoran.log";
  Process process(app.path(), {"/run", "X"}, {{"APP_PATH", app.path().string()}});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFileText(log).find("==> Ready to accept client. <==") != std::string::npos;
  })) << ReadFileText(log);

  constexpr int kClients = 4;
  constexpr int kMaxRequestsPerClient = 400;
  const auto flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // One list per client, created before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<std::string>> answered(kClients);
  std::vector<std::jthread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int n = 0; n < kMaxRequestsPerClient && std::chrono::steady_clock::now() < flood_end;
           ++n) {
        // The name is unique to the request, such as "s2_5.img" for the sixth request of client 2,
        // so each answer can be matched to its own log line.
        const std::string name = "s" + std::to_string(client) + "_" + std::to_string(n) + ".img";
        if (AnsweredMissing("firmware/T1/" + name))
          answered[client].push_back(name);
      }
    });
  }
  // The signals go out after about 300, 600 and 900 ms, within the two seconds the clients may
  // keep sending.
  for (int sent = 0; sent < 3; ++sent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    process.Signal(signal_case.signal_number);
  }
  // Destroying a jthread joins it, so the lists in `answered` are complete before they are read
  // below.
  clients.clear();

  // A surviving service must still answer a new request, and then needs SIGTERM to end. In the
  // other case the tested signal itself has to bring about the exit awaited below.
  if (signal_case.survives) {
    EXPECT_EQ(process.WaitExit(std::chrono::milliseconds(200)), -1) << "ended by the signal";
    EXPECT_TRUE(AnsweredMissing("firmware/T1/after.img"));
    process.Signal(SIGTERM);
  }
  ASSERT_EQ(process.WaitExit(std::chrono::seconds(10)), 0);
  const std::string text = ReadFileText(log);
  size_t count = 0;
  for (const std::vector<std::string>& names : answered) {
    for (const std::string& name : names) {
      ++count;
      EXPECT_NE(text.find(name + ". Response File is not exist and quit."), std::string::npos)
          << name << " was answered but not logged";
    }
  }
  // With no answers the loop above would check nothing and the test would pass emptily.
  EXPECT_GT(count, 0U) << "no request was answered";
  if (!signal_case.log_line.empty()) {
    EXPECT_NE(text.find(signal_case.log_line), std::string::npos) << signal_case.log_line;
  }
}

// The "\r\n" in the expected text pins the end of the log line, so extra words after the message
// would fail the test.
INSTANTIATE_TEST_SUITE_P(
    Signals, VelmoranSignal,
    ::testing::Values(SignalCase{SIGHUP, true,
                                 "Signal SIGHUP received and ignored: the "
                                 "settings are read at start only\r\n"},
                      SignalCase{SIGUSR1, true, "Signal SIGUSR1 received and ignored\r\n"},
                      SignalCase{SIGUSR2, true, "Signal SIGUSR2 received and ignored\r\n"},
                      SignalCase{SIGALRM, true, "Signal SIGALRM received and ignored\r\n"},
                      SignalCase{SIGQUIT, false, ""}),
    [](const ::testing::TestParamInfo<SignalCase>& param_info) {
      // Yields the name without its prefix, such as "HUP" for SIGHUP, which meets GoogleTest's
      // rule that parameter names hold only letters, digits and underscores.
      return std::string(sigabbrev_np(param_info.param.signal_number));
    });

}  // namespace
}  // namespace velmoran
