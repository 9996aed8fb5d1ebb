/*
 * Keeps a small list of current problems behind one mutex: raising a known kind and subject
 * refreshes its entry in place, and a new pair is appended.
 */
#include "state/warnings.h"

#include <algorithm>

namespace velmoran {

void Warnings::Raise(std::string_view kind, std::string_view subject, std::string text) {
  const LocalTime now = clock_.LocalNow();
  MutexLock lock(mutex_);
  const auto found = std::find_if(warnings_.begin(), warnings_.end(), [&](const Warning& w) {
    return w.kind == kind && w.subject == subject;
  });
  if (found != warnings_.end()) {
    found->text = std::move(text);
    ++found->count;
    found->last = now;
    return;
  }
  // New entries go to the end and refreshed ones keep their place, so a 65th warning drops the
  // front one, even if that was refreshed a moment ago.
  if (warnings_.size() >= kMaxWarnings)
    warnings_.erase(warnings_.begin());
  warnings_.push_back({std::string(kind), std::string(subject), std::move(text), 1, now, now});
}

void Warnings::Clear(std::string_view kind, std::string_view subject) {
  MutexLock lock(mutex_);
  std::erase_if(warnings_,
                [&](const Warning& w) { return w.kind == kind && w.subject == subject; });
}

std::vector<Warnings::Warning> Warnings::List() const {
  MutexLock lock(mutex_);
  return warnings_;
}

}  // namespace velmoran
