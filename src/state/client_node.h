#pragma once

#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace velmoran {

// One client: in the registry, with its schedule and give-up state; in a task's client list,
// with only its address and hardware address.
struct ClientNode {
  Ipv4Endpoint Address{};  // as taken from the client's connection; matched by address alone
  int32_t ScheduleIndex = 0;
  std::string MacText{};    // "%02X-%02X-%02X-%02X-%02X-%02X", empty when unknown
  int32_t GiveUp = 0;       // 1 while given up
  int32_t StrikeCount = 0;  // give-ups on files already resent the maximum number of times
};

}  // namespace velmoran
