#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "request/wire_format.h"

namespace velmoran::client {

// One datagram received: its length in the buffer, the address it came from and the address it
// was sent to (a group, or this host's own for a unicast datagram), both in host byte order.
struct ReceivedDatagram {
  size_t length = 0;
  uint32_t source = 0;
  uint32_t destination = 0;
};

// What a fetch needs of the world: requests to the service, the multicast datagrams, and a
// pause between exchanges. The network's in network_link.h; tests script one. Its waits run on
// the clock the fetch is given. Used by the fetching thread only.
class ServerLink {
 public:
  virtual ~ServerLink() = default;

  // Sends one request on a connection of its own and reads its reply; nothing when the
  // service closed the connection without one.
  virtual Result<std::optional<ReplyFields>> Exchange(std::span<const uint8_t> request) = 0;
  // Receives the datagrams of `group` (host byte order) from now on; a group joined before
  // stays joined.
  virtual Status Join(uint32_t group) = 0;
  // One datagram into `buffer`, waiting at most `timeout_ms` (0: one already there);
  // ETIMEDOUT when none came.
  virtual Result<ReceivedDatagram> Receive(std::span<uint8_t> buffer, int timeout_ms) = 0;
  virtual void Pause(int milliseconds) = 0;
};

struct FetchSettings {
  uint8_t protocol = 1;  // 1: current client; 0: old client
  // The addresses the service's datagrams come from: the one the client asks (it sends an old
  // client's copies of block 0 and not-found datagrams from there) and the one its transfers
  // leave from, when that is another. A datagram from any other address is not taken.
  std::vector<uint32_t> service_addresses;
  int retries = 10;                     // Resend requests at most
  int first_datagram_wait_ms = 120000;  // a request's wait for its transfer's first datagram
  int silence_timeout_ms = 10000;       // the silence that ends a transfer once it has begun
  // True to drop the data datagram just received, as a lossy link would.
  std::function<bool()> drop;
  // How long after its last block a completed file is reported, as a thin client that writes
  // and checks the image first.
  int progress_delay_ms = 0;
  // Once this share of the file's blocks has arrived (and it is not complete yet), the client
  // powers off: it asks and reports nothing more. Nothing: it never does.
  std::optional<double> stop_after_percent;
  // Before its request the fetch listens until another transfer of the file has sent this
  // share of its blocks (100: its last block) or ends, at most the first-datagram wait, and
  // then asks at once: a client that boots at that moment. Nothing of that transfer is kept,
  // and its end datagrams do not end the fetch's own transfer before a block of it has come.
  // Nothing: the fetch asks at once.
  std::optional<double> ask_at_percent;
  // Told what the fetch does that the user should hear of while it goes on, such as asking a
  // full service again later.
  std::function<void(const std::string&)> notice;
};

enum class FetchStatus {
  kComplete,    // every block arrived; the file is in place and reported
  kMissing,     // the service has no such file
  kUnreadable,  // the service ended the file's transfer with a not-found datagram
  kGivenUp,     // the service gave the client up (0xD0)
  kIncomplete,  // blocks still missing when the retries ran out
  kFailed,      // the service could not be asked, or the file could not be written
  kPoweredOff,  // the client stopped part-way, as stop_after_percent asks
};

std::string_view FetchStatusName(FetchStatus status);

struct FetchResult {
  FetchStatus status = FetchStatus::kFailed;
  std::string message;      // what went wrong, when not complete
  uint64_t size = 0;        // the file's size, once a datagram told it
  std::string sha256;       // of the completed file, once the caller has read it back
  std::string group;        // the group the service named for the file, once it named one
  uint32_t block_size = 0;  // of the file's transfers, once known
  uint64_t datagrams = 0;   // data datagrams of the file received, dropped ones included
  // Datagrams not taken: from another address than the service's, sent to another address than
  // a group joined for the file, or contradicting the file's size or blocks (or checksum).
  uint64_t rejected = 0;
  // Copies of block 0 received before any other block: 1 for a plain transfer, more when the
  // service repeated block 0 while the transfer was pending (it does so for old clients).
  uint64_t block0_before_others = 0;
  int resends = 0;     // Resend requests made
  double seconds = 0;  // from the first request to the end
  // With ask_at_percent: how many end datagrams of the transfer it listened to had come when
  // the service answered the request. Fewer than a current client's 3: the service had the
  // request before that transfer had sent its last end datagram.
  std::optional<int> ends_before_reply;
};

// How far a fetch has come, for a progress display.
struct FetchProgress {
  uint64_t file_size = 0;
  size_t blocks_received = 0;
  size_t block_count = 0;  // 0 while the block size is not known yet
  uint64_t bytes_received = 0;
  double seconds = 0;
  // The service has the request and nothing of the file has come yet: it gathers clients, or
  // the task waits for its turn to send. Reported about once a second while it lasts, with the
  // time since the request was answered.
  bool waiting = false;
  double waited_seconds = 0;
};
using ProgressCallback = std::function<void(const FetchProgress&)>;

// Fetches the file `request_path` into `output`: a New request, the transfer, Resend requests
// with the blocks still missing until the file is complete or the retries run out, then a
// Progress report. The file is written beside `output` with ".part" appended and renamed to
// it once complete; an incomplete one is removed.
//
// It gives up in bounded time: a request the service refuses to connect, leaves unanswered
// or (to a current client) closes without a reply is made twice more, a second apart, and
// then the file fails; a file of which no datagram comes within the first-datagram wait
// fails after that one wait (an old client, told of a missing file only by a datagram that
// may be lost, asks once more first). A request answered 0xD2 (the service's tables are
// full) is made again after a pause, a bounded number of times, each said by the notice.
FetchResult FetchFile(ServerLink& link, const Clock& clock, const std::string& request_path,
                      const std::filesystem::path& output, const FetchSettings& settings,
                      const ProgressCallback& progress);

}  // namespace velmoran::client
