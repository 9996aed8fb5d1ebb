#include "file_assembly.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmoran::client {

namespace {

// Whether a block of `length` bytes at `index` fits a file of `file_size` bytes (not 0) in
// blocks of `block_size`: it lies within the file, and it is full or, as the last block, carries
// the rest of the file (old clients' last block is full, zeros past the end of the file).
bool Fits(uint32_t file_size, uint32_t block_size, uint32_t index, size_t length) {
  const uint64_t offset = uint64_t{index} * block_size;
  if (offset >= file_size)
    return false;
  return length == block_size || length == file_size - offset;
}

uint64_t BlockCount(uint32_t file_size, uint32_t block_size) {
  return (uint64_t{file_size} + block_size - 1) / block_size;
}

}  // namespace

Result<FileAssembly> FileAssembly::Create(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Status::Error(errno);
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid())
    return Status::Error(errno);
  return FileAssembly(std::move(file));
}

bool FileAssembly::complete() const {
  return block_size_.has_value() && blocks_received_ == received_.size();
}

std::vector<uint8_t> FileAssembly::MissingFlags() const {
  std::vector<uint8_t> missing(received_.size());
  std::transform(received_.begin(), received_.end(), missing.begin(),
                 [](uint8_t received) { return received == 0 ? 1 : 0; });
  return missing;
}

std::optional<uint32_t> FileAssembly::LearntBlockSize(uint32_t index, size_t length) const {
  if (index == 0)
    return static_cast<uint32_t>(length);
  if (held_.has_value())
    return static_cast<uint32_t>(std::max(length, held_->payload.size()));
  return std::nullopt;
}

FileAssembly::Added FileAssembly::Check(const DatagramFields& block) const {
  if (PayloadChecksum(block.payload) != block.checksum)
    return Added::kBadChecksum;
  if (file_size_.has_value() && block.file_size != *file_size_)
    return Added::kInconsistent;
  const uint32_t size = block.file_size;
  const uint32_t index = block.block_index;
  const size_t length = block.payload.size();
  // A file of no blocks: only its block 0 says so.
  if (size == 0) {
    if (index != 0)
      return Added::kInconsistent;
    return block_size_.has_value() ? Added::kDuplicate : Added::kNew;
  }
  if (length == 0)
    return Added::kInconsistent;
  if (block_size_.has_value()) {
    if (!Fits(size, *block_size_, index, length))
      return Added::kInconsistent;
    return received_[index] != 0 ? Added::kDuplicate : Added::kNew;
  }
  if (held_.has_value() && held_->index == index)
    return Added::kDuplicate;
  const std::optional<uint32_t> block_size = LearntBlockSize(index, length);
  if (!block_size.has_value()) {
    // Held until the block size is known: it fits a file of this size in blocks of its
    // length at least.
    return uint64_t{index} * length < size ? Added::kNew : Added::kInconsistent;
  }
  if (BlockCount(size, *block_size) > kMaxBlocks || !Fits(size, *block_size, index, length) ||
      (held_.has_value() && !Fits(size, *block_size, held_->index, held_->payload.size()))) {
    return Added::kInconsistent;
  }
  return Added::kNew;
}

FileAssembly::Added FileAssembly::Add(const DatagramFields& block) {
  if (const Added checked = Check(block); checked != Added::kNew)
    return checked;
  file_size_ = block.file_size;
  const auto length = static_cast<uint32_t>(block.payload.size());
  if (block.file_size == 0) {
    block_size_ = length;
    return Added::kNew;
  }
  if (!block_size_.has_value()) {
    const std::optional<uint32_t> block_size = LearntBlockSize(block.block_index, length);
    if (!block_size.has_value()) {
      held_ = HeldBlock{block.block_index, {block.payload.begin(), block.payload.end()}};
      ++blocks_received_;
      bytes_received_ += length;
      return Added::kNew;
    }
    block_size_ = *block_size;
    received_.assign(BlockCount(block.file_size, *block_size), 0);
    if (held_.has_value()) {
      // Counted again when placed; one that cannot be written stays missing.
      const HeldBlock held = std::move(*held_);
      held_.reset();
      --blocks_received_;
      bytes_received_ -= held.payload.size();
      Place(held.index, held.payload);
    }
  }
  return Place(block.block_index, block.payload);
}

FileAssembly::Added FileAssembly::Place(uint32_t index, std::span<const uint8_t> payload) {
  const uint64_t block_size = *block_size_;
  const uint64_t offset = uint64_t{index} * block_size;
  // Only the file's bytes: an old client's last block is zero past the end of the file.
  const uint64_t file_bytes = std::min<uint64_t>(payload.size(), *file_size_ - offset);
  for (uint64_t written = 0; written < file_bytes;) {
    const ssize_t n = ::pwrite(file_.fd(), payload.data() + written, file_bytes - written,
                               static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return Added::kWriteFailed;
    written += static_cast<uint64_t>(n);
  }
  received_[index] = 1;
  ++blocks_received_;
  bytes_received_ += file_bytes;
  return Added::kNew;
}

}  // namespace velmoran::client
