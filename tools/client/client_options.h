#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/wire_protocol.h"

namespace velmoran::client {

// What the command line asks of velmoran-client.
struct ClientOptions {
  uint32_t server = 0;           // the service's IPv4 address, host byte order
  uint16_t port = kRequestPort;  // its request port
  uint32_t interface = 0;  // the local address to listen on; 0: the one that routes to the server
  // Another address the service's datagrams come from (its multicast interface's); 0: none but
  // the server's.
  uint32_t data_source = 0;
  std::filesystem::path output = ".";
  bool old_protocol = false;  // ask as an old client (protocol byte 0)
  int retries = 10;           // Resend requests per file at most
  int wait_seconds = 120;     // how long a request waits for the first datagram of its transfer
  int timeout_seconds = 10;   // reply time-out, and the silence that ends a transfer
  double drop_percent = 0;    // data datagrams dropped at random before reassembly
  // A fleet's timing: the pause before the first request, the time between a file's last
  // block and its Progress report, and the share of a file's blocks after which the client
  // powers off (nothing: it never does).
  double start_delay_seconds = 0;
  double progress_delay_seconds = 0;
  std::optional<double> stop_after_percent;
  // Before the first request, wait until another transfer of the file has sent this share of
  // its blocks (100: its last block), as a client that boots at that moment. Nothing: ask at
  // once.
  std::optional<double> ask_at_percent;
  bool json = false;  // one JSON object per line per file instead of text
  // Where the walk of an image set begins (WalkIndexOf of --from); nothing: at its start.
  std::optional<int> first_index;
  std::string target;     // an image set (firmware/T1) or one file of it
  bool one_file = false;  // the target is one file, also one of no set (firmware/recovery.img)
};

// The text --help prints.
std::string HelpText(std::string_view program);

// What the arguments (without the program name) ask for: options, help, or a usage error.
struct HelpRequested {};
struct UsageError {
  std::string message;
};
using ParsedCommandLine = std::variant<ClientOptions, HelpRequested, UsageError>;

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace velmoran::client
