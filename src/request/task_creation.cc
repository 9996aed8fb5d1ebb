#include "request/task_creation.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/wire_protocol.h"
#include "request/image_set.h"
#include "transfer/file_tag.h"

namespace velmoran {

namespace {

constexpr int kGetsocknameLine = 460;
constexpr int kFileMissingLine = 462;
constexpr int kNotRegularFileLine = 463;
constexpr int kFileTooLargeLine = 464;
constexpr int kSetGapLine = 465;
constexpr int kGiveUpLine = 466;
constexpr int kStalledGiveUpLine = 467;
constexpr int kRoundCapGiveUpLine = 469;
constexpr int kRejectSingleLine = 468;
constexpr int kNewScheduleBlankLine = 470;
constexpr int kNewScheduleLine = 471;
constexpr int kTotalFilesLine = 472;
constexpr int kAssignScheduleLine = 473;
constexpr int kScheduleRuleLine = 474;
constexpr int kChainBreakLine = 475;
constexpr int kMissingSetFileLine = 476;
constexpr int kUnrequestableSetFileLine = 477;
constexpr int kStraySetFileLine = 478;
constexpr int kLetterCaseLine = 479;
constexpr int kSetWarningsLeftOffLine = 481;
constexpr int kTaskLine = 480;
constexpr int kTableFullLine = 485;
constexpr int kDrainingLine = 486;
constexpr int kJoinScheduleLine = 500;

// Files of at least 4 GiB do not fit the datagrams' 32-bit file size.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFF;

// The sizes are compared first because std::equal is given no end for `b` and would read past a
// shorter one.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 0x7F can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A normalised request path ('/' its only separator, no "." part) may only name a file below
// the image root: no absolute path, no empty or ".." part and no control character. Where it
// resolves to is checked on top of this, since links may lead out.
bool IsSafeRequestPath(std::string_view path) {
  if (path.empty() || path.front() == '/')
    return false;
  // Byte values from 0x80 up pass, since the cast keeps them from looking like negative numbers
  // below 0x20.
  for (const char ch : path) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      return false;
  }
  size_t start = 0;
  // `<=` gives a trailing slash one more round: for "a/" start becomes 2, equal to the size, and
  // the empty part found there refuses the path. For "a/b" start ends at 4 and the loop stops.
  while (start <= path.size()) {
    // With no further '/', find returns npos and the minimum turns it into the end of the path, so
    // the last part is checked like the others.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "..")
      return false;
    start = end + 1;
  }
  return true;
}

// The switch has no default, which lets a compiler warn about a kind added without a line number.
// The return after it covers values outside the enumerators.
int SetWarningLine(SetWarningKind kind) {
  switch (kind) {
    case SetWarningKind::kChainBreak:
      return kChainBreakLine;
    case SetWarningKind::kMissingFile:
      return kMissingSetFileLine;
    case SetWarningKind::kCannotBeRequested:
      return kUnrequestableSetFileLine;
    case SetWarningKind::kStrayFile:
      return kStraySetFileLine;
    case SetWarningKind::kLetterCase:
      return kLetterCaseLine;
  }
  return kStraySetFileLine;
}

// The status warning of a set: its first doubt, and how many there are when more than one.
std::string SetWarningSummary(const ImageSetCheck& check) {
  // Needs at least one entry in `warnings`, as front() of an empty vector is undefined. Three kept
  // and two left off give the first text followed by "(5 doubts about this set in all)".
  const size_t count = check.warnings.size() + check.left_off;
  if (count == 1)
    return check.warnings.front().text;
  return check.warnings.front().text + " (" + std::to_string(count) +
         " doubts about this set in all)";
}

// True when the set schedule `schedule` pinned at its open is where the file `info` names comes
// from: a set file's name in the schedule's folder.
bool PinsFile(const Schedule& schedule, const FileInfo& info) {
  return IsSetFileName(info.FileName) && schedule.SetPath() == info.FolderPath;
}

// True when a client walking the set in the request's folder asks for this missing file as the
// walk goes: a walk tries the set's optional first files (MSR.img, then a single base.sfs or
// rootfs.sfs) where the set does not start with MSR.img, and goes file by file until it is
// told that the file after the last one does not exist. Both answers belong to a walk that
// went well.
bool PartOfSetWalk(const FileRequest& file_request, std::string_view image_root) {
  const FileInfo& info = file_request.info;
  if (info.FolderPath.empty() || !IsSetFileName(info.FileName))
    return false;
  const std::string_view path = file_request.normalised_path;
  const ImageSetCheck set = CheckImageSet(image_root, path.substr(0, path.rfind('/')));
  if (set.files.empty())
    return false;
  const bool starts_with_partition = set.files.front().kind == SetFileKind::kPartitionImage;
  return info.FileIndex == set.files.back().index + 1 ||
         (info.FileIndex == 0 && !starts_with_partition);
}

// True when `resolved` lies inside the folder `root` (both resolved, absolute).
bool IsInside(const std::string& resolved, const std::string& root) {
  // "/" already ends in the separator, so the general test below would look for a second slash at
  // index 1 and refuse "/a".
  if (root == "/")
    return resolved.size() > 1;
  // The character after the prefix must be a slash: with root "/images", "/images2/x" shares the
  // prefix but has '2' there and is refused. The root itself is not inside either, as the size
  // must be larger.
  return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
         resolved[root.size()] == '/';
}

// The schedules keep their files' rounds only for the rules that use them.
bool KeepsRounds(const Settings& settings) {
  return settings.CountStalledRounds() || settings.SkipSilentClients();
}

}  // namespace

