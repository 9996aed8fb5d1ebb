#include "platform/recording_udp_sender.h"

#include <algorithm>

namespace velmoran {

class RecordingUdpSender::Socket final : public UdpSocket {
 public:
  Socket(RecordingUdpSender& owner, int index) : owner_(owner), index_(index) {}
  ~Socket() override {
    MutexLock lock(owner_.mutex_);
    --owner_.open_sockets_;
  }

  Status SetMulticastTtl(uint8_t ttl) override {
    MutexLock lock(owner_.mutex_);
    if (owner_.ttl_error != 0)
      return Status::Error(owner_.ttl_error);
    owner_.sockets_[static_cast<size_t>(index_)].ttl = ttl;
    return Status::Ok();
  }

  Status SetMulticastLoop(bool on) override {
    MutexLock lock(owner_.mutex_);
    if (owner_.loop_error != 0)
      return Status::Error(owner_.loop_error);
    owner_.sockets_[static_cast<size_t>(index_)].loop = on ? 1 : 0;
    return Status::Ok();
  }

  Status SetMulticastInterface(int index, uint32_t address) override {
    MutexLock lock(owner_.mutex_);
    owner_.sockets_[static_cast<size_t>(index_)].interface_index = index;
    owner_.sockets_[static_cast<size_t>(index_)].interface_address = address;
    return Status::Ok();
  }

  Status Bind(uint32_t address) override {
    MutexLock lock(owner_.mutex_);
    owner_.sockets_[static_cast<size_t>(index_)].bound = address;
    return Status::Ok();
  }

  Result<size_t> SendTo(const Ipv4Endpoint& destination,
                        std::span<const uint8_t> datagram) override {
    MutexLock lock(owner_.mutex_);
    const Outcome outcome = NextOutcome(datagram.size());
    Record(destination, datagram, outcome.error);
    if (outcome.error != 0)
      return Status::Error(outcome.error);
    return outcome.taken;
  }

  BatchSent SendBatch(const Ipv4Endpoint& destination, std::span<const uint8_t> bytes,
                      size_t datagram_size) override {
    RelockableMutexLock lock(owner_.mutex_);
    if (!owner_.segmented_batches) {
      lock.Unlock();
      return UdpSocket::SendBatch(destination, bytes, datagram_size);
    }
    // One send: the first datagram that would fail fails them all.
    std::vector<std::span<const uint8_t>> datagrams;
    for (size_t offset = 0; offset < bytes.size(); offset += datagram_size)
      datagrams.push_back(bytes.subspan(offset, std::min(datagram_size, bytes.size() - offset)));
    BatchSent sent{datagrams.size(), 0, 0};
    for (const std::span<const uint8_t> datagram : datagrams) {
      const Outcome outcome = NextOutcome(datagram.size());
      if (sent.failed == 0 && (outcome.error != 0 || outcome.taken != datagram.size()))
        sent = {0, outcome.error, datagrams.size()};
    }
    for (const std::span<const uint8_t> datagram : datagrams)
      Record(destination, datagram, sent.error);
    return sent;
  }

 private:
  struct Outcome {
    size_t taken = 0;
    int error = 0;
  };

  // Numbers the next datagram offered and says what becomes of it.
  Outcome NextOutcome(size_t size) REQUIRES(owner_.mutex_) {
    const int number = ++owner_.sends_;
    if (owner_.send_error != 0 && number >= owner_.fail_first && number <= owner_.fail_last)
      return {0, owner_.send_error};
    const bool short_send = std::find(owner_.short_sends.begin(), owner_.short_sends.end(),
                                      number) != owner_.short_sends.end();
    return {short_send ? size / 2 : size, 0};
  }

  void Record(const Ipv4Endpoint& destination, std::span<const uint8_t> datagram, int error)
      REQUIRES(owner_.mutex_) {
    owner_.datagrams_.push_back({index_, destination,
                                 std::vector<uint8_t>(datagram.begin(), datagram.end()),
                                 owner_.clock_.Counter(), error});
  }

  RecordingUdpSender& owner_;
  const int index_;
};

Result<std::unique_ptr<UdpSocket>> RecordingUdpSender::Open() {
  MutexLock lock(mutex_);
  if (open_error != 0)
    return Status::Error(open_error);
  sockets_.push_back({});
  ++open_sockets_;
  return std::unique_ptr<UdpSocket>(
      std::make_unique<Socket>(*this, static_cast<int>(sockets_.size()) - 1));
}

std::vector<RecordingUdpSender::Datagram> RecordingUdpSender::datagrams() const {
  MutexLock lock(mutex_);
  return datagrams_;
}

std::vector<RecordingUdpSender::SocketSetup> RecordingUdpSender::sockets() const {
  MutexLock lock(mutex_);
  return sockets_;
}

int RecordingUdpSender::open_sockets() const {
  MutexLock lock(mutex_);
  return open_sockets_;
}

}  // namespace velmoran
