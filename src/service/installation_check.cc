#include "service/installation_check.h"

namespace velmoran {

int CheckInstallation(const std::string& app_path, std::ostream& out) {
  out << "Installation folder " << app_path << "\n";
  return app_path.empty() ? 1 : 0;
}

}  // namespace velmoran
