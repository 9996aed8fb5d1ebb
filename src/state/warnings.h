#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace velmoran {

// Problems the service has met that an administrator should see without reading the log: a
// setting replaced by its built-in value, an image set that breaks its chain, datagrams that
// could not be sent. Each warning is a kind ("settings", "multicast_interface", "send",
// "image_set", "status_address") and a subject (a setting's key, a set folder, a group), with its latest text,
// how often it was raised and when first and last. Raising the same kind and subject again
// replaces the text and counts; at most kMaxWarnings are kept, the first raised dropped first.
//
// Thread-safe.
class Warnings {
 public:
  static constexpr size_t kMaxWarnings = 64;

  struct Warning {
    std::string kind;
    std::string subject;
    std::string text;
    uint64_t count = 0;
    LocalTime first;
    LocalTime last;
  };

  explicit Warnings(const Clock& clock) : clock_(clock) {}
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  void Raise(std::string_view kind, std::string_view subject, std::string text);
  // Takes back the warning of that kind and subject, if any: the problem is gone.
  void Clear(std::string_view kind, std::string_view subject);
  // The warnings in the order they were first raised.
  std::vector<Warning> List() const;

 private:
  const Clock& clock_;
  mutable Mutex mutex_;
  std::vector<Warning> warnings_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
