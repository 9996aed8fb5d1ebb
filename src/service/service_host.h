#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "log/log_sink.h"
#include "log/log_writer.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/service_control.h"
#include "service/service.h"

namespace velmoran {

// The service side of the service manager: ServiceMain reports the service running, reads the
// installation folder and, when there is one, switches logging on and starts the service;
// ServiceCtrlHandler answers the manager's controls. A stop or shutdown stops every worker and
// writes the queued log lines before the stopped report, so that nothing logged is lost.
// With an echo sink every log line is shown there as well, and a service that idles for want
// of APP_PATH says so there.
//
// ServiceMain and ServiceCtrlHandler are called by the service manager's dispatcher.
class ServiceHost {
 public:
  using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

  static constexpr uint32_t kServiceType = 0x30;
  static constexpr uint32_t kControlsAccepted = 0x85;
  static constexpr uint32_t kPendingWaitHintMs = 3000;
  static constexpr size_t kMaxAppPath = 259;

  // `echo`, when given, must outlive the host.
  ServiceHost(ServiceControl& control, Clock& clock, std::string service_name,
              EnvironmentLookup environment, ServiceOptions options = {}, LogSink* echo = nullptr);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  void ServiceMain();
  uint32_t ServiceCtrlHandler(uint32_t control);
  // Logs that `signal_number` (SIGHUP, SIGUSR1, SIGUSR2 or SIGALRM) came and changed nothing:
  // in the log once logging is on, otherwise on the echo. Called by the signal watcher's thread
  // after ServiceMain has returned and before a stop.
  void SignalIgnored(int signal_number);

  const std::string& AppPath() const { return app_path_; }
  // The running service; null when APP_PATH gave no installation folder.
  Service* service() { return service_.get(); }

 private:
  bool Report(uint32_t state, uint32_t controls, uint32_t wait_hint, bool pending);
  void StopWorkers();

  ServiceControl& control_;
  Clock& clock_;
  const std::string service_name_;
  const EnvironmentLookup environment_;
  const ServiceOptions options_;
  LogSink* const echo_;

  Mutex status_mutex_;
  ServiceStatus status_ GUARDED_BY(status_mutex_);  // the record every report sends
  uint32_t StatusCheckPoint GUARDED_BY(status_mutex_) = 1;

  std::string app_path_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<LogWriter> log_writer_;
  std::unique_ptr<Service> service_;
};

}  // namespace velmoran
