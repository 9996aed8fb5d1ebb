/*
 * Turns the text of a PATH into a target, maps the file names of a set to places in the walk and
 * back, and fetches a set one name after another. The walk touches no network itself: it asks for
 * a path through `fetch` and passes the result to `report`. What a missing name means depends on
 * where the walk stands: an optional file, the normal end of the set, or an error.
 */
#include "set_walk.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

namespace velmoran::client {

namespace {

// More continuation files than any set has; bounds the walk.
constexpr int kMaxContinuationFiles = 999;

// Keeps empty parts: "a//b" gives "a", "" and "b", so that ParseTarget can refuse them. The parts
// are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    // Without a further slash the count is npos - start, which substr cuts down to the rest of the
    // text.
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos)
      return parts;
    start = slash + 1;
  }
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view text, bool one_file) {
  // Stops at one character, so "/" stays, splits into two empty parts and is refused below.
  while (text.size() > 1 && text.back() == '/')
    text.remove_suffix(1);
  for (const char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative and count as control characters.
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
  return Target{std::string(text), parts.size() == 2 && !one_file};
}

std::string ContinuationFileName(int number) {
  char name[32];
  // Two digits are the least, not the most: 7 gives wes.f07 and 100 gives wes.f100.
  std::snprintf(name, sizeof(name), "wes.f%02d", number);
  return name;
}

std::optional<int> WalkIndexOf(std::string_view name) {
  if (name == "MSR.img" || name == "base.sfs" || name == "rootfs.sfs")
    return 0;
  if (name == "wes.fsa")
    return 1;
  constexpr std::string_view kContinuationPrefix = "wes.f";
  if (!name.starts_with(kContinuationPrefix))
    return std::nullopt;
  const std::string_view digits = name.substr(kContinuationPrefix.size());
  int number = 0;
  // Digits too large for an int set `error`, and trailing text as in "01x" leaves `end` short of
  // the last character.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Only the names the walk asks for: wes.f01, not wes.f1, wes.f001 or wes.f00.
  if (error != std::errc() || end != digits.data() + digits.size() || number < 1 ||
      number > kMaxContinuationFiles || ContinuationFileName(number) != name) {
    return std::nullopt;
  }
  // Places 0 and 1 belong to the files before the continuation files, so wes.f01 is 2.
  return number + 1;
}

WalkOutcome WalkSet(std::string_view set_path, int first_index, const FetchOne& fetch,
                    const ReportFile& report) {
  const std::string prefix = std::string(set_path) + "/";
  WalkOutcome outcome;
  std::string missing_reason;  // what the service said of the latest name it does not have
  // Fetches one file of the set: kComplete and kMissing go on; anything else ends the walk.
  const auto fetch_file = [&](const std::string& name) {
    const std::string path = prefix + name;
    const FetchResult result = fetch(path);
    // A missing file is neither reported nor counted; the caller decides what its absence means.
    if (result.status == FetchStatus::kMissing) {
      missing_reason = result.message;
      return result.status;
    }
    report(path, result);
    if (result.status == FetchStatus::kComplete)
      ++outcome.files_fetched;
    return result.status;
  };
  const auto end = [&](bool ok, std::string text, const std::string& name) {
    outcome.ok = ok;
    outcome.end = std::move(text);
    outcome.ended_at = name;
    return outcome;
  };
  // The healthy end of a set: the first name the service does not have.
  const auto ends_at = [&](const std::string& name) {
    return end(true,
               "the set ends at " + name + (missing_reason.empty() ? "" : ": ") + missing_reason,
               name);
  };
  const auto stopped_at = [&](const std::string& name, FetchStatus status) {
    return end(false, "stopped at " + name + " (" + std::string(FetchStatusName(status)) + ")",
               name);
  };
  const auto no_such_file = [&](const std::string& name) {
    return end(false, "the service has no " + prefix + name, name);
  };

  if (first_index <= 0) {
    const FetchStatus partition = fetch_file("MSR.img");
    if (partition != FetchStatus::kComplete && partition != FetchStatus::kMissing)
      return stopped_at("MSR.img", partition);
    const FetchStatus archive = fetch_file("wes.fsa");
    // Only when both are missing can this be a single-file set. A set without MSR.img but with
    // wes.fsa goes on as usual.
    if (archive == FetchStatus::kMissing && partition == FetchStatus::kMissing) {
      for (const char* single : {"base.sfs", "rootfs.sfs"}) {
        const FetchStatus status = fetch_file(single);
        if (status == FetchStatus::kComplete)
          return end(true, "the set is the single file " + std::string(single), "");
        if (status != FetchStatus::kMissing)
          return stopped_at(single, status);
      }
      return end(false,
                 "the service has no image set " + std::string(set_path) +
                     " (none of MSR.img, wes.fsa, base.sfs, rootfs.sfs)",
                 "");
    }
    // MSR.img was fetched if this point is reached, so the set exists and just ends early.
    if (archive == FetchStatus::kMissing)
      return ends_at("wes.fsa");
    if (archive != FetchStatus::kComplete)
      return stopped_at("wes.fsa", archive);
  } else if (first_index == 1) {
    const FetchStatus archive = fetch_file("wes.fsa");
    if (archive == FetchStatus::kMissing)
      return no_such_file("wes.fsa");
    if (archive != FetchStatus::kComplete)
      return stopped_at("wes.fsa", archive);
  }
  // The inverse of WalkIndexOf: index 5 starts at wes.f04, while 0 and 1 both start at wes.f01.
  const int first_number = std::max(1, first_index - 1);
  for (int number = first_number; number <= kMaxContinuationFiles; ++number) {
    const std::string name = ContinuationFileName(number);
    const FetchStatus status = fetch_file(name);
    if (status == FetchStatus::kMissing) {
      // Only a walk resumed at a continuation file fails here; otherwise a missing wes.f01 is the
      // normal end.
      if (first_index >= 2 && number == first_number)
        return no_such_file(name);
      return ends_at(name);
    }
    if (status != FetchStatus::kComplete)
      return stopped_at(name, status);
  }
  // Reaching the bound counts as success, with no file named as the end.
  return end(true, "the walk ends at its bound, " + ContinuationFileName(kMaxContinuationFiles),
             "");
}

}  // namespace velmoran::client
