#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace velmoran::testing {

// A TCP connection from the local address `client` (any of 127.0.0.0/8) to 127.0.0.1:`port`;
// not valid when it failed. A connect interrupted by a signal is waited for to its outcome.
Socket ConnectLoopbackFrom(uint16_t port, uint32_t client);

}  // namespace velmoran::testing
