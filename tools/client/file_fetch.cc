#include "file_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "error_text.h"
#include "file_assembly.h"
#include "platform/socket.h"
#include "platform/wire_protocol.h"
#include "transfer/datagram.h"
#include "transfer/file_tag.h"

namespace velmoran::client {

namespace {

// The stage a completed file is reported with: the first of the three progress counters.
constexpr uint8_t kStageFileReceived = 1;
constexpr int kProgressAttempts = 3;
// A transfer that ended short of the file is asked again (a Resend) once the service's end
// datagrams, three of them 5 ms apart, are through: every round of a lossy transfer waits this
// long, so it is kept just above their spread.
constexpr int kPauseAfterEndMs = 20;
// A request for a file whose task still takes members and has this client already gets
// ReplyMember. Such a request is made again after a pause, a bounded number of times, before
// its transfer is waited for.
constexpr int kMemberPauseMs = 250;
constexpr int kMemberRepliesPerRequest = 20;
// The MemberResend requests that may follow a Resend whose list does not fit one request.
constexpr size_t kMemberResendRequests = 7;
// A request the service refuses to connect, leaves unanswered or (to a current client) closes
// without a reply is made again this many times, each after the pause; then the file fails.
constexpr int kLinkRetries = 2;
constexpr int kPauseAfterLinkFailureMs = 1000;
// How often the wait is reported while nothing of the file has come.
constexpr int64_t kWaitReportIntervalMs = 1000;
// An old client learns of a missing file only from a not-found datagram, which may be lost:
// it sits through this many silent waits, asking again in between, before the file fails.
constexpr int kOldClientSilentWaits = 2;
// The client asks only with request types the service knows, so 0xD2 to a New or Resend says
// that the service's task or schedule table is full: a thin client tries again later, this
// many times at most, this long apart.
constexpr int kFullServiceRetries = 12;
constexpr int kFullServicePauseMs = 5000;

int64_t NowMs(const Clock& clock) {
  return clock.Counter() / (clock.CounterFrequency() / 1000);
}

// How one round of listening to a transfer ended.
enum class RoundEnd { kEnded, kComplete, kNotFound, kTimedOut, kReceiveFailed, kPoweredOff };

class FileFetch {
 public:
  FileFetch(ServerLink& link, const Clock& clock, const std::string& request_path,
            const std::filesystem::path& output, const FetchSettings& settings,
            const ProgressCallback& progress)
      : link_(link),
        clock_(clock),
        path_(request_path),
        output_(output),
        part_(output.string() + ".part"),
        settings_(settings),
        progress_(progress),
        buffer_(kDatagramBufferSize),
        start_counter_(clock.Counter()) {}

  FetchResult Run() {
    tag_ = FileTag(path_);
    if (tag_.empty())
      return Fail(FetchStatus::kFailed, "no MD5 digest for the file tag in this libcrypto");
    const char* group = settings_.protocol != 0 ? kCurrentGroupText : kOldGroupText;
    // Joined before the first request: an old client learns of a missing file only from a
    // datagram sent while the request is answered.
    if (const Status joined = JoinGroup(*ParseDottedQuad(group)); !joined.ok())
      return Fail(FetchStatus::kFailed,
                  "cannot join the group " + std::string(group) + ": " + ErrorText(joined.error));
    Result<FileAssembly> assembly = FileAssembly::Create(part_);
    if (!assembly.ok())
      return Fail(FetchStatus::kFailed,
                  "cannot write " + part_.string() + ": " + ErrorText(assembly.error()));
    assembly_.emplace(std::move(assembly.value()));
    part_created_ = true;

    if (settings_.ask_at_percent.has_value()) {
      WatchOtherTransfer(*settings_.ask_at_percent);
      start_counter_ = clock_.Counter();
    }
    std::optional<FetchResult> end = AskAndListen(kRequestNew, {});
    for (int retries = 0; !end.has_value(); ++retries) {
      if (Complete())
        return Finish();
      if (retries == settings_.retries) {
        return Fail(datagrams_ == 0 ? FetchStatus::kFailed : FetchStatus::kIncomplete,
                    IncompleteText());
      }
      end = AskAgain();
    }
    return *end;
  }

