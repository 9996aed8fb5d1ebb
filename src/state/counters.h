#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmoran {

// Requests as the dispatcher tells them apart; the names are the metrics' labels.
enum class RequestKind : size_t { kProgress, kMemberResend, kNew, kResend, kOther, kCount };
inline constexpr std::array<std::string_view, static_cast<size_t>(RequestKind::kCount)>
    kRequestKindNames = {"progress", "member_resend", "new", "resend", "other"};

// Multicast datagrams by what they carry.
enum class DatagramKind : size_t { kData, kEnd, kNotFound, kNotifier, kCount };
inline constexpr std::array<std::string_view, static_cast<size_t>(DatagramKind::kCount)>
    kDatagramKindNames = {"data", "end", "not_found", "notifier"};

// Running totals of the service's work since it started, for the status service. Every field
// only grows; each is added to where the work is done, without a lock, and read by the status
// service at any time.
struct Counters {
  std::array<std::atomic<uint64_t>, static_cast<size_t>(RequestKind::kCount)> requests{};
  std::array<std::atomic<uint64_t>, 256> replies{};  // by the reply's first byte, its code
  std::array<std::atomic<uint64_t>, static_cast<size_t>(DatagramKind::kCount)> datagrams{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(DatagramKind::kCount)> datagram_bytes{};
  // Blocks sent by Resend tasks, once per block whatever the passes.
  std::atomic<uint64_t> resend_blocks{0};
  // Datagrams that could not be sent after every attempt; not counted in `datagrams`.
  std::atomic<uint64_t> datagram_send_errors{0};
  std::atomic<uint64_t> transfers{0};
  // Transfers ended because their file was changed in place after it was opened.
  std::atomic<uint64_t> files_changed{0};
  std::atomic<double> transfer_seconds{0};
  // Clients given up in a schedule, each time one is; unlike the schedules' own counts, which
  // end with their schedule, this one stays.
  std::atomic<uint64_t> clients_given_up{0};

  void CountRequest(RequestKind kind) { requests[static_cast<size_t>(kind)].fetch_add(1); }
  void CountReply(uint8_t code) { replies[code].fetch_add(1); }
  void CountDatagrams(DatagramKind kind, uint64_t datagrams_sent, uint64_t bytes_sent) {
    datagrams[static_cast<size_t>(kind)].fetch_add(datagrams_sent);
    datagram_bytes[static_cast<size_t>(kind)].fetch_add(bytes_sent);
  }
};

}  // namespace velmoran
