// The settings file reader: the input is written as the settings file and read. Whatever the
// file holds, every setting must come out in the range the later code can use.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "config/read_xml_config.h"
#include "log/logger.h"
#include "platform/fake_clock.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

constexpr int32_t kMaxDataBlock = 12416 - 49;
// The no-response countdown counts 6000 task manager passes a minute in 32 bits.
constexpr int32_t kMaxNoResponseMinutes = std::numeric_limits<int32_t>::max() / 6000;

constexpr int32_t kNoLimit = std::numeric_limits<int32_t>::max();

// Each setting and the values the later code can use.
struct Range {
  int32_t Settings::*field;
  int32_t min;
  int32_t max;
};

constexpr std::array<Range, 17> kRanges = {{
    {&Settings::ParallelTransfer, 1, kNoLimit},
    {&Settings::StopFirmwareUpdateInIdle, 0, kNoLimit},
    {&Settings::StopFirmwareUpdateInNoResponse, 1, kMaxNoResponseMinutes},
    {&Settings::DataBlock, 1, kMaxDataBlock},
    {&Settings::BroadcastDelay, 0, kNoLimit},
    {&Settings::BroadcastDelayInTime, 1, kNoLimit},
    {&Settings::CompleteSend, 1, kNoLimit},
    {&Settings::ResendSend, 1, kNoLimit},
    {&Settings::AbandonTolerance, 0, kNoLimit},
    {&Settings::NotOneLessTriggerClient, 0, kNoLimit},
    {&Settings::InitialFileDelayBase, 0, kNoLimit},
    {&Settings::InitialFileDelayIncrease, 0, kNoLimit},
    {&Settings::InitialFileMaximumWait, 0, kNoLimit},
    {&Settings::ReSendingDelay, 0, kNoLimit},
    {&Settings::ReSendingRetry, 0, kNoLimit},
    {&Settings::ReSendingLastWait, 0, kNoLimit},
    {&Settings::NextFileDelay, 0, kNoLimit},
}};

bool Usable(const Settings& settings) {
  return std::all_of(kRanges.begin(), kRanges.end(), [&](const Range& range) {
    const int32_t value = settings.*range.field;
    return value >= range.min && value <= range.max;
  });
}

}  // namespace
}  // namespace velmoran

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran;
  static const testing::TempDir app;
  static const FakeClock clock;
  // Logging to /dev/null still formats every line the reader writes.
  static Logger logger(clock, "/dev/null");

  app.WriteFile("vlm/server/quellon/Velmoran.xml",
                std::string(reinterpret_cast<const char*>(data), size));
  const Settings settings = readXMLConfig(app.path().string(), logger);
  logger.WriteQueuedLines();
  if (!Usable(settings))
    std::abort();
  return 0;
}
