#pragma once

#include <string_view>

namespace velmoran {

// The status page GET / serves: one HTML document with its style and script inline, which polls
// /api/status every second.
std::string_view StatusPage();

}  // namespace velmoran