ImageFileOpening OpenImageFile(const std::string& image_root, const std::string& relative_path) {
  const std::string full_path = image_root + "\\" + relative_path;
  ImageFileOpening opening;
  const Result<std::string> root = ResolvePath(image_root);
  const Result<std::string> resolved = ResolvePath(full_path);
  if (!root.ok() || !resolved.ok() || !IsInside(resolved.value(), root.value()))
    return opening;
  // A FIFO or device is refused before it is opened: opening some devices has effects.
  opening.non_regular_kind = NonRegularKind(resolved.value());
  if (!opening.non_regular_kind.empty())
    return opening;
  // Opened without blocking, and checked again by its descriptor: the path may have been
  // replaced since it was resolved, by a link out of the root or by a FIFO.
  Result<ReadableFile> file = ReadableFile::Open(resolved.value());
  if (!file.ok())
    return opening;
  const Result<std::string> opened_path = file->RealPath();
  if (!opened_path.ok() || !IsInside(opened_path.value(), root.value()))
    return opening;
  opening.non_regular_kind = file->NonRegularKind();
  if (!opening.non_regular_kind.empty())
    return opening;
  const Result<FileStamp> stamp = file->Stamp();
  if (!stamp.ok())
    return opening;
  if (static_cast<uint64_t>(stamp->size) > kMaxFileSize) {
    opening.too_large = true;
    return opening;
  }
  opening.file = CheckedFile{.path = full_path,
                             .size = static_cast<uint32_t>(stamp->size),
                             .file = std::make_shared<const ReadableFile>(std::move(file.value())),
                             .stamp = stamp.value()};
  return opening;
}

std::vector<PinnedFile> PinnedSetOf(const std::string& image_root, const std::string& set_path,
                                    const ImageSetCheck& set_check,
                                    std::optional<PinnedFile> requested) {
  std::vector<PinnedFile> pinned;
  for (const SetFile& member : set_check.files) {
    if (requested && member.name == requested->name) {
      pinned.push_back(std::move(*requested));
      requested.reset();
    } else if (std::optional<CheckedFile> opened =
                   OpenImageFile(image_root, set_path + "/" + member.name).file) {
      pinned.push_back({member.name, std::move(*opened), {}});
    }
  }
  // Replaced between the request's check and the listing: what the request opened still is the
  // file its first task sends.
  if (requested)
    pinned.push_back(std::move(*requested));
  return pinned;
}

