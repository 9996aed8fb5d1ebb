#include "platform/descriptor_closer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace velmoran {
namespace {

// A pipe whose write end is handed over: its read end sees the end of the stream once the
// write end is closed.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;

  static Pipe Make() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0)
      return {};
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
  }

  // True when the write end is closed within `limit_ms` of real time.
  bool WriteEndClosed(int limit_ms = 2000) const {
    pollfd entry{read_end.fd(), POLLIN, 0};
    char byte = 0;
    return poll(&entry, 1, limit_ms) == 1 && read(read_end.fd(), &byte, 1) == 0;
  }
};

TEST(DescriptorCloser, ClosesWhatItIsHandedAfterAQuietSpellAndInABurst) {
  DescriptorCloser closer;
  Pipe first = Pipe::Make();
  ASSERT_TRUE(first.write_end.valid());
  closer.Close(std::move(first.write_end));
  EXPECT_TRUE(first.WriteEndClosed());

  std::vector<Pipe> burst(50);
  for (Pipe& pipe : burst) {
    pipe = Pipe::Make();
    ASSERT_TRUE(pipe.write_end.valid());
    closer.Close(std::move(pipe.write_end));
  }
  for (const Pipe& pipe : burst)
    EXPECT_TRUE(pipe.WriteEndClosed());
}

TEST(DescriptorCloser, StopClosesWhatWaitsAndLaterOnesAtOnce) {
  DescriptorCloser closer;
  std::vector<Pipe> handed(20);
  for (Pipe& pipe : handed) {
    pipe = Pipe::Make();
    ASSERT_TRUE(pipe.write_end.valid());
    closer.Close(std::move(pipe.write_end));
  }
  closer.Stop();
  for (const Pipe& pipe : handed)
    EXPECT_TRUE(pipe.WriteEndClosed(0));

  Pipe later = Pipe::Make();
  ASSERT_TRUE(later.write_end.valid());
  closer.Close(std::move(later.write_end));
  EXPECT_TRUE(later.WriteEndClosed(0));
}

}  // namespace
}  // namespace velmoran
