// Writes the seed corpus of the request and segment list fuzzers into the folder given:
// request_fuzzer/ and segment_list_fuzzer/ below it, one file per input.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "request/wire_format.h"

namespace velmoran {
namespace {

// Creates the folder on demand, so callers need no set-up and an existing folder is fine. Opening
// the stream truncates, so a second run replaces a seed of the same name. The stream is a
// temporary: the file is flushed and closed when the statement ends.
void Write(const std::filesystem::path& folder, const std::string& name,
           const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Unwraps an encoder's result. An empty one ends the program with status 1, and seeds written
// before it stay on disk.
std::vector<uint8_t> Must(std::optional<std::vector<uint8_t>> bytes) {
  if (!bytes) {
    std::fprintf(stderr, "a seed request cannot be encoded\n");
    std::exit(1);
  }
  return *bytes;
}

// The missing blocks first..last of a map of `count`.
std::vector<uint8_t> Missing(size_t count, std::initializer_list<std::array<size_t, 2>> runs) {
  // One flag byte per block, 1 for missing. Both ends of a run are included and are not checked
  // against the map, so `last` must stay below `count`: 30..39 just fits a map of 40.
  std::vector<uint8_t> missing(count, 0);
  for (const auto& [first, last] : runs) {
    for (size_t block = first; block <= last; ++block)
      missing[block] = 1;
  }
  return missing;
}

// A segment list seed: the block count bytes (see segment_list_fuzzer.cc), the protocol byte,
// the request.
std::vector<uint8_t> SegmentSeed(uint16_t count_bits, uint8_t count_mode, uint8_t protocol,
                                 const std::vector<uint8_t>& request) {
  // The count goes low byte first. The fuzzer does not read byte 2, but it keeps the request at
  // offset 5.
  std::vector<uint8_t> seed = {static_cast<uint8_t>(count_bits),
                               static_cast<uint8_t>(count_bits >> 8), 0, count_mode, protocol};
  seed.insert(seed.end(), request.begin(), request.end());
  return seed;
}

}  // namespace
}  // namespace velmoran

int main(int argc, char** argv) {
  using namespace velmoran;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path requests = std::filesystem::path(argv[1]) / "request_fuzzer";
  const std::filesystem::path lists = std::filesystem::path(argv[1]) / "segment_list_fuzzer";

  // In the current encoding a word holds the first block shifted left by 10 plus the number of
  // blocks after it: 0..3 is 3, and 30..39 is 30 << 10 | 9.
  const std::vector<uint32_t> current = PackMissingBlocks(Missing(40, {{{0, 3}}, {{30, 39}}}), 1);
  // The old encoding names a run by its first and last block, so a single block repeats its
  // number: 2, 2, 10, 20.
  const std::vector<uint32_t> old = PackMissingBlocks(Missing(40, {{{2, 2}}, {{10, 20}}}), 0);
  Write(requests, "new_msr", Must(EncodeFileRequest(kRequestNew, 1, "firmware/T1/MSR.img")));
  Write(requests, "new_base_old", Must(EncodeFileRequest(kRequestNew, 0, "firmware/T2/base.sfs")));
  Write(requests, "new_fsa", Must(EncodeFileRequest(kRequestNew, 1, "firmware/T1/wes.fsa")));
  // The request fuzzer's image folder has no wes.f09, so this seed asks for an absent file.
  Write(requests, "new_missing", Must(EncodeFileRequest(kRequestNew, 1, "firmware/T1/wes.f09")));
  Write(requests, "resend_f01",
        Must(EncodeFileRequest(kRequestResend, 1, "firmware/T1/wes.f01", current)));
  Write(requests, "resend_f01_old",
        Must(EncodeFileRequest(kRequestResend, 0, "firmware/T1/wes.f01", old)));
  Write(requests, "member_resend_f01",
        Must(EncodeFileRequest(kRequestMemberResend, 1, "firmware/T1/wes.f01", current)));
  Write(requests, "member_resend_base",
        Must(EncodeFileRequest(kRequestMemberResend, 1, "firmware/T2/base.sfs")));
  Write(requests, "progress_msr", Must(EncodeProgressRequest(1, 1, "firmware/T1/MSR.img")));
  Write(requests, "progress_base_old", Must(EncodeProgressRequest(3, 0, "firmware/T2/base.sfs")));
  std::vector<uint8_t> short_list =
      Must(EncodeFileRequest(kRequestResend, 1, "firmware/T1/wes.f01", current));
  // Low byte of the word count in bytes 1..4.
  short_list[1] = 9;  // announces more words than it carries
  Write(requests, "resend_short_list", short_list);

  // The name can be a bare "f", since this fuzzer decodes just the list. The protocol byte must
  // match the one `current` was packed with, or its words would be read as other blocks.
  Write(lists, "current",
        SegmentSeed(40, 0, 1, Must(EncodeFileRequest(kRequestResend, 1, "f", current))));
  Write(lists, "old", SegmentSeed(40, 0, 0, Must(EncodeFileRequest(kRequestResend, 0, "f", old))));
  // Three words leave the last pair half open: 1..4 is whole, while 7 takes its end from the
  // decoder's `word_after`.
  std::vector<uint8_t> odd =
      Must(EncodeFileRequest(kRequestResend, 0, "f", std::array<uint32_t, 3>{1, 4, 7}));
  Write(lists, "old_odd", SegmentSeed(20, 0, 0, odd));
  odd[1] = 200;  // announced count that does not match
  Write(lists, "old_truncated", SegmentSeed(20, 0, 0, odd));
  return 0;
}
