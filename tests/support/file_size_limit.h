#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace velmoran::testing {

// Lets this process's files grow to `max_bytes` only, for its lifetime: a write that would go
// past takes what fits and the next fails with EFBIG, as on a full disk. The signal such a write
// raises is ignored meanwhile. Raise() gives the room back early, as when space returns.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t max_bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    previous_signal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = max_bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    Raise();
    signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  void Raise() { setrlimit(RLIMIT_FSIZE, &previous_); }

 private:
  rlimit previous_{};
  sighandler_t previous_signal_ = SIG_DFL;
};

}  // namespace velmoran::testing