void RecordServed(const RequestContext& context, const FileRequest& file_request, int slot,
                  uint64_t task_generation) {
  const Task& task = context.tables.tasks[slot];
  const int32_t schedule = task.ScheduleIndex.load();
  const uint64_t generation = task.ScheduleGeneration.load();
  context.tables.client_states.Served(
      file_request.client.address, schedule, generation, slot, task_generation, file_request.info,
      file_request.request.type != kRequestNew, context.clock.Counter());
  if (!KeepsRounds(context.settings) || schedule < 0 || schedule >= kUpdateScheduleCount)
    return;
  std::optional<uint64_t> missing_blocks;
  if (file_request.request.type == kRequestResend) {
    // A list that fills its request is the first of several: its length says nothing of whether
    // the client's losses shrank, and the round is not charged (the 4 x Retry cap still holds).
    const SegmentList list =
        ReadSegmentList(file_request.buffer, file_request.request.received_length);
    if (!FillsARequest(list, file_request.request.protocol))
      missing_blocks =
          CountMissingBlocks(list, file_request.request.protocol, task.BlockCount.load());
  }
  context.tables.schedules[schedule].ClientServed(generation, file_request.client.address,
                                                  file_request.info.FileIndex,
                                                  task.TaskNumber.load(), missing_blocks);
}

// The text is cut to 160 bytes by snprintf, so a long request path shortens the log line and
// nothing else.
void TaskCreation::RejectFull(FileRequest& file_request, const char* table) {
  char text[160];
  std::snprintf(text, sizeof(text), "%s is full; request of client %s for %s not taken.", table,
                DottedQuad(file_request.client.address).c_str(), file_request.raw_path.c_str());
  context_.logger.WriteLog(kDispatcherTag, kTableFullLine, text, "Reject");
  if (file_request.request.protocol != 0) {
    context_.Answer(file_request.connection, Reply::OneByte(kReplyUnknownType));
  }
}

void TaskCreation::AnswerFileMissing(FileRequest& file_request, const Ipv4Endpoint& local,
                                     const std::string& full_path, LogPriority priority) {
  char text[1024];
  std::snprintf(text, sizeof(text),
                "Could not find or access %s. Response File is not exist and quit.",
                full_path.c_str());
  context_.logger.WriteLog(kDispatcherTag, kFileMissingLine, text, "Error", priority);
  if (file_request.request.protocol != 0) {
    context_.Answer(file_request.connection, Reply::OneByte(kReplyFileNotExist));
    return;
  }
  context_.echo.Start(EchoJob{.Kind = EchoKind::kFileNotFound,
                              .LocalAddress = local,
                              .FileTag = FileTag(file_request.raw_path)});
}

std::optional<CheckedFile> TaskCreation::CheckFile(FileRequest& file_request,
                                                   const Ipv4Endpoint& local) {
  const std::string full_path = context_.ImageRoot + "\\" + file_request.normalised_path;
  // The path comes from the network: it must never reach a file outside the image root.
  if (!IsSafeRequestPath(file_request.normalised_path) || !FileNameFits(file_request.info)) {
    AnswerFileMissing(file_request, local, full_path);
    return std::nullopt;
  }
  ImageFileOpening opening = OpenImageFile(context_.ImageRoot, file_request.normalised_path);
  char text[1024] = "";
  if (!opening.non_regular_kind.empty()) {
    std::snprintf(text, sizeof(text), "%s is %.*s, not a regular file.", full_path.c_str(),
                  static_cast<int>(opening.non_regular_kind.size()),
                  opening.non_regular_kind.data());
    context_.logger.WriteLog(kDispatcherTag, kNotRegularFileLine, text, "Error");
  } else if (opening.too_large) {
    std::snprintf(text, sizeof(text), "File %s is 4 GiB or larger and cannot be sent.",
                  full_path.c_str());
    context_.logger.WriteLog(kDispatcherTag, kFileTooLargeLine, text, "Error");
  }
  if (!opening.file) {
    const bool walk_step = text[0] == '\0' && PartOfSetWalk(file_request, context_.ImageRoot);
    AnswerFileMissing(file_request, local, full_path,
                      walk_step ? LogPriority::kInfo : LogPriority::kError);
  }
  return std::move(opening.file);
}

