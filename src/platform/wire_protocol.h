#pragma once

#include <cstdint>

namespace velmoran {

// The numbers and texts of the wire protocol that the service and its clients share: requests
// over TCP, file data in UDP multicast datagrams. Header only, low enough for every layer and
// for the client emulator.

// Requests go to this TCP port, datagrams to this UDP port of their group.
inline constexpr uint16_t kRequestPort = 10081;
inline constexpr uint16_t kMulticastPort = 10081;

// Request types (byte 0 of a request).
inline constexpr uint8_t kRequestProgress = 221;
inline constexpr uint8_t kRequestMemberResend = 222;
inline constexpr uint8_t kRequestNew = 253;
inline constexpr uint8_t kRequestResend = 254;

// The two client generations, told apart by a request's protocol byte. Current clients
// (nonzero) listen to kCurrentGroupText and get blocks of the configured size (DataBlock); old
// clients (0) listen to kOldGroupText and get blocks of kOldProtocolBlockSize bytes.
inline constexpr char kCurrentGroupText[] = "239.192.65.84";
inline constexpr char kOldGroupText[] = "224.0.0.0";
inline constexpr uint32_t kOldProtocolBlockSize = 8832;

}  // namespace velmoran
