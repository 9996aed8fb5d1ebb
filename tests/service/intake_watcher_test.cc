#include "service/intake_watcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/waiter.h"

namespace velmoran {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;

// Upper limit for what must happen. The helpers return as soon as it does, so a passing test
// seldom spends it.
constexpr milliseconds kRealLimit{2000};
// Long enough for several passes of the watcher, to show that something does not happen.
constexpr milliseconds kQuietSpell{100};

// Pads to 30 characters and adds one blank; max keeps a longer tag from being cut.
// "MainThread(680)" has 15 characters, so 16 blanks follow it.
std::string Column(const std::string& tag_and_number) {
  std::string column = tag_and_number;
  column.resize(std::max<size_t>(30, column.size()), ' ');
  return column + " ";
}

const std::string kSilentLine = Column("MainThread(680)") +
                                "Client 127.0.0.1       sent no request within 5 seconds; "
                                "connection closed.";

// End of stream and a reset also count as readable, not just data. A limit of 0 looks once without
// waiting.
bool Readable(int fd, milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

// True when the server closed the client's connection (the client reads end of stream) within
// the real-time limit.
bool ClosedByServer(const Socket& client, milliseconds limit = kRealLimit) {
  // recv returns 0 only for an orderly close; waiting data gives 1 and a reset gives -1, both
  // false here. Readable goes first so that recv cannot block on a quiet connection.
  char byte = 0;
  return Readable(client.fd(), limit) && recv(client.fd(), &byte, 1, 0) == 0;
}

// The oldest queued connection once one is there, waiting at most `limit` of real time.
std::optional<TcpConnection> TakeWithin(IntakeQueue& queue, milliseconds limit = kRealLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The queue is looked at before the deadline, so a limit of 0 still finds a connection that is
  // already there.
  while (queue.empty()) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // Does not block, since the queue was just seen filled and the test is its only consumer.
  return queue.Take({});
}

struct Client {
  Socket socket;
  uint16_t port = 0;  // its local port: the peer port the server sees

  bool Send(std::string_view data) const {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test program.
    return send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }
};

class IntakeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which Connect reads back from the listener.
    Result<TcpListener> opened = TcpListener::Listen(0, 128);
    ASSERT_TRUE(opened.ok()) << opened.error();
    listener_.emplace(std::move(opened.value()));
  }

