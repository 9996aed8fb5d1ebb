#include "request/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/wire_protocol.h"
#include "request/image_set.h"
#include "transfer/file_completion.h"

namespace velmoran {

namespace {

constexpr int kUnknownTypeLine = 440;
constexpr int kEmptyPathLine = 445;
constexpr int kOtherScheduleLine = 450;
constexpr int kLastReportLine = 455;

RequestKind KindOf(uint8_t type) {
  switch (type) {
    case kRequestProgress:
      return RequestKind::kProgress;
    case kRequestMemberResend:
      return RequestKind::kMemberResend;
    case kRequestNew:
      return RequestKind::kNew;
    case kRequestResend:
      return RequestKind::kResend;
    default:
      return RequestKind::kOther;
  }
}

// A single-file set is done once every client it waits for has reported its file. A report
// that completes it after the file's last cooldown has ended is noticed here: the schedule is
// finished, and the task manager closes it with its report. Called after the report counted.
void EndSingleFileSetOnLastReport(RequestContext& context, const Ipv4Endpoint& client, int32_t s,
                                  uint64_t generation, const std::string& path,
                                  int32_t file_index) {
  // A task of the file still at work, up to the end of its cooldown's watch, sees the report.
  if (context.tables.FileHasTask(s, generation, file_index, TaskLifecycle::AtWork))
    return;
  Schedule& schedule = context.tables.schedules[s];
  const FileCompletion completion = FileCompletionOf(schedule, s, file_index, context.registry);
  const bool last_file = file_index == schedule.LastFileIndex.load();
  if (!completion.complete ||
      !schedule.CountFileSuccess(generation, file_index, context.clock.Counter())) {
    return;
  }
  char text[512];
  std::snprintf(text, sizeof(text),
                "Client %-15s reports %s after its cooldown: success send to all clients: %d%s",
                DottedQuad(client.address).c_str(), path.c_str(), completion.awaited,
                last_file ? ", close schedule." : ".");
  context.logger.WriteLog(kDispatcherTag, kLastReportLine, text, "Decision");
}

}  // namespace

std::string NormalisePath(std::string_view raw_path) {
  // Old clients may separate with backslashes; the file layer takes both separators. A "."
  // part names the folder it stands in, so it is left out as the file layer would.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= raw_path.size()) {
    const size_t end = std::min(raw_path.find_first_of("/\\", start), raw_path.size());
    parts.push_back(raw_path.substr(start, end - start));
    start = end + 1;
  }
  std::string normalised;
  normalised.reserve(raw_path.size());
  bool first = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    // An empty part between two separators is a run of them; a leading or trailing one keeps
    // the path absolute or ending in '/'.
    const bool inner = i > 0 && i + 1 < parts.size();
    if (parts[i] == "." || (parts[i].empty() && inner))
      continue;
    if (!first)
      normalised += '/';
    normalised += parts[i];
    first = false;
  }
  return normalised;
}

RequestDispatcher::RequestDispatcher(RequestContext context)
    : context_(context), creation_(context) {}

void RequestDispatcher::HandleConnection(TcpConnection connection) {
  RequestBuffer buffer;
  const int received = ReceiveRequest(connection, buffer, kReceiveTimeoutMs);
  const Request request = DecodeRequest(buffer, received);
  context_.tables.counters.CountRequest(KindOf(request.type));
  const Ipv4Endpoint client = connection.peer();
  if (context_.black_list.IsBlackListed(client.address)) {
    context_.Answer(connection, Reply::OneByte(kReplyGiveUp));
    connection.Close(context_.closer);
    return;
  }
  switch (request.type) {
    case kRequestProgress:
      Progress(connection, request, client,
               context_.registry.FindRegisteredSchedule(client.address));
      break;
    case kRequestMemberResend:
    case kRequestNew:
    case kRequestResend: {
      FileRequest file_request{connection, client, ClientSchedule(client.address), buffer, request};
      FileRequestReceived(file_request);
      // It may have taken a task slot or a schedule, or added a black-list entry or a
      // single-client record: the task manager supervises from now on.
      context_.task_manager.Wake();
      break;
    }
    default: {
      char text[128];
      std::snprintf(text, sizeof(text), "Client %-15s Unknown ID type: 0x%02x, request resend",
                    DottedQuad(client.address).c_str(), request.type);
      context_.logger.WritePeerLog(client.address, kDispatcherTag, kUnknownTypeLine, text, "ERROR");
      if (request.protocol != 0) {
        context_.Answer(connection, Reply::OneByte(kReplyUnknownType));
      }
      break;
    }
  }
  // The client sees the end of the stream now; the descriptor's release is left to the
  // closer's thread, so that it does not hold up the next request.
  connection.Close(context_.closer);
}

