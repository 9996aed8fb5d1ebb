#include "file_fetch.h"

#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "error_text.h"
#include "file_assembly.h"
#include "file_digest.h"
#include "platform/socket.h"
#include "state/task.h"
#include "transfer/datagram.h"
#include "transfer/file_tag.h"

namespace velmoran::client {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The stage a completed file is reported with: the first of the three progress counters.
constexpr uint8_t kStageFileReceived = 1;
constexpr int kProgressAttempts = 3;
// For a moment after its end datagrams the service still counts the task as sending, and a
// request for the file joins that ending task: a member gets ReplyMember. Such a request is
// made again after a pause, a bounded number of times, before its transfer is waited for.
constexpr int kPauseAfterEndMs = 100;
constexpr int kMemberPauseMs = 250;
constexpr int kMemberRepliesPerRequest = 20;
// A request the service could not be asked, or left unanswered, is made again after this
// pause.
constexpr int kPauseAfterLinkFailureMs = 1000;

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// How one round of listening to a transfer ended.
enum class RoundEnd { kEnded, kComplete, kNotFound, kTimedOut, kReceiveFailed };

class FileFetch {
 public:
  FileFetch(ServerLink& link, const std::string& request_path, const std::filesystem::path& output,
            const FetchSettings& settings, const ProgressCallback& progress)
      : link_(link),
        path_(request_path),
        output_(output),
        part_(output.string() + ".part"),
        settings_(settings),
        progress_(progress),
        buffer_(kDatagramBufferSize) {}

  FetchResult Run() {
    tag_ = FileTag(path_);
    if (tag_.empty())
      return Fail(FetchStatus::kFailed, "no MD5 digest for the file tag in this libcrypto");
    const char* group = settings_.protocol != 0 ? kCurrentGroupText : kOldGroupText;
    // Joined before the first request: an old client learns of a missing file only from a
    // datagram sent while the request is answered.
    if (const Status joined = link_.Join(*ParseDottedQuad(group)); !joined.ok())
      return Fail(FetchStatus::kFailed,
                  "cannot join the group " + std::string(group) + ": " + ErrorText(joined.error));
    Result<FileAssembly> assembly = FileAssembly::Create(part_);
    if (!assembly.ok())
      return Fail(FetchStatus::kFailed,
                  "cannot write " + part_.string() + ": " + ErrorText(assembly.error()));
    assembly_.emplace(std::move(assembly.value()));
    part_created_ = true;

    std::optional<FetchResult> end = AskAndListen(kRequestNew, {});
    for (int retries = 0; !end.has_value(); ++retries) {
      if (assembly_->complete())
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
    return AskAndListen(kRequestResend, PackMissingBlocks(missing, settings_.protocol));
  }

  // Makes one request and listens to the transfer it leads to. Nothing while the fetch goes
  // on; its result once it has ended.
  std::optional<FetchResult> AskAndListen(uint8_t type, const std::vector<uint32_t>& words) {
    const std::optional<std::vector<uint8_t>> request =
        EncodeFileRequest(type, settings_.protocol, path_, words);
    if (!request.has_value())
      return Fail(FetchStatus::kFailed, "the path does not fit a request (at most 95 characters)");
    for (int member_replies = 1;; ++member_replies) {
      const Result<std::optional<ReplyFields>> reply = link_.Exchange(*request);
      if (!reply.ok()) {
        problem_ = "the service could not be asked: " + ErrorText(reply.error());
        link_.Pause(kPauseAfterLinkFailureMs);
        return std::nullopt;
      }
      if (!reply.value().has_value()) {
        // Old clients get no reply where current ones are told they are members already.
        if (settings_.protocol != 0) {
          problem_ = "the service closed the connection without a reply";
          link_.Pause(kPauseAfterLinkFailureMs);
          return std::nullopt;
        }
        break;
      }
      const ReplyFields& fields = *reply.value();
      switch (fields.code) {
        case kReplyFileNotExist:
          return Fail(FetchStatus::kMissing, "the service has no such file (0xF0)");
        case kReplyGiveUp:
          return Fail(FetchStatus::kGivenUp, "the service gave this client up (0xD0)");
        case kReplyUnknownType:
          return Fail(FetchStatus::kFailed, "the service does not know the request type (0xD2)");
        case kReplyMember:
          if (member_replies < kMemberRepliesPerRequest) {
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
          if (const Status joined = link_.Join(*group); !joined.ok())
            return Fail(FetchStatus::kFailed, "cannot join the group " + fields.group_address_text +
                                                  ": " + ErrorText(joined.error));
          group_ = fields.group_address_text;
          break;
        }
        default:
          return Fail(FetchStatus::kFailed, "unexpected reply code " + std::to_string(fields.code));
      }
      break;
    }
    switch (Listen()) {
      case RoundEnd::kNotFound:
        return Fail(FetchStatus::kMissing, "the service cannot read the file (not-found datagram)");
      case RoundEnd::kReceiveFailed:
        return Fail(FetchStatus::kFailed, "receiving datagrams failed: " + problem_);
      case RoundEnd::kEnded:
        link_.Pause(kPauseAfterEndMs);
        break;
      case RoundEnd::kTimedOut:
        problem_ = "no datagram of the file came in time";
        break;
      case RoundEnd::kComplete:
        break;
    }
    return std::nullopt;
  }

  // Takes the file's datagrams until its transfer ends, the file is complete, or nothing of
  // it comes in time: the first datagram within the wait, each later one within the silence
  // time-out. Datagrams of other files do not count.
  RoundEnd Listen() {
    auto deadline =
        SteadyClock::now() + std::chrono::milliseconds(settings_.first_datagram_wait_ms);
    for (;;) {
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (remaining <= 0)
        return RoundEnd::kTimedOut;
      const Result<size_t> got = link_.Receive(buffer_, static_cast<int>(remaining));
      if (!got.ok()) {
        if (got.error() == ETIMEDOUT)
          return RoundEnd::kTimedOut;
        problem_ = ErrorText(got.error());
        return RoundEnd::kReceiveFailed;
      }
      const std::optional<DatagramFields> datagram =
          DecodeDatagram(std::span(buffer_).first(got.value()));
      if (!datagram.has_value() || datagram->file_tag != tag_)
        continue;
      deadline = SteadyClock::now() + std::chrono::milliseconds(settings_.silence_timeout_ms);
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
          if (assembly_->complete())
            return RoundEnd::kComplete;
          break;
        case kDatagramEnd:
          // The service sends each end datagram three times: a copy of one already seen
          // belongs to a transfer that is over.
          if (ended_tasks_.insert(datagram->task_number).second)
            return RoundEnd::kEnded;
          break;
        case kDatagramNotFound:
          return RoundEnd::kNotFound;
        default:
          break;
      }
    }
  }

