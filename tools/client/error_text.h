#pragma once

#include "platform/text.h"

namespace velmoran::client {

using ::velmoran::ErrorText;

}  // namespace velmoran::client
