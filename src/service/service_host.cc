/*
 * Carries the service through its life under a service control: it reports each state, builds the
 * logger, log writer and `Service` from APP_PATH, and takes them down again on a stop or shutdown
 * code. `ServiceMain` returns once the workers are started, which then run on their own threads
 * until `ServiceCtrlHandler` or the destructor stops them. With no usable APP_PATH nothing is
 * built, yet the state is still reported as running.
 */
#include "service/service_host.h"

#include <signal.h>

namespace velmoran {

ServiceHost::ServiceHost(ServiceControl& control, Clock& clock, std::string service_name,
                         EnvironmentLookup environment, ServiceOptions options, LogSink* echo)
    : control_(control),
      clock_(clock),
      service_name_(std::move(service_name)),
      environment_(std::move(environment)),
      options_(options),
      echo_(echo) {}

ServiceHost::~ServiceHost() {
  StopWorkers();
}

// The lock is held across `ReportStatus` too, so reports from different threads go out whole and
// in check point order. A report that is not pending sends 0 but leaves the counter alone:
// pending, running, pending sends n, 0, n + 1.
bool ServiceHost::Report(uint32_t state, uint32_t controls, uint32_t wait_hint, bool pending) {
  MutexLock lock(status_mutex_);
  status_.service_type = kServiceType;
  status_.current_state = state;
  status_.controls_accepted = controls;
  status_.win32_exit_code = 0;
  status_.wait_hint = wait_hint;
  status_.check_point = pending ? StatusCheckPoint++ : 0;
  return control_.ReportStatus(status_);
}

void ServiceHost::ServiceMain() {
  Report(kServiceStartPending, 0, kPendingWaitHintMs, true);
  if (!Report(kServiceRunning, kControlsAccepted, 0, false))
    return;

  // A missing APP_PATH, or one too long for a path, leaves the service idle: no log, no
  // settings, no listener. Only the echo can say so, as logging is off.
  const std::optional<std::string> app_path = environment_("APP_PATH");
  // An empty value passes this test but leaves `app_path_` empty, so it idles like an unset one.
  if (app_path && app_path->size() <= kMaxAppPath)
    app_path_ = *app_path;
  if (app_path_.empty() && echo_ != nullptr) {
    echo_->WriteLine(
        app_path && !app_path->empty()
            ? "The service idles: APP_PATH is longer than " + std::to_string(kMaxAppPath) +
                  " characters, so there is no log, no settings and no listener."
            : "The service idles: APP_PATH is not set, so there is no log, no settings and no "
              "listener.",
        LogPriority::kError);
  }
  if (!app_path_.empty()) {
    logger_ = std::make_unique<Logger>(clock_, app_path_ + "\\logs\\Velmoran.log",
                                       app_path_ + "\\logs\\Velmoran.results.jsonl", echo_);
    // Built in order of use: the writer and the service both refer to the logger.
    log_writer_ = std::make_unique<LogWriter>(clock_, *logger_);
    // A copy, so that the socket chosen below stays out of `options_`. A socket given as an empty
    // string counts as set and is kept.
    ServiceOptions options = options_;
    // Under systemd the unit's runtime folder, else below the installation folder.
    if (!options.control_socket)
      options.control_socket = ControlSocketPath(environment_("RUNTIME_DIRECTORY"), app_path_);
    service_ = std::make_unique<Service>(clock_, *logger_, app_path_, options);
    // Returns once the banner is queued, so the next line follows it while MainThread may still be
    // starting up.
    service_->Start();
    logger_->WriteLog("ServiceMain", 168, "Service initialization completed.");
  }
}

uint32_t ServiceHost::ServiceCtrlHandler(uint32_t control) {
  switch (control) {
    case kControlShutdown:
      Report(kServiceStopPending, kControlsAccepted, kPendingWaitHintMs, true);
      [[fallthrough]];
    case kControlStop:
      // Blocks until the workers have ended, so stopped is reported only after that.
      StopWorkers();
      Report(kServiceStopped, kControlsAccepted, 0, false);
      break;
    default:
      break;
  }
  return 0;
}

void ServiceHost::SignalIgnored(int signal_number) {
  std::string text;
  switch (signal_number) {
    case SIGHUP:
      text = "Signal SIGHUP received and ignored: the settings are read at start only";
      break;
    case SIGUSR1:
      text = "Signal SIGUSR1 received and ignored";
      break;
    case SIGUSR2:
      text = "Signal SIGUSR2 received and ignored";
      break;
    case SIGALRM:
      text = "Signal SIGALRM received and ignored";
      break;
    default:
      text = "Signal " + std::to_string(signal_number) + " received and ignored";
      break;
  }
  // Either the logger or the echo, not both: the logger was given the echo as well.
  if (logger_)
    logger_->WriteLog("ServiceCtrlHandler", 215, text, nullptr, LogPriority::kWarning);
  else if (echo_ != nullptr)
    echo_->WriteLine(text, LogPriority::kWarning);
}

// The service stops first, as its threads log until they end. Both pointers are null when idle.
// They stay set after a stop, so the destructor calls `Service::Stop` again, which returns at once
// when MainThread is already joined.
void ServiceHost::StopWorkers() {
  if (service_)
    service_->Stop();
  if (log_writer_)
    log_writer_->Stop();
}

}  // namespace velmoran
