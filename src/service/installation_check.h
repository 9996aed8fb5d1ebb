#pragma once

#include <ostream>
#include <string>

namespace velmoran {

// How "velmoran --check" was asked for.
struct CheckRequest {
  // The caller's APP_PATH; when empty, the one the installed unit sets.
  std::string app_path;
  // The problems and warnings as one line of JSON, instead of the report.
  bool json = false;
  // The service's installed unit file, whose User=, Group= and APP_PATH the check takes; empty
  // when none is installed.
  std::string unit_path;
};

// "velmoran --check": reads the installation folder the way the service would at start
// (settings, status and multicast interface choices, image sets, log folder) without starting
// anything, and prints what it found to `out`. What the service must read and write is checked
// as the service's account: the unit's User= and Group= (root without them), or, with no unit,
// the account running the check; another account than one's own can be checked only as root,
// otherwise a warning says so and the check goes on as one's own. Returns 0 when the service
// would run cleanly, 1 otherwise.
int CheckInstallation(const CheckRequest& request, std::ostream& out);

}  // namespace velmoran