std::optional<CheckedFile> TaskCreation::SetFileOf(FileRequest& file_request,
                                                   const Ipv4Endpoint& local, int32_t s,
                                                   std::optional<CheckedFile> checked) {
  const Schedule& schedule = context_.tables.schedules[s];
  const FileInfo& info = file_request.info;
  // Not a file of the set (another folder's, or no set file), or a schedule reset since it was
  // chosen: the file at the path.
  if (!PinsFile(schedule, info)) {
    if (!checked)
      return CheckFile(file_request, local);
    return checked;
  }
  if (std::optional<CheckedFile> pinned = schedule.PinnedFileNamed(info.FileName))
    return pinned;
  const int32_t last_file_index = schedule.LastFileIndex.load();
  if (info.FileIndex >= 1 && info.FileIndex <= last_file_index) {
    // A gap in the set the schedule counts: told "no such file", a client would take the set
    // as complete short of its last file.
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "The set %s has no file %s that clients can fetch, although its files run to "
                  "index %d: client %s is given up instead of being told the set ends here.",
                  info.FolderPath.c_str(), info.FileName.c_str(), last_file_index,
                  DottedQuad(file_request.client.address).c_str());
    context_.logger.WriteLog(kDispatcherTag, kSetGapLine, text, "Give Up Client Request.");
    context_.tables.client_states.GivenUp(
        file_request.client.address, s, schedule.Generation.load(), info, context_.clock.Counter());
    context_.Answer(file_request.connection, Reply::OneByte(kReplyGiveUp));
    return std::nullopt;
  }
  AnswerFileMissing(
      file_request, local, context_.ImageRoot + "\\" + file_request.normalised_path,
      PartOfSetWalk(file_request, context_.ImageRoot) ? LogPriority::kInfo : LogPriority::kError);
  return std::nullopt;
}

std::optional<int32_t> TaskCreation::ChooseSchedule(FileRequest& file_request, bool& opened) {
  const int32_t file_index = file_request.info.FileIndex;
  const int32_t registered = file_request.client_schedule;
  if (registered >= 0 && registered < kScheduleCount) {
    const Schedule& schedule = context_.tables.schedules[registered];
    const int32_t count = schedule.ResendCount(file_index);
    const int32_t retry = context_.settings.ReSendingRetry;
    const bool never_give_up = schedule.NeverGiveUp.load() != 0;
    const int32_t limit = never_give_up ? 3 * retry : retry;
    char text[1024] = "";
    int line = kGiveUpLine;
    if (!never_give_up && schedule.CurrentDoneFileIndex.load() > file_index &&
        schedule.RequestedFileIndex.load() > file_index) {
      std::snprintf(
          text, sizeof(text), "Client: %s request the file %s has slower current files, skip it.",
          DottedQuad(file_request.client.address).c_str(), file_request.normalised_path.c_str());
    } else if (!context_.settings.CountStalledRounds()) {
      if (count >= limit) {
        std::snprintf(text, sizeof(text), "The file %s has resend %d time, skip it.",
                      file_request.normalised_path.c_str(), retry);
      }
    } else if (const int32_t stalled =
                   schedule.StalledRounds(file_request.client.address, file_index);
               stalled >= limit) {
      line = kStalledGiveUpLine;
      std::snprintf(text, sizeof(text),
                    "The missing list of client %s for %s did not shrink in %d of the file's %d "
                    "resend rounds, skip it.",
                    DottedQuad(file_request.client.address).c_str(),
                    file_request.normalised_path.c_str(), stalled, count);
    } else if (count >= 4 * limit) {
      line = kRoundCapGiveUpLine;
      std::snprintf(text, sizeof(text),
                    "The file %s has resend %d time, 4 times the limit of %d, although the "
                    "missing list of client %s still shrinks; skip it.",
                    file_request.normalised_path.c_str(), count, limit,
                    DottedQuad(file_request.client.address).c_str());
    }
    if (text[0] != '\0') {
      context_.logger.WriteLog(kDispatcherTag, line, text, "Give Up Client Request.");
      context_.registry.MarkClientStatus(registered, kClientGiveUp, count,
                                         file_request.info.FileName, file_request.client);
      context_.tables.client_states.GivenUp(file_request.client.address, registered,
                                            schedule.Generation.load(), file_request.info,
                                            context_.clock.Counter());
      context_.Answer(file_request.connection, Reply::OneByte(kReplyGiveUp));
      return std::nullopt;
    }
    return registered;
  }
  if (file_request.request.protocol == 0)
    return kOldSchedule;
  if (file_request.set_kind != kSetKindNone && file_request.request.type == kRequestNew) {
    // A draining service (velmoran ctl drain) opens no schedule: refused as a full table is.
    if (context_.tables.draining.load()) {
      char text[256];
      std::snprintf(text, sizeof(text),
                    "The service drains: no new schedule opens; request of client %s for %s not "
                    "taken.",
                    DottedQuad(file_request.client.address).c_str(), file_request.raw_path.c_str());
      context_.logger.WriteLog(kDispatcherTag, kDrainingLine, text, "Reject");
      context_.Answer(file_request.connection, Reply::OneByte(kReplyUnknownType));
      return std::nullopt;
    }
    for (int32_t slot = 0; slot < kUpdateScheduleCount; ++slot) {
      if (context_.tables.schedules[slot].InUse.load(std::memory_order_acquire) == 0) {
        opened = true;
        return slot;
      }
    }
    RejectFull(file_request, "The schedule table");
    return std::nullopt;
  }
  const int32_t found = FindExistUpdateGroup(file_request.info, file_request.client);
  // Refused only by a schedule that closes in between: the client is then served as Single.
  if (found != kSingleSchedule &&
      context_.registry.RegisterClient(found, context_.tables.schedules[found].Generation.load(),
                                       file_request.client)) {
    return found;
  }
  if (context_.single_clients.CheckSingleClient(file_request.raw_path, file_request.client) == 1) {
    context_.Answer(file_request.connection, Reply::OneByte(kReplyGiveUp));
    context_.logger.WriteLog(kDispatcherTag, kRejectSingleLine, "Reject single client!", "Reject");
    return std::nullopt;
  }
  return kSingleSchedule;
}

