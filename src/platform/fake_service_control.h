#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/service_control.h"

namespace velmoran {

// Records every request and status report; answers each request with the result the test set.
// RunDispatcher runs the service entry, then delivers the queued controls in order until a
// stopped status has been reported or the queue is empty.
//
// The test sets the results, the controls and fail_reports before the service code runs; the
// requests, reports and the lists of them may then come from any thread.
class FakeServiceControl final : public ServiceControl {
 public:
  struct Call {
    std::string operation;  // "install", "remove", "start" or "stop"
    std::string name;

    bool operator==(const Call&) const = default;
  };

  ServiceControlResult install_result;
  ServiceControlResult remove_result;
  ServiceControlResult start_result;
  ServiceControlResult stop_result;
  std::deque<uint32_t> controls;  // delivered by RunDispatcher
  bool fail_reports = false;

  ServiceControlResult Install(const ServiceDefinition& service) override;
  ServiceControlResult Remove(const std::string& name) override;
  ServiceControlResult Start(const std::string& name) override;
  ServiceControlResult Stop(const std::string& name) override;
  void RunDispatcher(const std::function<void()>& service_main,
                     const std::function<void(uint32_t)>& handler) override;
  bool ReportStatus(const ServiceStatus& status) override;

  std::vector<Call> calls() const;
  std::vector<ServiceDefinition> installed() const;
  std::vector<ServiceStatus> reports() const;

 private:
  mutable Mutex mutex_;
  std::vector<Call> calls_ GUARDED_BY(mutex_);
  std::vector<ServiceDefinition> installed_ GUARDED_BY(mutex_);
  std::vector<ServiceStatus> reports_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
