#include "platform/fake_service_control.h"

#include <algorithm>

namespace velmoran {

ServiceControlResult FakeServiceControl::Install(const ServiceDefinition& service) {
  MutexLock lock(mutex_);
  calls_.push_back({"install", service.name});
  installed_.push_back(service);
  return install_result;
}

ServiceControlResult FakeServiceControl::Remove(const std::string& name) {
  MutexLock lock(mutex_);
  calls_.push_back({"remove", name});
  return remove_result;
}

ServiceControlResult FakeServiceControl::Start(const std::string& name) {
  MutexLock lock(mutex_);
  calls_.push_back({"start", name});
  return start_result;
}

ServiceControlResult FakeServiceControl::Stop(const std::string& name) {
  MutexLock lock(mutex_);
  calls_.push_back({"stop", name});
  return stop_result;
}

void FakeServiceControl::RunDispatcher(const std::function<void()>& service_main,
                                       const std::function<void(uint32_t)>& handler) {
  service_main();
  const auto stopped = [this] {
    MutexLock lock(mutex_);
    return std::any_of(reports_.begin(), reports_.end(), [](const ServiceStatus& status) {
      return status.current_state == kServiceStopped;
    });
  };
  while (!controls.empty() && !stopped()) {
    const uint32_t control = controls.front();
    controls.pop_front();
    handler(control);
  }
}

bool FakeServiceControl::ReportStatus(const ServiceStatus& status) {
  MutexLock lock(mutex_);
  reports_.push_back(status);
  return !fail_reports;
}

std::vector<FakeServiceControl::Call> FakeServiceControl::calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

std::vector<ServiceDefinition> FakeServiceControl::installed() const {
  MutexLock lock(mutex_);
  return installed_;
}

std::vector<ServiceStatus> FakeServiceControl::reports() const {
  MutexLock lock(mutex_);
  return reports_;
}

}  // namespace velmoran
