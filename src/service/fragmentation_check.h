#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace velmoran {

// The bytes a data datagram of `data_block` bytes takes on the link: the block, the data header
// and 28 bytes of IPv4 and UDP headers.
int64_t DataDatagramBytes(int32_t data_block);

// The warning for a Data_Block whose data datagrams exceed `mtu`, the MTU of `interface`: IPv4
// then splits each into fragments, a lost fragment loses the whole block, and on a lossy link
// a client may never complete a file. Nothing when they fit.
std::optional<std::string> FragmentationWarning(int32_t data_block, std::string_view interface,
                                                int mtu);

// The warning for the multicast interface of `settings`: the one Multicast_Interface names, or
// else the one the route to the multicast groups leaves through (only with `look_up_route`).
// Nothing when the datagrams fit or the interface or its MTU cannot be told.
std::optional<std::string> MulticastFragmentationWarning(const Settings& settings,
                                                         bool look_up_route);

}  // namespace velmoran
