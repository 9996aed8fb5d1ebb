// velmoran-client: a thin client's side of an update, for users and tests (see --help).
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "client_options.h"
#include "client_run.h"

int main(int argc, char** argv) {
  using namespace velmoran::client;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParsedCommandLine parsed = ParseCommandLine(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(HelpText(argv[0]).c_str(), stdout);
    return kExitComplete;
  }
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "velmoran-client: %s (see --help)\n", error->message.c_str());
    return kExitUsage;
  }
  return RunClient(std::get<ClientOptions>(parsed), stdout, stderr);
}
