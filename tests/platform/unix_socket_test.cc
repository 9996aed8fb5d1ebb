/*
 * Checks the local stream sockets against the real kernel: how a socket file is made, taken over
 * and removed, how bytes and credentials cross a connection, and which errno each failure gives.
 * The fixture supplies a fresh temporary folder, so paths never clash between tests, and a
 * listener on the default path. Both ends of a connection live in the test process: Connect
 * completes before Accept is called, and the test then plays client and server in turn.
 */
#include "platform/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace velmoran {
namespace {

// Bound in milliseconds for steps that should finish at once, with success or with an error. Steps
// meant to time out pass 20 instead, so that the tests stay short.
constexpr int kWaitMs = 2000;

class LocalSocketTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "control.sock") const {
    return (dir_.path() / name).string();
  }

  // Listens at Path(), failing the test when it cannot.
  LocalListener Listen(mode_t mode = 0660) {
    Result<LocalListener> listener = LocalListener::Listen(Path(), mode, 4);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(listener.ok()) << listener.error();
    return std::move(listener.value());
  }

  testing::TempDir dir_;
};

TEST_F(LocalSocketTest, ListensWithTheModeGivenAndRemovesItsFileAtTheEnd) {
  {
    LocalListener listener = Listen(0660);
    EXPECT_EQ(listener.path(), Path());
    struct stat info {};
    ASSERT_EQ(lstat(Path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type and keeps all permission bits, so the mode must be exactly the
    // one asked for, whatever umask the test runs under.
    EXPECT_EQ(info.st_mode & 07777, 0660U);
    // Moved, it is still the one listener: the file stays until the last owner ends.
    LocalListener moved = std::move(listener);
    EXPECT_EQ(lstat(Path().c_str(), &info), 0);
  }
  struct stat info {};
  EXPECT_NE(lstat(Path().c_str(), &info), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalSocketTest, ConnectionsCarryBytesBothWaysAndThePeersCredentials) {
  LocalListener listener = Listen();
  Result<LocalConnection> client = LocalConnection::Connect(Path());
  ASSERT_TRUE(client.ok()) << client.error();
  Result<LocalConnection> server = listener.Accept(kWaitMs);
  ASSERT_TRUE(server.ok()) << server.error();

  // The client is this same process, so the credentials must be its own effective ids, its pid and
  // as many supplementary groups as getgroups reports.
  const Result<PeerCredentials> peer = server->Peer();
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->uid, geteuid());
  EXPECT_EQ(peer->gid, getegid());
  EXPECT_EQ(peer->pid, getpid());
  std::array<gid_t, 256> groups{};
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  ASSERT_GE(count, 0);
  EXPECT_EQ(peer->groups.size(), static_cast<size_t>(count));

  ASSERT_TRUE(client->Send("status\n", kWaitMs).ok());
  ASSERT_TRUE(server->WaitReadable(kWaitMs));
  std::array<char, 64> buffer{};
  Result<size_t> got = server->Receive(buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer.data(), got.value()), "status\n");
  got = server->Receive(buffer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), EAGAIN) << "nothing more is there, and nothing waits";
  EXPECT_FALSE(server->PeerClosed());

  ASSERT_TRUE(server->Send("ok\n", kWaitMs).ok());
  ASSERT_TRUE(client->WaitReadable(kWaitMs));
  got = client->Receive(buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer.data(), got.value()), "ok\n");

  client->Close();
  EXPECT_TRUE(server->PeerClosed());
  // An end of stream counts as readable and as a successful Receive of 0 bytes; that tells it from
  // the EAGAIN of an open but idle connection above.
  ASSERT_TRUE(server->WaitReadable(kWaitMs));
  got = server->Receive(buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 0U) << "the end of the stream";
}

TEST_F(LocalSocketTest, AcceptWaitsBoundedAndEndsOnAWakeUp) {
  LocalListener listener = Listen();
  Result<LocalConnection> none = listener.Accept(20);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ETIMEDOUT);

  WakeupFd wake;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake.Signal();
  });
  // With -1 in place of a time, the signal from the thread is what has to end this wait, and the
  // error must differ from that of a timeout.
  none = listener.Accept(-1, &wake);
  waker.join();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ECANCELED);
}

TEST_F(LocalSocketTest, ASendThatFindsNoRoomEndsAfterItsWait) {
  LocalListener listener = Listen();
  Result<LocalConnection> client = LocalConnection::Connect(Path());
  ASSERT_TRUE(client.ok());
  Result<LocalConnection> server = listener.Accept(kWaitMs);
  ASSERT_TRUE(server.ok());
  // The client reads nothing: the buffers fill up.
  const std::string chunk(1 << 20, 'x');
  Status sent = Status::Ok();
  // At most 64 MiB in chunks of 1 MiB; the loop stops at the first Send that fails, long before
  // that with ordinary socket buffers.
  for (int i = 0; i < 64 && sent.ok(); ++i)
    sent = server->Send(chunk, 20);
  EXPECT_EQ(sent.error, ETIMEDOUT);
  client->Close();
  EXPECT_EQ(server->Send("more", kWaitMs).error, EPIPE) << "no SIGPIPE: the peer is gone";
}

TEST_F(LocalSocketTest, ASocketFileNobodyListensOnIsTakenOver) {
  {
    // A socket file left behind: bound, never removed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed first, so the path copied in below is followed by a zero byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Path();
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  Result<LocalConnection> refused = LocalConnection::Connect(Path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  LocalListener listener = Listen();
  EXPECT_TRUE(LocalConnection::Connect(Path()).ok());
}

TEST_F(LocalSocketTest, ASocketAListenerAnswersOnOrAnotherFileIsNotTaken) {
  LocalListener first = Listen();
  Result<LocalListener> second = LocalListener::Listen(Path(), 0660, 4);
  ASSERT_FALSE(second.ok());
  // The file alone does not decide: a path is refused while somebody answers on it, and taken over
  // when a connection is refused, as in the test before.
  EXPECT_EQ(second.error(), EADDRINUSE);
  EXPECT_TRUE(LocalConnection::Connect(Path()).ok()) << "the first still listens";

  std::ofstream(Path("plain")) << "not a socket";
  Result<LocalListener> over_file = LocalListener::Listen(Path("plain"), 0660, 4);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error(), EEXIST);
  std::ifstream kept(Path("plain"));
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "not a socket");
}

TEST_F(LocalSocketTest, PathsThatDoNotFitAreRefused) {
  // The five characters of "/tmp/" come on top of the maximum, so the path is too long by at least
  // that much.
  const std::string long_path = "/tmp/" + std::string(kMaxLocalSocketPath, 'x');
  Result<LocalListener> listener = LocalListener::Listen(long_path, 0660, 4);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error(), ENAMETOOLONG);
  Result<LocalConnection> connection = LocalConnection::Connect(long_path);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error(), ENAMETOOLONG);
  Result<LocalConnection> missing = LocalConnection::Connect(Path("missing.sock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
}

// The file this listener made is removed at its end, not one that took its place since.
TEST_F(LocalSocketTest, TheEndRemovesOnlyTheListenersOwnFile) {
  {
    LocalListener listener = Listen();
    // The listener still runs while its file is replaced by a plain one under the same name; only
    // the name matches at its end, not the file.
    ASSERT_EQ(unlink(Path().c_str()), 0);
    std::ofstream(Path()) << "someone else's";
  }
  struct stat info {};
  ASSERT_EQ(lstat(Path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
}  // namespace velmoran
