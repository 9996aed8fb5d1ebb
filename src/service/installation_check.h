#pragma once

#include <ostream>
#include <string>

namespace velmoran {

// "velmoran --check": reads the installation folder `app_path` the way the service would at
// start (settings, status and multicast interface choices, image sets, log folder) without
// starting anything, and prints what it found to `out`. Returns 0 when the service would run
// cleanly, 1 otherwise.
int CheckInstallation(const std::string& app_path, std::ostream& out);

}  // namespace velmoran
