#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace velmoran {
namespace {

// The name the kernel shows for the calling thread.
std::string KernelName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(NameCurrentThread, NamesTheCallingThreadOnlyAndCutsLongNames) {
  const std::string own_name = KernelName();
  std::string short_name;
  std::string long_name;
  std::thread([&] {
    NameCurrentThread("TaskManager");
    short_name = KernelName();
    // The kernel refuses a name over 15 characters whole; it is cut instead.
    NameCurrentThread("IntakeWatcherThread");
    long_name = KernelName();
  }).join();
  EXPECT_EQ(short_name, "TaskManager");
  EXPECT_EQ(long_name, "IntakeWatcherTh");
  EXPECT_EQ(KernelName(), own_name);
}

}  // namespace
}  // namespace velmoran
