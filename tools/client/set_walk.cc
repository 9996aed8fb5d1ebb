#include "set_walk.h"

#include <cstdio>
#include <vector>

namespace velmoran::client {

namespace {

// More continuation files than any set has; bounds the walk.
constexpr int kMaxContinuationFiles = 999;

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos)
      return parts;
    start = slash + 1;
  }
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view text) {
  while (text.size() > 1 && text.back() == '/')
    text.remove_suffix(1);
  for (const char c : text) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::nullopt;
  }
  const std::vector<std::string_view> parts = Split(text);
  if (parts.size() != 2 && parts.size() != 3)
    return std::nullopt;
  for (const std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..")
      return std::nullopt;
  }
  return Target{std::string(text), parts.size() == 2};
}

std::string ContinuationFileName(int number) {
  char name[32];
  std::snprintf(name, sizeof(name), "wes.f%02d", number);
  return name;
}

WalkOutcome WalkSet(std::string_view set_path, const FetchOne& fetch, const ReportFile& report) {
  const std::string prefix = std::string(set_path) + "/";
  // Fetches one file of the set: kComplete and kMissing go on; anything else ends the walk.
  const auto fetch_file = [&](const std::string& name) {
    const std::string path = prefix + name;
    const FetchResult result = fetch(path);
    if (result.status != FetchStatus::kMissing)
      report(path, result);
    return result.status;
  };

  const FetchStatus partition = fetch_file("MSR.img");
  if (partition != FetchStatus::kComplete && partition != FetchStatus::kMissing)
    return {};
  const FetchStatus archive = fetch_file("wes.fsa");
  if (archive == FetchStatus::kMissing && partition == FetchStatus::kMissing) {
    for (const char* single : {"base.sfs", "rootfs.sfs"}) {
      const FetchStatus status = fetch_file(single);
      if (status != FetchStatus::kMissing)
        return {status == FetchStatus::kComplete, ""};
    }
    return {false, "the service has no image set " + std::string(set_path) +
                       " (none of MSR.img, wes.fsa, base.sfs, rootfs.sfs)"};
  }
  if (archive == FetchStatus::kMissing)
    return {true, ""};
  if (archive != FetchStatus::kComplete)
    return {};
  for (int number = 1; number <= kMaxContinuationFiles; ++number) {
    const FetchStatus status = fetch_file(ContinuationFileName(number));
    if (status == FetchStatus::kMissing)
      return {true, ""};
    if (status != FetchStatus::kComplete)
      return {};
  }
  return {true, ""};
}

}  // namespace velmoran::client