TaskCreation::Published TaskCreation::Publish(const FileRequest& file_request, int slot,
                                              TaskDraft draft, int32_t s, uint64_t generation) {
  Tables& tables = context_.tables;
  if (s < kUpdateScheduleCount) {
    Schedule& schedule = tables.schedules[s];
    MutexLock allocation(schedule.allocation_lock);
    if (schedule.IsOpenAllocation(generation))
      return Place(file_request, slot, std::move(draft), s, generation);
    // Closing (or finished) since it was chosen: the task is served outside any schedule, as
    // the closing would hand it over a moment later.
    s = kSingleSchedule;
  }
  return Place(file_request, slot, std::move(draft), s, tables.schedules[s].Generation.load());
}

TaskCreation::Published TaskCreation::Place(const FileRequest& file_request, int slot,
                                            TaskDraft draft, int32_t s, uint64_t generation) {
  Schedule& schedule = context_.tables.schedules[s];
  const int32_t file_index = file_request.info.FileIndex;
  if (file_request.request.protocol != 0 && file_request.request.type == kRequestNew) {
    int32_t requested = schedule.RequestedFileIndex.load();
    while (requested < file_index &&
           !schedule.RequestedFileIndex.compare_exchange_weak(requested, file_index)) {
    }
  }
  if (file_request.request.type == kRequestResend && s < kUpdateScheduleCount)
    schedule.AddResend(generation, file_index);
  const uint64_t task_generation =
      context_.tables.lifecycle.Create(slot, std::move(draft), s, generation);
  if (KeepsRounds(context_.settings) && s < kUpdateScheduleCount)
    schedule.RoundOpened(generation, file_index, context_.tables.tasks[slot].TaskNumber.load());
  return {s, task_generation};
}

