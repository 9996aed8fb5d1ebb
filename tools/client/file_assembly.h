#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "transfer/datagram.h"

namespace velmoran::client {

// Puts the blocks of one file's data datagrams into place in the output file.
//
// The datagrams do not carry the block size. Every block but the last has the full size, and
// block 0 always does (or is the whole file), so the size is known from block 0 or from any
// two blocks (the larger length). Until then the one block that came is held in memory.
// The first block taken fixes the file size, and the block size once known fixes the count and
// the lengths: a block that contradicts them is refused and changes nothing. A file of size 0
// has no blocks; its block 0 (no bytes of the file) says so. Used by one thread.
class FileAssembly {
 public:
  // The most blocks a file may have: more than a 4 GiB file of 1024-byte blocks has, and few
  // enough that a datagram announcing a huge file of tiny blocks cannot exhaust the memory.
  static constexpr uint64_t kMaxBlocks = uint64_t{1} << 24;

  // Creates the file at `path` afresh. Whatever is there is removed first (unlink removes a
  // link, not its target) and the file is made exclusively, not following links, so that a
  // link planted at `path` never leads to writing another file.
  static Result<FileAssembly> Create(const std::filesystem::path& path);

  enum class Added {
    kNew,           // placed
    kDuplicate,     // had it already
    kBadChecksum,   // the payload does not add up to its checksum
    kInconsistent,  // does not fit the file the earlier blocks describe
    kWriteFailed,
  };
  Added Add(const DatagramFields& block);
  // What Add would make of `block` (kNew, kDuplicate, kBadChecksum or kInconsistent), without
  // taking it.
  Added Check(const DatagramFields& block) const;

  std::optional<uint32_t> file_size() const { return file_size_; }
  std::optional<uint32_t> block_size() const { return block_size_; }
  // 0 while the block size is not known.
  size_t block_count() const { return received_.size(); }
  size_t blocks_received() const { return blocks_received_; }
  uint64_t bytes_received() const { return bytes_received_; }
  bool complete() const;
  // One flag per block, 1 for a block still missing; empty while the block size is not known.
  std::vector<uint8_t> MissingFlags() const;

 private:
  explicit FileAssembly(UniqueFd file) : file_(std::move(file)) {}

  struct HeldBlock {
    uint32_t index = 0;
    std::vector<uint8_t> payload;
  };

  // The block size that block `index` of `length` bytes tells, with the held block: block 0
  // has the full size (or is the whole file); of two other blocks at most one is the short
  // last one. Nothing while it does not tell.
  std::optional<uint32_t> LearntBlockSize(uint32_t index, size_t length) const;
  // Writes a block that fits the file whose block size is known.
  Added Place(uint32_t index, std::span<const uint8_t> payload);

  UniqueFd file_;
  std::optional<uint32_t> file_size_;
  std::optional<uint32_t> block_size_;
  std::optional<HeldBlock> held_;
  std::vector<uint8_t> received_;  // per block, once the block size is known
  size_t blocks_received_ = 0;
  uint64_t bytes_received_ = 0;
};

}  // namespace velmoran::client
