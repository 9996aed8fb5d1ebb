#include "service/service.h"

#include <sys/resource.h>

#include <cstdio>

#include "config/read_xml_config.h"
#include "platform/descriptor_limit.h"
#include "platform/executable.h"
#include "platform/text.h"
#include "platform/thread_name.h"
#include "platform/wakeup_fd.h"
#include "platform/wire_protocol.h"
#include "service/fragmentation_check.h"
#include "service/intake_watcher.h"

namespace velmoran {

namespace {

// How often the accept loop looks at a stop request when no wake-up descriptor could be made.
constexpr int kAcceptPollMs = 100;
constexpr int64_t kAcceptErrorPauseMs = 100;
constexpr size_t kMaxPath = 259;

// The settings that took their built-in value because the file's could not be used, as warnings
// for the status service; an unloadable file is one warning, not one per setting.
void RaiseSettingWarnings(const std::vector<SettingSource>& sources, Warnings& warnings) {
  constexpr size_t kMaxShownChars = 64;
  for (const SettingSource& source : sources) {
    if (source.origin == SettingOrigin::kUnloadable) {
      warnings.Raise("settings", "file",
                     "The settings file could not be loaded; every setting takes its built-in "
                     "value");
      return;
    }
    if (source.origin == SettingOrigin::kUnusable) {
      warnings.Raise("settings", source.key,
                     source.key + " value \"" +
                         std::string(Utf8Prefix(source.text, kMaxShownChars)) +
                         "\" cannot be used; its built-in value is used");
    }
  }
}

}  // namespace

std::wstring getSelfVersion() {
  const std::array<int, 4> version = ExecutableVersion();
  wchar_t text[32];
  std::swprintf(text, 32, L"%d.%d.%d.%d", version[0], version[1], version[2], version[3]);
  return text;
}

Service::Service(Clock& clock, Logger& logger, std::string app_path, ServiceOptions options)
    : clock_(clock),
      logger_(logger),
      app_path_(std::move(app_path)),
      options_(options),
      tables_(clock),
      neighbours_(MakeNeighbourTable()),
      black_list_(logger),
      registry_(tables_, settings_, logger, black_list_, *neighbours_),
      system_udp_(options.udp != nullptr ? nullptr : MakeUdpSender()),
      udp_(options.udp != nullptr ? *options.udp : *system_udp_),
      echo_(tables_, logger, clock, udp_),
      sender_(tables_, settings_, logger, clock, udp_),
      report_(tables_, registry_, logger, clock, ImageRoot),
      task_manager_(
          tables_, settings_, logger, clock, registry_, black_list_, single_clients_,
          [this](int32_t schedule, CloseReason reason) { report_.ShowResult(schedule, reason); }),
      dispatcher_(RequestContext{tables_, settings_, logger, clock, registry_, black_list_,
                                 single_clients_, echo_, task_manager_, closer_, ImageRoot}),
      status_report_(tables_, registry_, black_list_, settings_, clock, logger, report_, ImageRoot,
                     start_),
      status_server_(status_report_, tables_.warnings, logger, clock),
      control_server_(ControlContext{tables_, registry_, black_list_, task_manager_, report_,
                                     logger, clock, ImageRoot}) {}

Service::~Service() {
  Stop();
}

void Service::Start() {
  start_ = {WideToUtf8(getSelfVersion()), clock_.LocalNow(), clock_.Counter()};
  main_thread_ = std::jthread([this](std::stop_token stop) { MainThread(stop); });
  banner_logged_.wait();
}

void Service::Stop() {
  if (!main_thread_.joinable())
    return;
  main_thread_.request_stop();
  main_thread_.join();
  status_server_.Stop();
  control_server_.Stop();
  if (socket_handle_.joinable()) {
    socket_handle_.request_stop();
    socket_handle_.join();
  }
  closer_.Stop();
  task_manager_.Stop();
  for (const std::unique_ptr<TaskThread>& task_thread : task_threads_)
    task_thread->Stop();
  echo_.Stop();
}

void Service::SocketHandle(std::stop_token stop) {
  NameCurrentThread("SocketHandle");
  while (std::optional<TcpConnection> connection = intake_queue_.Take(stop)) {
    dispatcher_.HandleConnection(std::move(*connection));
  }
}

void Service::MainThread(std::stop_token stop) {
  NameCurrentThread("MainThread");
  const std::wstring version = getSelfVersion();
  logger_.WriteLog("MainThread", 633, "EMPTYLINE");
  logger_.WriteLogWide("MainThread", 634, version, L".Version");
  char build[1024];
  std::snprintf(build, sizeof(build), "%s - %s", __DATE__, __TIME__);
  logger_.WriteLog("MainThread", 638, build, ".Build");
  banner_logged_.count_down();
  const DescriptorLimit descriptor_limit = RaiseDescriptorLimit();

  InitialEnvironment(stop);
  // After the start-up lines, which belong together: the banner, the settings, the interface.
  LogDescriptorLimit(descriptor_limit);
  if (std::optional<Ipv4Endpoint> status_address = settings_.StatusAddress) {
    if (options_.status_port)
      status_address->port = *options_.status_port;
    status_server_.Start(*status_address);
  }
  if (options_.control_socket)
    control_server_.Start(*options_.control_socket, ThisProcessIdentity());

  // The port may be taken (an earlier instance still running): keep trying, so that the
  // service accepts as soon as it is free.
  std::optional<TcpListener> listener;
  while (!stop.stop_requested()) {
    Result<TcpListener> opened = TcpListener::Listen(options_.listen_port, kListenBacklog);
    if (opened.ok()) {
      listener.emplace(std::move(opened.value()));
      break;
    }
    char text[128];
    std::snprintf(text, sizeof(text), "Listen on TCP port %u failed; retrying in %lld seconds",
                  unsigned{options_.listen_port}, static_cast<long long>(kListenRetryMs / 1000));
    logger_.WriteLogLastError("MainThread", 655, text, opened.error());
    clock_.Sleep(kListenRetryMs, stop);
  }
  if (!listener || !clock_.Sleep(kReadyDelayMs, stop))
    return;
  listening_port_.store(listener->port());
  logger_.WriteLog("MainThread", 667, "==> Ready to accept client. <==");
  AcceptLoop(*listener, stop);
}

void Service::LogDescriptorLimit(const DescriptorLimit& limit) {
  const auto figure = [](uint64_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
  };
  char text[256];
  if (limit.error != 0) {
    std::snprintf(text, sizeof(text),
                  "Descriptor limit %s could not be raised to the hard limit %s; connections "
                  "beyond it are refused",
                  figure(limit.soft).c_str(), figure(limit.hard).c_str());
    logger_.WriteLogLastError("MainThread", 640, text, limit.error);
  } else if (limit.soft != limit.soft_before) {
    std::snprintf(text, sizeof(text), "Descriptor limit raised from %s to %s (hard limit %s)",
                  figure(limit.soft_before).c_str(), figure(limit.soft).c_str(),
                  figure(limit.hard).c_str());
    logger_.WriteLog("MainThread", 640, text);
  } else {
    std::snprintf(text, sizeof(text), "Descriptor limit %s (hard limit %s)",
                  figure(limit.soft).c_str(), figure(limit.hard).c_str());
    logger_.WriteLog("MainThread", 640, text);
  }
}

void Service::AcceptLoop(TcpListener& listener, std::stop_token stop) {
  // Holds each connection until it is readable, so that one silent client cannot stall the
  // dispatcher; it ends, closing what still waits, when the accept loop does.
  IntakeWatcher watcher(clock_, logger_, intake_queue_);
  // The loop blocks until a connection comes; a stop request wakes it.
  WakeupFd stop_wakeup;
  const std::stop_callback wake_on_stop(stop, [&stop_wakeup] { stop_wakeup.Signal(); });
  const int wait_ms = stop_wakeup.valid() ? -1 : kAcceptPollMs;
  // One line for each run of failures, however long: a run ends with the next connection.
  bool failing = false;
  while (!stop.stop_requested()) {
    Result<TcpConnection> accepted = listener.Accept(wait_ms, &stop_wakeup);
    if (accepted.ok()) {
      failing = false;
      watcher.Add(std::move(accepted.value()));
      continue;
    }
    const int error = accepted.error();
    if (error == ETIMEDOUT || error == ECANCELED)
      continue;
    if (!failing) {
      logger_.WriteLogLastError("MainThread", 675, "Accept a client connection failed.", error);
      failing = true;
    }
    // Out of descriptors, the listener closed the waiting connection with its reserve
    // descriptor: the next one may be taken at once, and nothing is left ready to spin on.
    // Without the reserve, or after any other failure, the connection still waits: pause.
    const bool refused = (error == EMFILE || error == ENFILE) && listener.HoldsReserve();
    if (!refused)
      clock_.Sleep(kAcceptErrorPauseMs, stop);
  }
}

void Service::ChooseMulticastInterface() {
  const std::string& wanted = settings_.MulticastInterface;
  char text[384];
  if (wanted.empty()) {
    // Without the setting the routing chooses; with no route to the groups nothing can leave,
    // which every transfer would otherwise find out datagram by datagram.
    if (options_.udp != nullptr)
      return;
    const Result<NetworkInterface> routed =
        RoutedInterface(ParseDottedQuad(kCurrentGroupText).value_or(0));
    if (routed.ok())
      return;
    std::snprintf(text, sizeof(text),
                  "No route leads to the multicast group %s (%s): no transfer can reach a "
                  "client; name the server's interface in Multicast_Interface or add a "
                  "224.0.0.0/4 route",
                  kCurrentGroupText, ErrorText(routed.error()).c_str());
    logger_.WriteLog("InitialEnvironment", 616, text, "ERROR");
    tables_.warnings.Raise("multicast_interface", "route", text);
    return;
  }
  if (const std::optional<NetworkInterface> found = FindNetworkInterface(wanted)) {
    udp_.Choose(*found);
    std::snprintf(text, sizeof(text), "Multicast datagrams leave through %s (%s)",
                  found->name.c_str(), DottedQuad(found->address).c_str());
    logger_.WriteLog("InitialEnvironment", 612, text);
  } else {
    std::snprintf(text, sizeof(text),
                  "Multicast interface \"%.64s\" matches no interface of this machine; the "
                  "system's routing chooses",
                  wanted.c_str());
    logger_.WriteLog("InitialEnvironment", 614, text, "ERROR");
    tables_.warnings.Raise("multicast_interface", wanted, text);
  }
}

void Service::WarnOfFragmentation() {
  // The routed interface is looked up only on the service's own network, as the choice above.
  const std::optional<std::string> warning =
      MulticastFragmentationWarning(settings_, options_.udp == nullptr);
  if (!warning)
    return;
  logger_.WriteLog("InitialEnvironment", 618, *warning, "Warning");
  tables_.warnings.Raise("data_block", "mtu", *warning);
}

void Service::InitialEnvironment(std::stop_token stop) {
  ImageRoot = app_path_.substr(0, kMaxPath);
  std::vector<SettingSource> sources;
  settings_ = readXMLConfig(app_path_, logger_, &sources);
  RaiseSettingWarnings(sources, tables_.warnings);
  ChooseMulticastInterface();
  WarnOfFragmentation();
  // The task manager takes its limit of tasks sending at once, ParallelTransfer, from here.
  // The listen address (any local interface, port 10081) is built by the listener.
  tables_.CreateSemaphores();
  // Every user of the counter divides by the clock's frequency / 1000 itself.
  task_manager_.Start();
  socket_handle_ = std::jthread([this](std::stop_token token) { SocketHandle(token); });
  for (int slot = 0; slot < kScheduleCount; ++slot)
    tables_.ResetSchedule(slot);
  for (int slot = 0; slot < kTaskCount; ++slot) {
    tables_.lifecycle.ResetTask(slot);
    tables_.CreateTaskEvents(slot);
    task_threads_.push_back(std::make_unique<TaskThread>(slot, tables_, settings_, logger_, clock_,
                                                         registry_, sender_));
    task_threads_.back()->Start();
  }
  tables_.ClearEchoSlots();
  registry_.Clear();
  black_list_.Clear();
  single_clients_.Clear();
  if (!clock_.Sleep(10, stop))
    return;
  logger_.WriteLog("InitialEnvironment", 620, "",
                   "************--              Initialization done                       "
                   "--***************");
}

}  // namespace velmoran
