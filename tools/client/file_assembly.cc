#include "file_assembly.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmoran::client {

Result<FileAssembly> FileAssembly::Create(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid())
    return Status::Error(errno);
  return FileAssembly(std::move(file));
}

bool FileAssembly::complete() const {
  if (file_size_ == 0U)
    return true;
  return block_size_.has_value() && blocks_received_ == received_.size();
}

std::vector<uint8_t> FileAssembly::MissingFlags() const {
  std::vector<uint8_t> missing(received_.size());
  std::transform(received_.begin(), received_.end(), missing.begin(),
                 [](uint8_t received) { return received == 0 ? 1 : 0; });
  return missing;
}

bool FileAssembly::SetBlockSize(uint32_t block_size) {
  const uint64_t block_count = (uint64_t{*file_size_} + block_size - 1) / block_size;
  if (block_count > kMaxBlocks)
    return false;
  block_size_ = block_size;
  received_.assign(block_count, 0);
  return true;
}

FileAssembly::Added FileAssembly::Add(const DatagramFields& block) {
  if (PayloadChecksum(block.payload) != block.checksum)
    return Added::kBadChecksum;
  if (!file_size_.has_value())
    file_size_ = block.file_size;
  if (block.file_size != *file_size_ || block.payload.empty())
    return Added::kInconsistent;
  const auto length = static_cast<uint32_t>(block.payload.size());
  if (block_size_.has_value())
    return Place(block.block_index, block.payload);

  // Block 0 has the full size, or is the whole file.
  if (block.block_index == 0) {
    if (!SetBlockSize(length))
      return Added::kInconsistent;
  } else if (!held_.has_value()) {
    held_ = HeldBlock{block.block_index, {block.payload.begin(), block.payload.end()}};
    ++blocks_received_;
    bytes_received_ += length;
    return Added::kNew;
  } else if (held_->index == block.block_index) {
    return Added::kDuplicate;
  } else {
    // Of two blocks at most one is the short last one.
    if (!SetBlockSize(std::max(length, static_cast<uint32_t>(held_->payload.size()))))
      return Added::kInconsistent;
  }
  if (held_.has_value()) {
    // Counted again when placed; a held block that turns out not to fit is dropped.
    const HeldBlock held = std::move(*held_);
    held_.reset();
    --blocks_received_;
    bytes_received_ -= held.payload.size();
    Place(held.index, held.payload);
  }
  return Place(block.block_index, block.payload);
}

FileAssembly::Added FileAssembly::Place(uint32_t index, std::span<const uint8_t> payload) {
  const uint64_t block_size = *block_size_;
  const uint64_t offset = uint64_t{index} * block_size;
  if (index >= received_.size() || payload.size() > block_size)
    return Added::kInconsistent;
  // Every block but the last is full. The last carries the rest of the file, or a full block
  // whose tail past the end of the file is zero (old clients' blocks).
  const uint64_t file_bytes = std::min<uint64_t>(block_size, *file_size_ - offset);
  if (payload.size() != block_size && payload.size() != file_bytes)
    return Added::kInconsistent;
  if (received_[index] != 0)
    return Added::kDuplicate;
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