 private:
  // Asks for what is still missing: the missing blocks once the block size is known, block 0
  // (which tells it) when only the file size is, or the whole file anew when nothing arrived.
  std::optional<FetchResult> AskAgain() {
    std::vector<uint8_t> missing = assembly_->MissingFlags();
    if (!assembly_->block_size().has_value() && assembly_->file_size().has_value())
      missing = {1};
    if (missing.empty())
      return AskAndListen(kRequestNew, {});
    ++resends_;
    // Every missing block, in order: what one request does not hold follows in MemberResend
    // requests, which the service merges into the Resend task while it gathers, so that a file
    // that lost more runs than one request names is not left to a round for each request's
    // worth. Old clients ask for one request's worth.
    const size_t requests = settings_.protocol != 0 ? 1 + kMemberResendRequests : 1;
    const std::vector<uint32_t> words =
        PackMissingBlocks(missing, settings_.protocol, requests * kMaxSegmentWords);
    std::vector<std::vector<uint32_t>> lists;
    for (size_t first = 0; first == 0 || first < words.size(); first += kMaxSegmentWords) {
      const size_t end = std::min(words.size(), first + kMaxSegmentWords);
      lists.emplace_back(words.begin() + static_cast<ptrdiff_t>(first),
                         words.begin() + static_cast<ptrdiff_t>(end));
    }
    // A list that fills its request tells the service that more follows: a last one that does
    // is followed by an empty one, which ends it.
    if (settings_.protocol != 0 && lists.back().size() == kMaxSegmentWords)
      lists.emplace_back();
    const std::vector<uint32_t> first_list = std::move(lists.front());
    lists.erase(lists.begin());
    return AskAndListen(kRequestResend, first_list, lists);
  }

  // The rest of a missing-block list, as MemberResend requests once the Resend was answered. A
  // request that fails leaves its blocks to the next round.
  void SendMemberResends(const std::vector<std::vector<uint32_t>>& lists) {
    for (const std::vector<uint32_t>& list : lists) {
      if (const std::optional<std::vector<uint8_t>> request =
              EncodeFileRequest(kRequestMemberResend, settings_.protocol, path_, list)) {
        (void)link_.Exchange(*request);
      }
    }
  }

  struct Answer {
    std::optional<ReplyFields> reply;  // nothing: the connection closed without one
    std::string failure;               // not empty: the service could not be asked, and why
  };

  // Sends `request` and reads its reply. Old clients are mostly answered with none; a current
  // client's request that gets none, like one the service refuses or leaves unanswered, is
  // made again after a pause, kLinkRetries times.
  Answer Ask(const std::vector<uint8_t>& request) {
    for (int attempt = 1;; ++attempt) {
      const Result<std::optional<ReplyFields>> reply = link_.Exchange(request);
      if (reply.ok() && (reply.value().has_value() || settings_.protocol == 0))
        return {reply.value(), ""};
      if (attempt > kLinkRetries) {
        return {std::nullopt, "the service could not be asked: " +
                                  (reply.ok() ? "it closed the connection without a reply"
                                              : ErrorText(reply.error())) +
                                  " (" + std::to_string(attempt) + " tries)"};
      }
      link_.Pause(kPauseAfterLinkFailureMs);
    }
  }

