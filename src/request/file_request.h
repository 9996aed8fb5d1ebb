#pragma once

#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "request/wire_format.h"
#include "state/file_info.h"

namespace velmoran {

// One MemberResend, New or Resend request on its way through the dispatcher.
struct FileRequest {
  TcpConnection& connection;
  Ipv4Endpoint client;
  int32_t client_schedule = -1;  // the client's registered schedule, -1 when none
  const RequestBuffer& buffer;
  const Request& request;
  std::string raw_path{};         // as received
  std::string normalised_path{};  // separators made '/', runs collapsed, "." parts left out
  FileInfo info{};
  int32_t set_kind = kSetKindNone;
};

// The path as the file layer reads it: both '\' and '/' separate, every run of separators
// becomes one '/' and "." parts are left out, so firmware\T1\.\MSR.img and firmware//T1/MSR.img
// both give firmware/T1/MSR.img. The raw path stays what names the file on the wire: its tag,
// and the running task a client may join.
std::string NormalisePath(std::string_view raw_path);

}  // namespace velmoran