void RequestDispatcher::Progress(TcpConnection& connection, const Request& request,
                                 const Ipv4Endpoint& client, int32_t client_schedule) {
  int stage = request.stage - 1;
  if (stage < 0 || stage >= kProgressCounters)
    stage = 0;
  const int32_t file_index = FileIndexOf(request.path);
  if (client_schedule >= 0 && client_schedule < kScheduleCount) {
    Schedule& schedule = context_.tables.schedules[client_schedule];
    const uint64_t generation = schedule.Generation.load();
    // Counted only in rows the schedule has, and once per client: a report outside them, or
    // repeated, is still acknowledged.
    if (client_schedule < kUpdateScheduleCount && file_index >= 0) {
      FileInfo file;
      file.FileName = request.path.substr(request.path.find_last_of("/\\") + 1);
      file.FileIndex = file_index;
      context_.tables.client_states.Reported(client.address, client_schedule, generation, file,
                                             context_.clock.Counter());
    }
    if (schedule.AddProgress(generation, file_index, stage, client.address) &&
        client_schedule < kUpdateScheduleCount && schedule.SetKind.load() == kSetKindSingle) {
      EndSingleFileSetOnLastReport(context_, client, client_schedule, generation, request.path,
                                   file_index);
    }
  }
  context_.Answer(connection, Reply::OneByte(kReplyProgressAck));
}

void RequestDispatcher::FileRequestReceived(FileRequest& file_request) {
  file_request.raw_path = file_request.request.path;
  if (file_request.raw_path.empty()) {
    context_.logger.WritePeerLog(file_request.client.address, kDispatcherTag, kEmptyPathLine,
                                 "Request Path is empty, quit it.");
    return;
  }
  file_request.normalised_path = NormalisePath(file_request.raw_path);
  file_request.info = ParseRequestPath(file_request.normalised_path, context_.ImageRoot);
  file_request.set_kind =
      ClassifyImageFile(file_request.info.FileName, file_request.info.FolderPath);

  for (int attempt = 1;; ++attempt) {
    const RunningTask found = FindRunningTask(file_request);
    if (found.slot < 0 || attempt > kJoinAttempts) {
      creation_.CreateTask(file_request);
      return;
    }
    if (Join(file_request, found))
      return;
    // The task ended under the join; what the client counts as may have changed with it.
    file_request.client_schedule = ClientSchedule(file_request.client.address);
  }
}

int32_t RequestDispatcher::ClientSchedule(uint32_t ip) const {
  const int32_t schedule = context_.registry.FindRegisteredSchedule(ip);
  if (schedule < 0 || schedule >= kUpdateScheduleCount)
    return schedule;
  return context_.tables.schedules[schedule].IsOpen() ? schedule : -1;
}

RequestDispatcher::RunningTask RequestDispatcher::FindRunningTask(const FileRequest& file_request) {
  const int32_t client_schedule = file_request.client_schedule;
  for (int slot = 0; slot < kTaskCount; ++slot) {
    Task& task = context_.tables.tasks[slot];
    // A task that will send no more data (sealed, cooling down) serves no new client: the
    // request is served as if it were not there.
    if (!TaskLifecycle::Joinable(task.State.load(std::memory_order_acquire)))
      continue;
    uint64_t generation = 0;
    {
      MutexLock guard(task.lock);
      if (task.RequestPath != file_request.raw_path)
        continue;
      generation = task.Generation.load();
    }
    // A New request wants every block: a task created by Resend or MemberResend sends only
    // the blocks others miss, so a client asking afresh (a late boot) would get part of the
    // file and have to ask the rest alone.
    if (file_request.request.type == kRequestNew && task.RequestType.load() != kRequestNew)
      continue;
    const int32_t task_schedule = task.ScheduleIndex.load();
    // A task of an update schedule that has finished, is closing or has closed is nobody's
    // running task: its clients start over, and whatever of it still waits goes to Single.
    if (task_schedule >= 0 && task_schedule < kUpdateScheduleCount &&
        !context_.tables.schedules[task_schedule].IsOpenAllocation(
            task.ScheduleGeneration.load())) {
      continue;
    }
    bool shared = task_schedule == kOldSchedule;
    if (client_schedule >= 0) {
      // A registered client is served within its own schedule.
      shared = shared || task_schedule == client_schedule;
    } else {
      // A file of a known image set is shared by every unregistered client; any other file
      // only within Single.
      shared = shared || file_request.set_kind != kSetKindNone || task_schedule == kSingleSchedule;
    }
    if (shared)
      return {slot, generation};
  }
  return {};
}