  // Makes one request (and, once it is answered, the MemberResends `more` that carry the rest of
  // its list) and listens to the transfer it leads to. Nothing while the fetch goes on; its
  // result once it has ended.
  std::optional<FetchResult> AskAndListen(uint8_t type, const std::vector<uint32_t>& words,
                                          const std::vector<std::vector<uint32_t>>& more = {}) {
    const std::optional<std::vector<uint8_t>> request =
        EncodeFileRequest(type, settings_.protocol, path_, words);
    if (!request.has_value())
      return Fail(FetchStatus::kFailed, "the path does not fit a request (at most 95 characters)");
    for (int member_replies = 0;;) {
      const Answer answer = Ask(*request);
      if (!answer.failure.empty())
        return Fail(FetchStatus::kFailed, answer.failure);
      if (watching_ && answer.reply.has_value() && !ends_before_reply_.has_value())
        ends_before_reply_ = watched_ends_ + QueuedEnds();
      // Old clients get no reply where current ones are told they are members already.
      if (!answer.reply.has_value())
        break;
      const ReplyFields& fields = *answer.reply;
      switch (fields.code) {
        case kReplyFileNotExist:
          return Fail(FetchStatus::kMissing, "the service has no such file (0xF0)");
        case kReplyGiveUp:
          return Fail(FetchStatus::kGivenUp, "the service gave this client up (0xD0)");
        case kReplyUnknownType:
          if (full_service_replies_ == kFullServiceRetries) {
            return Fail(FetchStatus::kFailed,
                        "the service's tables stayed full (0xD2): asked " +
                            std::to_string(kFullServiceRetries + 1) + " times, " +
                            std::to_string(kFullServicePauseMs / 1000) + " s apart");
          }
          ++full_service_replies_;
          Notice("the service's tables are full (0xD2); asking again in " +
                 std::to_string(kFullServicePauseMs / 1000) + " s (" +
                 std::to_string(full_service_replies_) + " of " +
                 std::to_string(kFullServiceRetries) + ")");
          link_.Pause(kFullServicePauseMs);
          continue;
        case kReplyMember:
          if (++member_replies < kMemberRepliesPerRequest) {
            link_.Pause(kMemberPauseMs);
            continue;
          }
          break;
        case kReplyGroup:
        case kReplyGroupPartial: {
          const std::optional<uint32_t> group = ParseDottedQuad(fields.group_address_text);
          if (!group.has_value())
            return Fail(FetchStatus::kFailed,
                        "the reply names no group: \"" + fields.group_address_text + "\"");
          if (const Status joined = JoinGroup(*group); !joined.ok())
            return Fail(FetchStatus::kFailed, "cannot join the group " + fields.group_address_text +
                                                  ": " + ErrorText(joined.error));
          group_ = fields.group_address_text;
          SendMemberResends(more);
          break;
        }
        default:
          return Fail(FetchStatus::kFailed, "unexpected reply code " + std::to_string(fields.code));
      }
      break;
    }
    if (!first_answer_ms_.has_value())
      first_answer_ms_ = NowMs(clock_);
    switch (Listen()) {
      case RoundEnd::kNotFound:
        // An old client gets no reply: a missing file is told by this datagram alone, sent in
        // answer to the request before anything of the file.
        if (settings_.protocol == 0 && datagrams_ == 0)
          return Fail(FetchStatus::kMissing,
                      "the service cannot read the file (not-found datagram)");
        return Fail(FetchStatus::kUnreadable,
                    "the service ended the transfer with a not-found datagram: the file was "
                    "removed, changed in place or could not be read");
      case RoundEnd::kReceiveFailed:
        return Fail(FetchStatus::kFailed, "receiving datagrams failed: " + problem_);
      case RoundEnd::kPoweredOff:
        return Fail(FetchStatus::kPoweredOff,
                    "stopped after " + std::to_string(assembly_->blocks_received()) + " of " +
                        std::to_string(assembly_->block_count()) + " blocks, as --stop-after asks");
      case RoundEnd::kEnded:
        link_.Pause(kPauseAfterEndMs);
        break;
      case RoundEnd::kTimedOut:
        if (heard_) {
          problem_ = "no datagram of the file came in time";
          break;
        }
        // Nothing of the file at all: the datagrams do not reach this client.
        ++silent_waits_;
        problem_ = NoDatagramText();
        if (settings_.protocol != 0 || silent_waits_ == kOldClientSilentWaits)
          return Fail(FetchStatus::kFailed, problem_);
        break;
      case RoundEnd::kComplete:
        break;
    }
    return std::nullopt;
  }

  // Listens to another transfer of the file, before the first request, until it has sent
  // `percent` of its blocks or sends an end datagram, at most the first-datagram wait. Its
  // blocks are not kept: the file is to come from the transfer the request leads to. The
  // block count is reckoned from the file size and the longest block seen, which only the last
  // block can fall short of.
  void WatchOtherTransfer(double percent) {
    char share[48] = "its last block";
    if (percent < 100)
      std::snprintf(share, sizeof(share), "%g %% of its blocks", percent);
    Notice("waiting for another transfer of the file to send " + std::string(share) +
           " before asking");
    watching_ = true;
    const int64_t deadline = NowMs(clock_) + settings_.first_datagram_wait_ms;
    size_t block_size = 0;
    for (;;) {
      const int64_t remaining = deadline - NowMs(clock_);
      if (remaining <= 0) {
        Notice("no other transfer of the file came that far; asking now");
        return;
      }
      const Result<ReceivedDatagram> got = link_.Receive(buffer_, static_cast<int>(remaining));
      if (!got.ok()) {
        if (got.error() == ETIMEDOUT)
          continue;
        return;
      }
      const std::optional<DatagramFields> datagram = OfTheFile(got.value());
      if (!datagram.has_value())
        continue;
      if (datagram->type == kDatagramEnd) {
        ++watched_ends_;
        return;
      }
      if (datagram->type != kDatagramData || datagram->payload.empty())
        continue;
      block_size = std::max(block_size, datagram->payload.size());
      const uint64_t blocks = (uint64_t{datagram->file_size} + block_size - 1) / block_size;
      if (static_cast<double>(datagram->block_index + 1) * 100 >=
          percent * static_cast<double>(blocks)) {
        return;
      }
    }
  }

