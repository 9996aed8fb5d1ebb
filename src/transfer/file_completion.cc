#include "transfer/file_completion.h"

#include <algorithm>

#include "state/file_info.h"

namespace velmoran {

FileCompletion FileCompletionOf(const Schedule& schedule, int32_t index, int32_t file_index,
                                const ClientRegistry& registry) {
  const int32_t reported = std::max(0, schedule.MaxProgress(file_index));
  if (schedule.SetKind.load() != kSetKindSingle) {
    // At least: clients that joined after the first file's estimate report too, and a count
    // that passed the estimate between two looks still means every awaited client is done.
    const int32_t awaited = schedule.ClientMaxCount.load();
    return {.awaited = awaited, .complete = reported >= awaited};
  }
  const int32_t awaited = schedule.ClientCount.load() - registry.CountGivenUp(index);
  return {.awaited = awaited, .complete = awaited > 0 && reported >= awaited};
}

int32_t ClientsMissingFile(const Schedule& schedule, int32_t index, int32_t file_index,
                           const ClientRegistry& registry) {
  const int32_t reported = std::max(0, schedule.MaxProgress(file_index));
  int32_t awaited = schedule.ClientCount.load() - registry.CountGivenUp(index);
  if (schedule.SetKind.load() != kSetKindSingle)
    awaited = std::min(awaited, schedule.ClientMaxCount.load());
  return std::max(0, awaited - reported);
}

}  // namespace velmoran
