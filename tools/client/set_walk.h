#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "file_fetch.h"

namespace velmoran::client {

// What the command line names: an image set ("firmware/T1") or one file, of a set
// ("firmware/T1/wes.f01") or of none ("firmware/recovery.img", named as one file).
struct Target {
  std::string path;  // without a trailing '/'
  bool is_set = false;
};

// Nothing when the text is not a folder word and a set name, with or without a file name:
// empty parts, "." or "..", a leading '/', a backslash or a control character. With
// `one_file` the text names one file either way: a folder word and a file name is a file in
// that folder, which is no set.
std::optional<Target> ParseTarget(std::string_view text, bool one_file = false);

// The name of continuation file `number` (1: wes.f01).
std::string ContinuationFileName(int number);

// The place of the file `name` in the walk of a set, counted as the service counts file
// indexes: MSR.img, base.sfs and rootfs.sfs 0, wes.fsa 1, wes.f01 2 and on. Nothing for a name
// that is none of a set's.
std::optional<int> WalkIndexOf(std::string_view name);

using FetchOne = std::function<FetchResult(const std::string& request_path)>;
using ReportFile = std::function<void(const std::string& request_path, const FetchResult&)>;

struct WalkOutcome {
  bool ok = false;
  // Where the walk ended and why, such as "the set ends at wes.f02: the service has no such
  // file (0xF0)", "stopped at wes.f01 (incomplete)" or "the service has no image set ...".
  std::string end;
  // The file it ended at: the first the service did not have, or the one that failed; empty
  // when it ended at none (a single-file set, no set at all).
  std::string ended_at;
  int files_fetched = 0;  // completed files
};

// Fetches an image set file by file, in the order a thin client updates: MSR.img when the
// service has it, wes.fsa, then wes.f01, wes.f02 ... until the service has no such file; a
// set without MSR.img and wes.fsa is the single base.sfs or rootfs.sfs. Reports every file
// of the set that was fetched or failed (not the names the set turned out not to have), and
// stops at the first that failed. A walk resumed at `first_index` (WalkIndexOf) above 0
// begins with that file, which the service must have. The service cannot list a set, so the
// first name it does not have is where every set ends, also one whose next file is misnamed
// or missing: the outcome says which name that was.
WalkOutcome WalkSet(std::string_view set_path, int first_index, const FetchOne& fetch,
                    const ReportFile& report);

}  // namespace velmoran::client