void TaskCreation::EndSiblingCooldowns(int slot, int32_t s) {
  Tables& tables = context_.tables;
  Task& task = tables.tasks[slot];
  const uint64_t schedule_generation = task.ScheduleGeneration.load();
  int32_t file_index = 0;
  {
    MutexLock guard(task.lock);
    file_index = task.FileInfo.FileIndex;
  }
  for (int other = 0; other < kTaskCount; ++other) {
    Task& sibling = tables.tasks[other];
    if (other == slot || sibling.ScheduleIndex.load() != s ||
        sibling.ScheduleGeneration.load() != schedule_generation ||
        sibling.State.load() != kTaskCooldown) {
      continue;
    }
    bool same_file = false;
    {
      MutexLock guard(sibling.lock);
      same_file = sibling.FileInfo.FileIndex == file_index;
    }
    if (same_file)
      tables.lifecycle.EndCooldown(other);
  }
}

// Only searches; ChooseSchedule does the registering. The first fitting slot wins when several
// serve the same folder.
int32_t TaskCreation::FindExistUpdateGroup(const FileInfo& info, const Ipv4Endpoint& client) {
  if (info.ImageType == kImageOther)
    return kSingleSchedule;
  for (int32_t slot = 0; slot < kUpdateScheduleCount; ++slot) {
    const Schedule& schedule = context_.tables.schedules[slot];
    // A client may be one or two files ahead of the schedule. With 1 requested, files 2 and 3 can
    // join but 1 and 4 cannot; with 3 requested only 4 can, as indexes from 5 on are refused.
    const int32_t requested = schedule.RequestedFileIndex.load();
    // A schedule that has finished or is closing takes no one.
    if (schedule.IsOpen() && schedule.SetPath() == info.FolderPath && info.FileIndex < 5 &&
        requested < info.FileIndex && info.FileIndex <= requested + 2) {
      char text[512];
      std::snprintf(text, sizeof(text), "Client %s join Schedule %d with file: %s.",
                    DottedQuad(client.address).c_str(), slot, info.FileName.c_str());
      context_.logger.WriteLog("FindExistUpdateGroup", kJoinScheduleLine, text);
      return slot;
    }
  }
  return kSingleSchedule;
}

TaskDraft DraftTask(const FileRequest& file_request, const CheckedFile& file,
                    const Settings& settings, bool opens_schedule, const SegmentList& missing,
                    int echo_slot) {
  const uint8_t type = file_request.request.type;
  const uint8_t protocol = file_request.request.protocol;
  TaskDraft draft{
      .NewProtocol = protocol,
      .RequestType = type,
      .WaitSeconds = opens_schedule
                         ? settings.InitialFileDelayBase
                         : (protocol == 0 ? 1
                                          : (type == kRequestNew ? settings.NextFileDelay
                                                                 : settings.ReSendingDelay)),
      .CooldownSeconds = settings.ReSendingLastWait / 10,
      .WaitRounds = type == kRequestResend ? kResendWaitRounds : 0,
      .EchoSlot = echo_slot,
      .FileSize = file.size,
      .RequestPath = file_request.raw_path,
      .FileInfo = file_request.info,
      .FilePath = file.path,
      .File = file.file,
      .OpenedStamp = file.stamp,
      .FileTag = FileTag(file_request.raw_path),
      .GroupAddressText = protocol != 0 ? kCurrentGroupText : kOldGroupText,
      .BlockMap = BlockMap(BlockCountOf(file.size, BlockSizeOf(protocol, settings.DataBlock))),
  };
  if (type == kRequestNew) {
    for (std::atomic<uint8_t>& block : draft.BlockMap)
      block.store(1, std::memory_order_relaxed);
  } else {
    // A Resend, and a MemberResend that found no task: the blocks the client misses.
    MarkMissingBlocks(missing, protocol, draft.BlockMap);
  }
  return draft;
}

