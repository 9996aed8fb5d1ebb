#pragma once

#include <cstdio>

#include "client_options.h"

namespace velmoran::client {

// Exit statuses.
inline constexpr int kExitComplete = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPoweredOff = 3;  // stopped part-way, as --stop-after asks

// Fetches what the options name over the network: results on `out` (a progress bar too when
// it is a terminal and the results are not JSON), problems on `err`. Returns the exit status.
int RunClient(const ClientOptions& options, std::FILE* out, std::FILE* err);

}  // namespace velmoran::client