  // Connects a client over loopback, lets it send `first` (if any) and adds the accepted
  // connection to `watcher` once that has arrived. An invalid socket when any step fails.
  Client Connect(IntakeWatcher& watcher, std::string_view first = {}) {
    Client client{Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // getsockname overwrites the server's address with the client's own, from which the port is
    // taken below. Sending before Accept works because the kernel completes the connection and
    // buffers the data by itself.
    if (connect(client.socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(client.socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (!first.empty() && !client.Send(first))) {
      return {};
    }
    client.port = ntohs(address.sin_port);
    Result<TcpConnection> accepted = listener_->Accept(static_cast<int>(kRealLimit.count()));
    // Waiting until the data has reached the server's end means the watcher gets a connection that
    // is readable from the start, so the order of arrival does not hang on loopback delays.
    if (!accepted.ok() || (!first.empty() && !Readable(accepted->fd(), kRealLimit)))
      return {};
    watcher.Add(std::move(accepted.value()));
    return client;
  }
  Client Connect(std::string_view first = {}) { return Connect(watcher_, first); }

  LogCapture log_;
  IntakeQueue queue_;
  std::optional<TcpListener> listener_;
  // Declared last and so destroyed first, while the clock, logger and queue it was given still
  // exist.
  IntakeWatcher watcher_{log_.clock(), log_.logger(), queue_};
};

// What the client does after its connection is watched, and what the dispatcher's one receive
// then gets: the data, end of stream (0) or the error.
struct ReadableCase {
  const char* name;
  void (*act)(Client&);
  std::string received;
  int error;
};

TEST_F(IntakeWatcherTest, HandsOnAConnectionAsSoonAsItIsReadableWithItsDataUnread) {
  const ReadableCase cases[] = {
      {"sends a request", [](Client& client) { client.Send("request"); }, "request", 0},
      {"closes", [](Client& client) { client.socket = Socket(); }, "", 0},
      {"resets",
       [](Client& client) {
         // Lingering for zero seconds makes the close send a reset in place of an orderly end, so
         // the server's receive fails with ECONNRESET.
         const linger reset_on_close{1, 0};
         setsockopt(client.socket.fd(), SOL_SOCKET, SO_LINGER, &reset_on_close,
                    sizeof(reset_on_close));
         client.socket = Socket();
       },
       "", ECONNRESET},
  };
  for (const ReadableCase& test : cases) {
    SCOPED_TRACE(test.name);
    Client client = Connect();
    ASSERT_TRUE(client.socket.valid());
    // A connection that has sent nothing must stay out of the queue until the client acts.
    EXPECT_FALSE(TakeWithin(queue_, kQuietSpell));
    test.act(client);
    std::optional<TcpConnection> taken = TakeWithin(queue_);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->peer().port, client.port);
    char buffer[64] = {};
    const Result<size_t> got = taken->Receive(buffer, 0);
    EXPECT_EQ(got.error(), test.error);
    if (got.ok()) {
      EXPECT_EQ(std::string(buffer, got.value()), test.received);
    }
  }
  // The clock never moved, so it was being readable, not a wait running out, that passed the
  // connections on. A close or reset by the client is not logged by the watcher either.
  EXPECT_EQ(log_.clock().ElapsedMs(), 0);
  EXPECT_TRUE(log_.Bodies().empty());
}

TEST_F(IntakeWatcherTest, ClosesAConnectionThatSendsNothingOnceItsWaitRunsOut) {
  Client client = Connect();
  ASSERT_TRUE(client.socket.valid());
  // One millisecond short of the limit the connection must be neither queued, closed nor logged;
  // the single millisecond below tips it.
  log_.clock().Advance(IntakeWatcher::kRequestWaitMs - 1);
  EXPECT_FALSE(TakeWithin(queue_, kQuietSpell));
  EXPECT_FALSE(ClosedByServer(client.socket, milliseconds(0)));
  EXPECT_TRUE(log_.Bodies().empty());

  log_.clock().Advance(1);
  EXPECT_TRUE(ClosedByServer(client.socket));
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(log_.Bodies(), std::vector<std::string>{kSilentLine});
}

TEST_F(IntakeWatcherTest, ASilentConnectionDoesNotHoldBackALaterOne) {
  Client silent = Connect();
  Client talker = Connect("request");
  ASSERT_TRUE(silent.socket.valid() && talker.socket.valid());
  std::optional<TcpConnection> first = TakeWithin(queue_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer().port, talker.port);
  // The silent connection came first, yet only the later one was handed on.
  EXPECT_TRUE(queue_.empty());

  // Still watched: it is handed on once it sends.
  ASSERT_TRUE(silent.Send("late request"));
  std::optional<TcpConnection> second = TakeWithin(queue_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->peer().port, silent.port);
  EXPECT_TRUE(log_.Bodies().empty());
}

TEST_F(IntakeWatcherTest, ManyConnectionsArriveInAcceptOrderAndTheSilentOnesAreClosed) {
  // Even numbers send and odd ones stay silent, which gives 50 of each, interleaved in accept
  // order.
  constexpr int kCount = 100;
  std::vector<Client> talkers;
  std::vector<Client> silent;
  for (int i = 0; i < kCount; ++i) {
    Client client = i % 2 == 0 ? Connect("request") : Connect();
    ASSERT_TRUE(client.socket.valid()) << i;
    (i % 2 == 0 ? talkers : silent).push_back(std::move(client));
  }
  for (const Client& talker : talkers) {
    std::optional<TcpConnection> taken = TakeWithin(queue_);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->peer().port, talker.port);
  }

  // All connections were added at the same clock time, so this one step ends the wait of all 50
  // silent ones.
  log_.clock().Advance(IntakeWatcher::kRequestWaitMs);
  for (const Client& client : silent)
    EXPECT_TRUE(ClosedByServer(client.socket)) << client.port;
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(log_.Bodies(), std::vector<std::string>(silent.size(), kSilentLine));
}

TEST_F(IntakeWatcherTest, WhenFullClosesTheConnectionThatHasWaitedLongest) {
  // Room for two connections. It shares the log and the queue with the fixture's own watcher,
  // which gets no connection in this test.
  IntakeWatcher small(log_.clock(), log_.logger(), queue_, 2);
  Client oldest = Connect(small);
  Client middle = Connect(small);
  // The first two start their wait at 0 and the third at 1000. Between the two with equal waits,
  // the one added first must go.
  log_.clock().Advance(1000);
  Client newest = Connect(small);
  ASSERT_TRUE(oldest.socket.valid() && middle.socket.valid() && newest.socket.valid());
  EXPECT_TRUE(ClosedByServer(oldest.socket));
  EXPECT_EQ(log_.Bodies(), std::vector<std::string>{Column("MainThread(681)") +
                                                    "Client 127.0.0.1       sent no request "
                                                    "while 2 connections waited; connection "
                                                    "closed."});

  // The others keep their own waits.
  ASSERT_TRUE(middle.Send("request"));
  std::optional<TcpConnection> taken = TakeWithin(queue_);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->peer().port, middle.port);
  // The clock is now at kRequestWaitMs, where a wait begun at 0 would end, but the newest has 1000
  // ms left. The next step uses them up.
  log_.clock().Advance(IntakeWatcher::kRequestWaitMs - 1000);
  EXPECT_FALSE(ClosedByServer(newest.socket, kQuietSpell));
  log_.clock().Advance(1000);
  EXPECT_TRUE(ClosedByServer(newest.socket));
  EXPECT_TRUE(queue_.empty());
}

