/*
 * Turns blocked signals into handler calls on an ordinary thread, outside signal context. The
 * constructor opens a signalfd for the set, then starts Run, which polls it together with a stop
 * descriptor; the destructor signals that one and joins.
 */
#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/thread_name.h"

namespace velmoran {

namespace {

sigset_t SignalSet(std::span<const int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : signals)
    sigaddset(&set, signal_number);
  return set;
}

}  // namespace

void BlockSignals(std::span<const int> signals) {
  const sigset_t set = SignalSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::span<const int> signals, Handler handler)
    : handler_(std::move(handler)) {
  const sigset_t set = SignalSet(signals);
  // Blocked here as well, so that a watcher made on a thread that forgot still takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  // Started last, as Run uses both descriptors; without the wake-up nothing could end its
  // unlimited poll.
  if (signal_fd_.valid() && stop_wakeup_.valid())
    thread_ = std::jthread([this] { Run(); });
}

SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    stop_wakeup_.Signal();
    thread_.join();
  }
}

void SignalWatcher::Run() {
  NameCurrentThread("SignalWatcher");
  std::array<pollfd, 2> entries{{{signal_fd_.fd(), POLLIN, 0}, {stop_wakeup_.fd(), POLLIN, 0}}};
  for (;;) {
    if (poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // Checked before the signals, so when both are ready the stop wins and the handler is not
    // called again.
    if (entries[1].revents != 0)
      return;
    signalfd_siginfo info{};
    // Non-blocking: with no signal left pending, read fails with EAGAIN and control returns to
    // poll.
    while (read(signal_fd_.fd(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
      handler_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace velmoran