  // The end datagrams of the file waiting to be read, up to its first other datagram, which
  // is kept for Listen.
  int QueuedEnds() {
    for (int ends = 0;;) {
      const Result<ReceivedDatagram> got = link_.Receive(buffer_, 0);
      if (!got.ok())
        return ends;
      const std::optional<DatagramFields> datagram = OfTheFile(got.value());
      if (!datagram.has_value())
        continue;
      if (datagram->type != kDatagramEnd) {
        pending_ = got.value();
        return ends;
      }
      ++ends;
    }
  }

  // The next datagram: the one QueuedEnds kept, or one received within `timeout_ms`.
  Result<ReceivedDatagram> NextDatagram(int timeout_ms) {
    if (pending_.has_value()) {
      const ReceivedDatagram kept = *pending_;
      pending_.reset();
      return kept;
    }
    return link_.Receive(buffer_, timeout_ms);
  }

  Status JoinGroup(uint32_t group) {
    const Status joined = link_.Join(group);
    if (joined.ok())
      groups_.insert(group);
    return joined;
  }

  // The datagram in buffer_ when it is one of this file's that the service sent to a group
  // joined for the file. One from another address, or sent to another (a unicast datagram to
  // this host), is counted as rejected; another file's is passed over.
  std::optional<DatagramFields> OfTheFile(const ReceivedDatagram& got) {
    const std::optional<DatagramFields> datagram =
        DecodeDatagram(std::span(buffer_).first(got.length));
    const bool of_the_file = datagram.has_value() && datagram->file_tag == tag_;
    const bool from_the_service =
        std::find(settings_.service_addresses.begin(), settings_.service_addresses.end(),
                  got.source) != settings_.service_addresses.end();
    if (!from_the_service || !groups_.contains(got.destination)) {
      ++rejected_;
      if (of_the_file && !from_the_service)
        foreign_source_ = got.source;
      return std::nullopt;
    }
    if (!of_the_file)
      return std::nullopt;
    return datagram;
  }

  // Every block came, as the service's data datagrams said; a file of size 0 has none, and is
  // complete once an end datagram of its task followed the block 0 that said so.
  bool Complete() const {
    return assembly_->complete() && (assembly_->file_size() != 0U || empty_file_ended_);
  }

  // Takes the file's datagrams until its transfer ends, the file is complete, or nothing of
  // it comes in time: the first datagram within the wait, each later one within the silence
  // time-out. Datagrams of other files do not count, nor do rejected ones (OfTheFile, and data
  // datagrams that contradict the file's size or blocks): they change nothing, not even the
  // time-out. Until the file's first datagram the wait is reported once a second.
  RoundEnd Listen() {
    int64_t deadline = NowMs(clock_) + settings_.first_datagram_wait_ms;
    int64_t next_report = NowMs(clock_) + kWaitReportIntervalMs;
    for (;;) {
      const int64_t now = NowMs(clock_);
      if (!heard_ && now >= next_report) {
        ReportWaiting(now);
        next_report = now + kWaitReportIntervalMs;
      }
      const int64_t remaining = deadline - now;
      if (remaining <= 0)
        return RoundEnd::kTimedOut;
      const int64_t slice = heard_ ? remaining : std::min(remaining, next_report - now);
      const Result<ReceivedDatagram> got = NextDatagram(static_cast<int>(slice));
      if (!got.ok()) {
        if (got.error() == ETIMEDOUT)
          continue;
        problem_ = ErrorText(got.error());
        return RoundEnd::kReceiveFailed;
      }
      const std::optional<DatagramFields> datagram = OfTheFile(got.value());
      if (!datagram.has_value())
        continue;
      if (datagram->type == kDatagramData) {
        const FileAssembly::Added fit = assembly_->Check(*datagram);
        if (fit == FileAssembly::Added::kBadChecksum || fit == FileAssembly::Added::kInconsistent) {
          ++rejected_;
          continue;
        }
      }
      // Until a block comes, an end datagram is the watched transfer's, not this one's.
      if (watching_ && datagram->type == kDatagramEnd)
        continue;
      if (datagram->type == kDatagramData)
        watching_ = false;
      heard_ = true;
      deadline = NowMs(clock_) + settings_.silence_timeout_ms;
      switch (datagram->type) {
        case kDatagramData:
          ++datagrams_;
          if (datagram->block_index != 0)
            other_block_seen_ = true;
          else if (!other_block_seen_)
            ++block0_before_others_;
          if (settings_.drop && settings_.drop())
            continue;
          if (assembly_->Add(*datagram) == FileAssembly::Added::kNew)
            ReportProgress();
          if (Complete())
            return RoundEnd::kComplete;
          if (PowersOffNow())
            return RoundEnd::kPoweredOff;
          break;
        case kDatagramEnd:
          // The service sends each end datagram three times: a copy of one already seen
          // belongs to a transfer that is over.
          if (ended_tasks_.insert(datagram->task_number).second) {
            empty_file_ended_ = empty_file_ended_ || assembly_->file_size() == 0U;
            return Complete() ? RoundEnd::kComplete : RoundEnd::kEnded;
          }
          break;
        case kDatagramNotFound:
          return RoundEnd::kNotFound;
        default:
          break;
      }
    }
  }

