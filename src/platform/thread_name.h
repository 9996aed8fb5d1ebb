#pragma once

#include <string_view>

namespace velmoran {

// Names the calling thread, as `ps -L`, `top -H`, perf and /proc/PID/task/*/comm show it, so
// that each worker's CPU time can be told apart. The kernel keeps at most 15 characters; a
// longer name is cut.
void NameCurrentThread(std::string_view name);

}  // namespace velmoran