// A flood of silent connections from one address writes the first lines of each second; the
// rest are counted, and the next line in a later second says how many were left out.
TEST_F(IntakeWatcherTest, AFloodOfSilentConnectionsWritesABoundedNumberOfLines) {
  constexpr size_t kPending = 8;
  constexpr size_t kFlood = 2000;
  IntakeWatcher small(log_.clock(), log_.logger(), queue_, kPending);
  // Only the clients whose connections may still be watched stay open: the others are closed
  // on the server's side already, which keeps the descriptors few.
  std::deque<Client> open;
  for (size_t i = 0; i < kFlood; ++i) {
    open.push_back(Connect(small));
    ASSERT_TRUE(open.back().socket.valid()) << i;
    if (open.size() > 2 * kPending)
      open.pop_front();
  }
  const std::string crowded_out = Column("MainThread(681)") +
                                  "Client 127.0.0.1       sent no request while 8 connections "
                                  "waited; connection closed.";
  std::vector<std::string> expected(PeerLineLimiter::kLinesPerSecond, crowded_out);
  EXPECT_EQ(log_.Bodies(), expected);

  log_.clock().Advance(1000);
  ASSERT_TRUE(Connect(small).socket.valid());
  expected.push_back(Column("Logger(92)") + "[Doubt]Client 127.0.0.1       caused " +
                     std::to_string(kFlood - kPending - PeerLineLimiter::kLinesPerSecond) +
                     " more lines in one second; they were left out.");
  expected.push_back(crowded_out);
  EXPECT_EQ(log_.Bodies(), expected);
}

TEST_F(IntakeWatcherTest, StopClosesTheWaitingConnectionsAndLaterOnesGoStraightToTheQueue) {
  Client waiting = Connect();
  ASSERT_TRUE(waiting.socket.valid());
  watcher_.Stop();
  EXPECT_TRUE(ClosedByServer(waiting.socket));
  EXPECT_TRUE(queue_.empty());

  Client later = Connect();
  ASSERT_TRUE(later.socket.valid());
  // With a limit of 0 the connection must be in the queue by the time Connect returns. It has sent
  // nothing, so after Stop being readable no longer matters.
  std::optional<TcpConnection> taken = TakeWithin(queue_, milliseconds(0));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->peer().port, later.port);
  EXPECT_TRUE(log_.Bodies().empty());
}

// With nothing to watch the thread blocks for kRequestWaitMs at a time; Stop does not wait for
// that to run out.
TEST(IntakeWatcher, StopWakesAnIdleWatcherAtOnce) {
  // A real clock, so the idle wait is a real one that no test step can shorten.
  const std::unique_ptr<Clock> clock = MakeSystemClock();
  Logger logger(*clock, "");
  IntakeQueue queue;
  IntakeWatcher watcher(*clock, logger, queue);
  std::this_thread::sleep_for(kQuietSpell);  // the thread is in its wait
  testing::Waiter stopping([&](std::stop_token) {
    watcher.Stop();
    return true;
  });
  EXPECT_TRUE(stopping.Finished());
}

}  // namespace
}  // namespace velmoran