  // The share of the blocks at which the client is to power off has arrived.
  bool PowersOffNow() const {
    const size_t count = assembly_->block_count();
    return settings_.stop_after_percent.has_value() && count > 0 &&
           static_cast<double>(assembly_->blocks_received()) * 100 >=
               *settings_.stop_after_percent * static_cast<double>(count);
  }

  void Notice(const std::string& text) const {
    if (settings_.notice)
      settings_.notice(path_ + ": " + text);
  }

  void ReportProgress() const {
    if (!progress_)
      return;
    progress_({assembly_->file_size().value_or(0), assembly_->blocks_received(),
               assembly_->block_count(), assembly_->bytes_received(), Seconds()});
  }

  void ReportWaiting(int64_t now_ms) const {
    if (!progress_)
      return;
    FetchProgress waiting;
    waiting.seconds = Seconds();
    waiting.waiting = true;
    waiting.waited_seconds = static_cast<double>(now_ms - first_answer_ms_.value_or(now_ms)) / 1000;
    progress_(waiting);
  }

  std::string NoDatagramText() const {
    const std::string group =
        !group_.empty() ? group_ : (settings_.protocol != 0 ? kCurrentGroupText : kOldGroupText);
    char wait[32];
    std::snprintf(wait, sizeof(wait), "%g", settings_.first_datagram_wait_ms / 1000.0);
    std::string text = "no datagram of the transfer arrived within " + std::string(wait) + " s";
    if (silent_waits_ > 1)
      text += ", asked " + std::to_string(silent_waits_) + " times";
    if (foreign_source_.has_value()) {
      return text + ": datagrams of the file came from " + DottedQuad(*foreign_source_) +
             ", not from the service's address, and were not taken; if the service's multicast "
             "leaves from that address, name it with --data-source";
    }
    return text + ": nothing sent to the group " + group +
           " reached this client; check the multicast route/interface (a route for 224.0.0.0/4, "
           "--interface)";
  }

  double Seconds() const {
    return static_cast<double>(clock_.Counter() - start_counter_) /
           static_cast<double>(clock_.CounterFrequency());
  }

  // Reports the completed file first, since the service waits for the reports only a few
  // seconds (unless told to report it later, as a thin client that checks it first); then
  // puts it in place.
  FetchResult Finish() {
    ReportProgress();
    FetchResult result = Outcome(FetchStatus::kComplete);
    if (settings_.progress_delay_ms > 0)
      link_.Pause(settings_.progress_delay_ms);
    if (!SendProgressReport())
      result.message = problem_;
    assembly_.reset();
    std::error_code error;
    std::filesystem::rename(part_, output_, error);
    if (error)
      return Fail(FetchStatus::kFailed, "cannot rename " + part_.string() + ": " + error.message());
    result.seconds = Seconds();
    return result;
  }