  void ReportProgress() const {
    if (!progress_)
      return;
    progress_({assembly_->file_size().value_or(0), assembly_->blocks_received(),
               assembly_->block_count(), assembly_->bytes_received(), SecondsSince(start_)});
  }

  // Reports the completed file first, since the service waits for the reports only a few
  // seconds; then puts it in place.
  FetchResult Finish() {
    ReportProgress();
    FetchResult result = Outcome(FetchStatus::kComplete);
    if (!SendProgressReport())
      result.message = problem_;
    assembly_.reset();
    std::error_code error;
    std::filesystem::rename(part_, output_, error);
    if (error)
      return Fail(FetchStatus::kFailed, "cannot rename " + part_.string() + ": " + error.message());
    result.sha256 = Sha256OfFile(output_);
    result.seconds = SecondsSince(start_);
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
    result.block0_before_others = block0_before_others_;
    result.resends = resends_;
    result.seconds = SecondsSince(start_);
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
  const std::string path_;
  const std::filesystem::path output_;
  const std::filesystem::path part_;
  const FetchSettings& settings_;
  const ProgressCallback& progress_;
  const SteadyClock::time_point start_ = SteadyClock::now();
  std::string tag_;
  std::optional<FileAssembly> assembly_;
  bool part_created_ = false;
  std::vector<uint8_t> buffer_;
  std::set<uint16_t> ended_tasks_;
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
    case FetchStatus::kGivenUp:
      return "given up";
    case FetchStatus::kIncomplete:
      return "incomplete";
    case FetchStatus::kFailed:
      return "failed";
  }
  return "failed";
}

FetchResult FetchFile(ServerLink& link, const std::string& request_path,
                      const std::filesystem::path& output, const FetchSettings& settings,
                      const ProgressCallback& progress) {
  return FileFetch(link, request_path, output, settings, progress).Run();
}

}  // namespace velmoran::client