std::optional<uint64_t> TaskCreation::OpenSchedule(FileRequest& file_request,
                                                   const Ipv4Endpoint& local,
                                                   const CheckedFile& file, int32_t slot) {
  const Settings& settings = context_.settings;
  Logger& logger = context_.logger;
  const FileInfo& info = file_request.info;
  Schedule& schedule = context_.tables.schedules[slot];
  // Counted before the schedule is announced: a set folder that cannot be listed is refused
  // as a missing file and leaves the schedule slot free, with no schedule start in the log.
  const int32_t file_count =
      file_request.set_kind == kSetKindMulti ? getFileCount(info.FolderPath) : 1;
  if (file_count < 0) {
    AnswerFileMissing(file_request, local, file.path);
    return std::nullopt;
  }
  logger.WriteLog(kDispatcherTag, kNewScheduleBlankLine, "EMPTYLINE");
  logger.WriteLogWide(
      kDispatcherTag, kNewScheduleLine,
      L"=== New Schedule start ===============================================================");
  const int32_t last_file_index = getLastFileIndex(info.FolderPath, logger);
  char text[160];
  std::snprintf(text, sizeof(text), "Total Files: %d, the Last file index: %d", file_count,
                last_file_index);
  logger.WriteLog(kDispatcherTag, kTotalFilesLine, text);
  // What the clients are told stays as counted; the doubts about the set follow the count.
  const std::string set_path =
      file_request.normalised_path.substr(0, file_request.normalised_path.rfind('/'));
  const ImageSetCheck set_check = CheckImageSet(context_.ImageRoot, set_path);
  std::vector<std::string> set_warnings;
  for (const SetWarning& warning : set_check.warnings) {
    logger.WriteLog(kDispatcherTag, SetWarningLine(warning.kind), warning.text, "Doubt");
    set_warnings.push_back(warning.text);
  }
  if (set_check.left_off > 0) {
    std::snprintf(text, sizeof(text), "%zu more doubts about this set are not shown",
                  set_check.left_off);
    logger.WriteLog(kDispatcherTag, kSetWarningsLeftOffLine, text, "Doubt");
  }
  std::snprintf(text, sizeof(text), "Assign new Update Schedule ID %d", slot);
  logger.WriteLog(kDispatcherTag, kAssignScheduleLine, text);
  logger.WriteLogWide(kDispatcherTag, kScheduleRuleLine, std::wstring(86, L'='));

  const uint64_t generation =
      schedule.Describe(context_.clock.LocalNow(), info.FolderPath, file_count);
  schedule.PinSet(generation, PinnedSetOf(context_.ImageRoot, set_path, set_check,
                                          PinnedFile{info.FileName, file, {}}));
  if (set_warnings.empty()) {
    context_.tables.warnings.Clear("image_set", set_path);
  } else {
    context_.tables.warnings.Raise("image_set", set_path, SetWarningSummary(set_check));
    schedule.SetSetWarnings(generation, std::move(set_warnings));
  }
  schedule.ImageType.store(info.ImageType);
  schedule.LastFileIndex.store(last_file_index);
  schedule.SetKind.store(file_request.set_kind);
  schedule.NoResponseCountdown.store(settings.StopFirmwareUpdateInNoResponse * 6000);
  if (EqualsIgnoreCase(info.FileName, "wes.fsa"))
    schedule.CurrentDoneFileIndex.store(0);
  schedule.StartCounter.store(context_.clock.Counter());
  if (file_request.set_kind == kSetKindSingle)
    schedule.NeverGiveUp.store(1);
  schedule.InUse.store(1, std::memory_order_release);
  context_.registry.RegisterClient(slot, generation, file_request.client);
  return generation;
}