  bool SendProgressReport() {
    const std::optional<std::vector<uint8_t>> request =
        EncodeProgressRequest(kStageFileReceived, settings_.protocol, path_);
    for (int attempt = 0; attempt < kProgressAttempts; ++attempt) {
      const Result<std::optional<ReplyFields>> reply = link_.Exchange(*request);
      if (!reply.ok()) {
        problem_ = "the Progress report could not be sent: " + ErrorText(reply.error());
        continue;
      }
      if (reply.value().has_value() && reply.value()->code == kReplyProgressAck)
        return true;
      problem_ = "the Progress report was not acknowledged";
      return false;
    }
    return false;
  }

  std::string IncompleteText() const {
    if (!assembly_->block_size().has_value())
      return problem_.empty() ? "nothing of the file arrived" : problem_;
    if (assembly_->block_count() == 0)
      return "the file has no bytes, and no end datagram of its transfer followed";
    return std::to_string(assembly_->block_count() - assembly_->blocks_received()) + " of " +
           std::to_string(assembly_->block_count()) + " blocks still missing after " +
           std::to_string(resends_) + " resend requests";
  }

  FetchResult Outcome(FetchStatus status) const {
    FetchResult result;
    result.status = status;
    result.size = assembly_.has_value() ? assembly_->file_size().value_or(0) : 0;
    result.group = group_;
    result.block_size = assembly_.has_value() ? assembly_->block_size().value_or(0) : 0;
    result.datagrams = datagrams_;
    result.rejected = rejected_;
    result.block0_before_others = block0_before_others_;
    result.resends = resends_;
    result.seconds = Seconds();
    result.ends_before_reply = ends_before_reply_;
    return result;
  }

  FetchResult Fail(FetchStatus status, std::string message) {
    FetchResult result = Outcome(status);
    result.message = std::move(message);
    assembly_.reset();
    if (part_created_) {
      std::error_code ignored;
      std::filesystem::remove(part_, ignored);
    }
    return result;
  }

  ServerLink& link_;
  const Clock& clock_;
  const std::string path_;
  const std::filesystem::path output_;
  const std::filesystem::path part_;
  const FetchSettings& settings_;
  const ProgressCallback& progress_;
  std::string tag_;
  std::optional<FileAssembly> assembly_;
  bool part_created_ = false;
  std::vector<uint8_t> buffer_;
  std::optional<ReceivedDatagram> pending_;  // a datagram left in buffer_ by QueuedEnds
  int64_t start_counter_;
  std::optional<int64_t> first_answer_ms_;  // when the first request was answered
  bool heard_ = false;                      // a datagram of the file came
  int silent_waits_ = 0;                    // waits that ended with nothing of the file
  int full_service_replies_ = 0;            // 0xD2 replies: the service's tables were full
  std::set<uint16_t> ended_tasks_;
  std::set<uint32_t> groups_;      // joined for this file: its datagrams are sent to these
  bool empty_file_ended_ = false;  // an end datagram came after block 0 said the size is 0
  uint64_t rejected_ = 0;
  // Where the latest datagram of the file from another address than the service's came from.
  std::optional<uint32_t> foreign_source_;
  // Another transfer of the file was listened to before the request, and no block has come
  // since: its end datagrams are not this fetch's.
  bool watching_ = false;
  int watched_ends_ = 0;  // its end datagrams heard before the request
  std::optional<int> ends_before_reply_;
  std::string group_;
  bool other_block_seen_ = false;
  uint64_t block0_before_others_ = 0;
  std::string problem_;  // the latest thing that kept a request from its transfer
  uint64_t datagrams_ = 0;
  int resends_ = 0;
};

}  // namespace

std::string_view FetchStatusName(FetchStatus status) {
  switch (status) {
    case FetchStatus::kComplete:
      return "complete";
    case FetchStatus::kMissing:
      return "missing";
    case FetchStatus::kUnreadable:
      return "unreadable";
    case FetchStatus::kGivenUp:
      return "given up";
    case FetchStatus::kIncomplete:
      return "incomplete";
    case FetchStatus::kFailed:
      return "failed";
    case FetchStatus::kPoweredOff:
      return "powered off";
  }
  return "failed";
}

FetchResult FetchFile(ServerLink& link, const Clock& clock, const std::string& request_path,
                      const std::filesystem::path& output, const FetchSettings& settings,
                      const ProgressCallback& progress) {
  return FileFetch(link, clock, request_path, output, settings, progress).Run();
}

}  // namespace velmoran::client
