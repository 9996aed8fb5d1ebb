#include "status/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/read_xml_config.h"
#include "platform/thread_name.h"
#include "status/status_page.h"
#include "transfer/result_record.h"

namespace velmoran {

namespace {

constexpr char kTag[] = "StatusServer";
constexpr int kWakeConnectMs = 100;
// The page's script and style are inline; it fetches only from its own origin.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// A fixed set of worker threads behind a bounded queue. The listening thread waits while the
// queue is full, so that further connections stay in the kernel's listen backlog instead of
// holding descriptors here. The listening thread also calls `stop_listening` once `stopping`
// is set, when it is idle or hands over a connection: the listening socket is closed by the
// thread that uses it.
class BoundedQueue final : public httplib::TaskQueue {
 public:
  BoundedQueue(int workers, size_t capacity, const std::atomic<bool>& stopping,
               std::function<void()> stop_listening)
      : capacity_(capacity), stopping_(stopping), stop_listening_(std::move(stop_listening)) {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this] { Work(); });
  }
  ~BoundedQueue() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    {
      std::unique_lock lock(mutex_);
      while (jobs_.size() >= capacity_ && !stopping_.load())
        space_.wait_for(lock, std::chrono::milliseconds(100));
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    on_idle();
  }

  void on_idle() override {
    if (stopping_.load())
      stop_listening_();
  }

  // Runs what is queued, then ends the workers.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
  }

 private:
  void Work() {
    NameCurrentThread("StatusWorker");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return shut_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.notify_one();
      job();
    }
  }

  const size_t capacity_;
  const std::atomic<bool>& stopping_;
  const std::function<void()> stop_listening_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;
  bool shut_ = false;
  std::vector<std::thread> threads_;
};

// Wakes the listening thread out of its wait for a connection with one of its own, so that it
// sees the stop at once. A connection that cannot be made in a moment is left: the idle
// listening thread also looks at the stop every kStopPollMs.
void WakeListener(const Ipv4Endpoint& address, uint16_t port) {
  const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid())
    return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address.address != INADDR_ANY ? address.address : INADDR_LOOPBACK);
  if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 &&
      errno == EINPROGRESS) {
    pollfd connecting{socket.fd(), POLLOUT, 0};
    poll(&connecting, 1, kWakeConnectMs);
  }
}

void PlainText(httplib::Response& response, int status, const char* text) {
  response.status = status;
  response.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

StatusServer::StatusServer(const StatusReport& report, Logger& logger, Clock& clock)
    : report_(report),
      logger_(logger),
      clock_(clock),
      server_(std::make_unique<httplib::Server>()) {
  httplib::Server& server = *server_;
  server.new_task_queue = [this] {
    return new BoundedQueue(kWorkers, kQueuedConnections, stopping_, [this] { server_->stop(); });
  };
  server.set_idle_interval(kStopPollMs / 1000, (kStopPollMs % 1000) * 1000);
  server.set_read_timeout(kTimeoutSeconds);
  server.set_write_timeout(kTimeoutSeconds);
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_default_headers(
      {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});

  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.path != "/" && request.path != "/api/status" && request.path != "/metrics") {
      PlainText(response, 404, "Not Found\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "GET") {
      response.set_header("Allow", "GET");
      PlainText(response, 405, "Method Not Allowed\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Security-Policy", kPagePolicy);
    response.set_content(std::string(StatusPage()), "text/html; charset=utf-8");
  });
  server.Get("/api/status", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(JsonLine(report_.Snapshot()), "application/json");
  });
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(MetricsText(report_.Snapshot()),
                         "text/plain; version=0.0.4; charset=utf-8");
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        PlainText(response, 500, "Internal Server Error\n");
      });
}

StatusServer::~StatusServer() {
  Stop();
}

void StatusServer::Start(const Ipv4Endpoint& address) {
  address_ = address;
  stopping_.store(false);
  thread_ = std::jthread([this, address](std::stop_token stop) { Run(address, stop); });
}

void StatusServer::Stop() {
  if (!thread_.joinable())
    return;
  stopping_.store(true);
  thread_.request_stop();
  if (const uint16_t port = port_.load(); port != 0)
    WakeListener(address_, port);
  thread_.join();
}

void StatusServer::Run(const Ipv4Endpoint& address, std::stop_token stop) {
  NameCurrentThread(kTag);
  const std::string host = DottedQuad(address.address);
  bool failure_logged = false;
  while (!stop.stop_requested()) {
    errno = 0;
    const int port = address.port == 0
                         ? server_->bind_to_any_port(host)
                         : (server_->bind_to_port(host, address.port) ? address.port : -1);
    if (port > 0) {
      port_.store(static_cast<uint16_t>(port));
      // Also after a stop request: the listening thread itself closes what it bound.
      server_->listen_after_bind();
      port_.store(0);
      // Ended by a stop, or by a failure of the listening socket: then listen afresh later.
      clock_.Sleep(kRetryMs, stop);
      continue;
    }
    if (!failure_logged) {
      char text[160];
      std::snprintf(text, sizeof(text),
                    "Status service cannot listen on %s; trying again every %lld seconds",
                    StatusAddressText(address).c_str(), static_cast<long long>(kRetryMs / 1000));
      logger_.WriteLogLastError(kTag, 40, text);
      failure_logged = true;
    }
    clock_.Sleep(kRetryMs, stop);
  }
}

}  // namespace velmoran

#if defined(__SANITIZE_THREAD__)
// The HTTP library is a prebuilt shared library without the thread sanitizer's instrumentation:
// the sanitizer cannot see the synchronisation inside it and reports the memory its threads
// share through it. Calls it makes are left unchecked; the service's own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so.0.11\n";
}
#endif
