#include "platform/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace velmoran {

namespace {

// The kernel's limit, 16 bytes with the terminating NUL.
constexpr size_t kMaxNameChars = 15;

}  // namespace

void NameCurrentThread(std::string_view name) {
  std::array<char, kMaxNameChars + 1> text{};
  std::copy_n(name.begin(), std::min(name.size(), kMaxNameChars), text.begin());
  pthread_setname_np(pthread_self(), text.data());
}

}  // namespace velmoran