void TaskCreation::CreateTask(FileRequest& file_request) {
  Tables& tables = context_.tables;
  Logger& logger = context_.logger;
  const uint8_t type = file_request.request.type;
  const uint8_t protocol = file_request.request.protocol;
  const FileInfo& info = file_request.info;

  Ipv4Endpoint local{};
  if (const Result<Ipv4Endpoint> name = file_request.connection.LocalEndpoint(); name.ok()) {
    local = name.value();
  } else {
    logger.WriteLogLastError(kDispatcherTag, kGetsocknameLine, "Getsockname error", name.error());
  }

  // A member of a schedule asking for a file of its schedule's set is served from the files the
  // schedule opened, whatever the path holds now: the file is taken once its schedule is known.
  const int32_t registered = file_request.client_schedule;
  const bool in_own_set = registered >= 0 && registered < kUpdateScheduleCount &&
                          PinsFile(tables.schedules[registered], info);
  std::optional<CheckedFile> file;
  if (!in_own_set) {
    file = CheckFile(file_request, local);
    if (!file)
      return;
  }

  const int slot = tables.lifecycle.FindFreeSlot();
  if (slot < 0) {
    RejectFull(file_request, "The task table");
    return;
  }

  bool opened = false;
  const std::optional<int32_t> chosen = ChooseSchedule(file_request, opened);
  if (!chosen)
    return;
  if (!opened && *chosen < kUpdateScheduleCount) {
    file = SetFileOf(file_request, local, *chosen, std::move(file));
    if (!file)
      return;
  }

  // An old client's notifier needs a delay-client entry; taken before anything is filled, so
  // that a full table leaves nothing behind.
  int echo_slot = -1;
  if (protocol == 0) {
    echo_slot = tables.TakeEchoSlot();
    if (echo_slot < 0) {
      RejectFull(file_request, "The delay client table");
      return;
    }
  }

  uint64_t generation = tables.schedules[*chosen].Generation.load();
  if (opened) {
    const std::optional<uint64_t> opened_generation =
        OpenSchedule(file_request, local, *file, *chosen);
    if (!opened_generation) {
      if (echo_slot >= 0)
        tables.EchoSlots[echo_slot] = kEchoFree;
      return;
    }
    generation = *opened_generation;
  }

  context_.tables.seam.Between(Seam::Step::kCreatingTask, slot);
  const SegmentList missing =
      type == kRequestNew
          ? SegmentList{}
          : DecodeSegmentList(file_request.buffer, file_request.request.received_length, logger);
  const Published published =
      Publish(file_request, slot,
              DraftTask(file_request, *file, context_.settings, opened, missing, echo_slot),
              *chosen, generation);
  const int32_t s = published.schedule;
  context_.registry.AddTaskClient(slot, published.task_generation, file_request.client);
  if (type != kRequestNew)
    tables.tasks[slot].NoteListEnd(file_request.client.address, FillsARequest(missing, protocol));
  RecordServed(context_, file_request, slot, published.task_generation);
  if (type == kRequestResend && s < kUpdateScheduleCount)
    EndSiblingCooldowns(slot, s);
  // The first list of the task's round, for the adaptive pace.
  if (type != kRequestNew && s < kUpdateScheduleCount && context_.settings.AdaptivePacing()) {
    tables.schedules[s].RecordMissing(
        generation, info.FileIndex, file_request.client.address,
        PaceLossOf(missing, protocol,
                   BlockCountOf(file->size, BlockSizeOf(protocol, context_.settings.DataBlock))));
  }

  char text[1024];
  std::snprintf(text, sizeof(text), "\t\t-Task- %02d %s Filename: %s [%02d/%02d] Request: %s", slot,
                type == kRequestNew ? "New" : "Resend", info.FileName.c_str(), info.FileIndex,
                tables.schedules[s].FileCount.load() - 1,
                DottedQuad(file_request.client.address).c_str());
  logger.WriteLog(kDispatcherTag, kTaskLine, text);

  Semaphore& reload = *tables.ReloadSemaphore[slot];
  reload.Drain();
  tables.TaskStartEvent[slot]->Set();
  if (protocol == 0) {
    // The task names its entry before the job starts, so that a job failing at once takes it
    // off the task again.
    context_.echo.Start(EchoJob{.Kind = EchoKind::kDelayClient,
                                .LocalAddress = local,
                                .FileTag = FileTag(file_request.raw_path),
                                .TaskSlot = slot,
                                .EchoSlot = echo_slot});
  }

  const std::string group_text = protocol != 0 ? kCurrentGroupText : kOldGroupText;
  if (missing.truncated) {
    reload.Release(1);
    context_.Answer(file_request.connection, Reply::Group(kReplyGroupPartial, group_text,
                                                          file_request.request.received_length));
  } else {
    context_.Answer(file_request.connection, Reply::Group(kReplyGroup, group_text));
  }
}

}  // namespace velmoran