bool RequestDispatcher::Join(FileRequest& file_request, const RunningTask& found) {
  const int slot = found.slot;
  Task& task = context_.tables.tasks[slot];
  const uint8_t type = file_request.request.type;
  bool member = false;
  std::string group_text;
  {
    MutexLock guard(task.lock);
    if (task.Generation.load() != found.generation || !TaskLifecycle::Joinable(task.State.load()))
      return false;
    member =
        std::any_of(task.ClientList.begin(), task.ClientList.end(), [&](const ClientNode& node) {
          return node.Address.address == file_request.client.address;
        });
    group_text = task.GroupAddressText;
  }
  if (member && (type == kRequestNew || type == kRequestResend)) {
    if (file_request.request.protocol != 0) {
      context_.Answer(file_request.connection, Reply::Group(kReplyMember, group_text));
    }
    RecordServed(context_, file_request, slot, found.generation);
    return true;
  }

  bool truncated = false;
  const uint8_t task_type = task.RequestType.load();
  // A task created by New takes no list, not even a MemberResend's: every block is sent anyway,
  // and the request only has to pass the schedule checks.
  if (task_type == kRequestNew) {
    const int32_t schedule = task.ScheduleIndex.load();
    if (schedule != kSingleSchedule && schedule != kOldSchedule) {
      if (file_request.client_schedule == -1) {
        // Refused only by a schedule that is closing: the task then goes to Single, and the
        // client is served there.
        context_.registry.RegisterClient(schedule, task.ScheduleGeneration.load(),
                                         file_request.client);
      } else if (file_request.client_schedule != schedule) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "Client %-15s has join Schedule %d but request in this Schedule %d ?",
                      DottedQuad(file_request.client.address).c_str(), file_request.client_schedule,
                      schedule);
        context_.logger.WriteLog(kDispatcherTag, kOtherScheduleLine, text, "Doubt");
        return true;
      }
    }
  } else if (task_type == kRequestResend || type == kRequestMemberResend) {
    truncated = Merge(file_request, found);
  }

  context_.tables.seam.Between(Seam::Step::kJoiningTask, slot);
  if (context_.registry.AddTaskClient(slot, found.generation, file_request.client) ==
      ClientRegistry::kTaskGone) {
    return false;
  }
  RecordServed(context_, file_request, slot, found.generation);
  if (truncated) {
    context_.tables.ReloadSemaphore[slot]->Release(1);
    context_.Answer(file_request.connection, Reply::Group(kReplyGroupPartial, group_text,
                                                          file_request.request.received_length));
  } else {
    context_.Answer(file_request.connection, Reply::Group(kReplyGroup, group_text));
  }
  return true;
}

bool RequestDispatcher::Merge(FileRequest& file_request, const RunningTask& found) {
  const int slot = found.slot;
  Task& task = context_.tables.tasks[slot];
  Semaphore& sending = *context_.tables.SendingSemaphore[slot];
  if (sending.Wait(kSendingPollMs)) {
    // The task is sending: nothing is merged into a transfer under way.
    while (sending.Wait(kSendingPollMs)) {
    }
    return false;
  }
  // The merge lock keeps the task thread from starting to send during the merge: it takes the
  // lock once admitted, before it sends.
  MutexLock merging(task.merge_lock);
  if (!TaskLifecycle::Mergeable(task.State.load()) || task.Generation.load() != found.generation)
    return false;
  Semaphore& merge = *context_.tables.MergeSemaphore[slot];
  merge.Release(kSemaphoreMaximum);
  const SegmentList list =
      DecodeSegmentList(file_request.buffer, file_request.request.received_length, context_.logger);
  MarkMissingBlocks(list, file_request.request.protocol, task.BlockMap);
  merge.Drain();
  task.NoteListEnd(file_request.client.address, FillsARequest(list, file_request.request.protocol));
  // The adaptive pace judges the task's round by what each client asking missed.
  Schedule* schedule = context_.tables.ScheduleOf(task);
  if (context_.settings.AdaptivePacing() && schedule != nullptr &&
      task.ScheduleIndex.load() < kUpdateScheduleCount) {
    int32_t file_index = 0;
    {
      MutexLock guard(task.lock);
      file_index = task.FileInfo.FileIndex;
    }
    schedule->RecordMissing(task.ScheduleGeneration.load(), file_index, file_request.client.address,
                            PaceLossOf(list, file_request.request.protocol, task.BlockMap.size()));
  }
  return list.truncated;
}

}  // namespace velmoran
