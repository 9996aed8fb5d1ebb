/*
 * Feeds datagrams made from known content to a FileAssembly that writes to a temporary directory,
 * and compares the resulting file with the content byte for byte. The helpers build each datagram
 * as a sender would, and Add decodes it again before handing it over, so the wire format is part
 * of what is tested. The cases centre on the block size, which no header field given here states:
 * the assembly has to work it out from the blocks that arrive, in whatever order.
 */
#include "file_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/temp_dir.h"
#include "transfer/datagram.h"

namespace velmoran::client {
namespace {

constexpr char kTag[] = "0123456789abcdef0123456789abcdef";

// The pattern repeats every 251 bytes, which divides none of the block sizes used, so a block
// written at the wrong place changes the file. The first bytes are 7, 38 and 69.
std::string Content(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>((i * 31 + 7) % 251);
  return content;
}

// Block `index` of `content` as the sender puts it on the wire: `length` payload bytes (the
// file's, then zeros) behind the header.
std::vector<uint8_t> Datagram(const std::string& content, uint32_t block_size, uint32_t index,
                              size_t length) {
  std::vector<uint8_t> datagram(kHeaderSize + length, 0);
  const size_t offset = size_t{index} * block_size;
  // The inner min keeps the unsigned subtraction from wrapping when the block starts past the end.
  // Within the file it gives what is left: for 20,000 bytes in blocks of 8832, block 2 starts at
  // 17,664 and has 2336 file bytes.
  const size_t file_bytes = std::min(length, content.size() - std::min(offset, content.size()));
  std::copy_n(content.begin() + static_cast<ptrdiff_t>(offset), file_bytes,
              datagram.begin() + kHeaderSize);
  // Written after the payload is in place, because the header's checksum covers it.
  WriteDataHeader(datagram, static_cast<uint32_t>(content.size()), index,
                  static_cast<uint16_t>(length), kTag);
  return datagram;
}

// The current protocol's block: full, or the rest of the file for the last one.
std::vector<uint8_t> Block(const std::string& content, uint32_t block_size, uint32_t index) {
  // `index` must lie within the file, or the subtraction below wraps. For 2500 bytes in blocks of
  // 1024, block 2 starts at 2048 and is 452 bytes long.
  const size_t offset = size_t{index} * block_size;
  return Datagram(content, block_size, index,
                  std::min<size_t>(block_size, content.size() - offset));
}

FileAssembly::Added Add(FileAssembly& assembly, const std::vector<uint8_t>& datagram) {
  const std::optional<DatagramFields> fields = DecodeDatagram(datagram);
  EXPECT_TRUE(fields.has_value());
  return assembly.Add(*fields);
}

TEST(FileAssembly, PlacesBlocksInAnyOrderAndLearnsTheBlockSize) {
  struct Case {
    std::string name;
    size_t size;
    uint32_t block_size;
    std::vector<uint32_t> order;
  };
  // The orders matter more than the sizes. A short last block that comes first says nothing
  // certain about the block size, and a file of 700 bytes has a single block that is both first
  // and last.
  const std::vector<Case> cases = {
      {"in order, short last block", 2500, 1024, {0, 1, 2}},
      {"exact multiple", 2048, 1024, {0, 1}},
      {"short last block first, then a full one", 2500, 1024, {2, 1, 0}},
      {"block 0 last", 5000, 1024, {3, 4, 1, 2, 0}},
      {"one block smaller than the block size", 700, 1024, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string content = Content(c.size);
    Result<FileAssembly> assembly = FileAssembly::Create(dir.path() / "file");
    ASSERT_TRUE(assembly.ok());
    for (size_t i = 0; i < c.order.size(); ++i) {
      // Checked before each block, so completion is never announced while one is still to come.
      EXPECT_FALSE(assembly->complete());
      EXPECT_EQ(Add(assembly.value(), Block(content, c.block_size, c.order[i])),
                FileAssembly::Added::kNew);
      EXPECT_EQ(assembly->blocks_received(), i + 1);
    }
    EXPECT_TRUE(assembly->complete());
    EXPECT_EQ(assembly->bytes_received(), c.size);
    EXPECT_EQ(assembly->block_count(), c.order.size());
    // Read while the assembly still exists, so the content must have reached the file by the time
    // it is complete, not only on destruction.
    EXPECT_EQ(testing::ReadFileText(dir.path() / "file"), content);
  }
}

TEST(FileAssembly, OldClientsLastBlockIsFullAndZeroFilled) {
  // 20,000 bytes in blocks of 8832: the third carries 2336 file bytes and 6496 zeros.
  testing::TempDir dir;
  const std::string content = Content(20000);
  Result<FileAssembly> assembly = FileAssembly::Create(dir.path() / "file");
  ASSERT_TRUE(assembly.ok());
  // The padded last block comes first, when nothing yet shows that its 8832 bytes reach beyond the
  // file.
  for (const uint32_t index : {2U, 1U, 0U})
    EXPECT_EQ(Add(assembly.value(), Datagram(content, 8832, index, 8832)),
              FileAssembly::Added::kNew);
  EXPECT_TRUE(assembly->complete());
  // The comparison includes the length: the zeros of the padding must not make the file longer
  // than 20,000 bytes.
  EXPECT_EQ(testing::ReadFileText(dir.path() / "file"), content);
}

TEST(FileAssembly, RefusesWhatDoesNotFitTheFile) {
  testing::TempDir dir;
  const std::string content = Content(2500);
  Result<FileAssembly> assembly = FileAssembly::Create(dir.path() / "file");
  ASSERT_TRUE(assembly.ok());
  std::vector<uint8_t> corrupt = Block(content, 1024, 1);
  // Flips one payload bit after the checksum was made. The block must not count as received, which
  // the flags at the end confirm for index 1.
  corrupt[kHeaderSize + 5] ^= 0x40;
  EXPECT_EQ(Add(assembly.value(), corrupt), FileAssembly::Added::kBadChecksum);
  EXPECT_EQ(Add(assembly.value(), Block(content, 1024, 0)), FileAssembly::Added::kNew);
  EXPECT_EQ(Add(assembly.value(), Block(content, 1024, 0)), FileAssembly::Added::kDuplicate);
  // Another file size, a block past the end, a block of another length.
  EXPECT_EQ(Add(assembly.value(), Block(Content(3000), 1024, 1)),
            FileAssembly::Added::kInconsistent);
  EXPECT_EQ(Add(assembly.value(), Datagram(content, 1024, 3, 1024)),
            FileAssembly::Added::kInconsistent);
  EXPECT_EQ(Add(assembly.value(), Datagram(content, 1024, 1, 1000)),
            FileAssembly::Added::kInconsistent);
  // One flag for each block, 1 where it is missing. Only block 0 was taken; the refused blocks
  // left no trace.
  EXPECT_EQ(assembly->MissingFlags(), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(assembly->blocks_received(), 1U);
}

TEST(FileAssembly, HoldsTheFirstBlockUntilTheBlockSizeIsKnown) {
  testing::TempDir dir;
  const std::string content = Content(5000);
  Result<FileAssembly> assembly = FileAssembly::Create(dir.path() / "file");
  ASSERT_TRUE(assembly.ok());
  // A block other than 0 may be a short last one, so its length alone does not settle the block
  // size.
  EXPECT_EQ(Add(assembly.value(), Block(content, 1024, 3)), FileAssembly::Added::kNew);
  EXPECT_FALSE(assembly->block_size().has_value());
  EXPECT_EQ(assembly->file_size(), 5000U);
  // Empty here means that the number of blocks is not known yet, not that nothing is missing; a
  // caller has to look at block_size() to tell the two apart.
  EXPECT_TRUE(assembly->MissingFlags().empty());
  // The held block already counts as received, so its repeat is recognised before the block size
  // is known.
  EXPECT_EQ(Add(assembly.value(), Block(content, 1024, 3)), FileAssembly::Added::kDuplicate);
  // Block 4 carries 5000 - 4096 = 904 bytes, exactly the rest of the file if blocks are 1024
  // bytes, and that settles the size.
  EXPECT_EQ(Add(assembly.value(), Block(content, 1024, 4)), FileAssembly::Added::kNew);
  EXPECT_EQ(assembly->block_size(), 1024U);
  EXPECT_EQ(assembly->MissingFlags(), (std::vector<uint8_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(assembly->blocks_received(), 2U);
}

TEST(FileAssembly, ARefusedBlockFixesNothing) {
  // Each case: a block of the file taken first (or none), blocks the assembly refuses, then all
  // of the file's blocks, which complete it as if the refused ones had never come.
  const std::string content = Content(5000);
  std::vector<uint8_t> tiny(kHeaderSize + 1, 7);  // a 4 GiB file in one-byte blocks
  // Size 0xFFFFFFFF with a payload of one byte would mean more than four billion blocks to keep
  // track of.
  WriteDataHeader(tiny, 0xFFFFFFFF, 0, 1, kTag);
  std::vector<uint8_t> empty(kHeaderSize, 0);  // block 0 of a 5000-byte file, with no payload
  WriteDataHeader(empty, 5000, 0, 0, kTag);
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> before;
    std::vector<std::vector<uint8_t>> refused;
  };
  // The numbers are chosen to fail narrowly. Beside a held block of 1024 bytes, block 4 could only
  // have 1024 or the remaining 904, not 999. Beside a held last block of 904, a block 0 of 1000
  // bytes cannot be right, since 5000 bytes would then end in a block of 1000.
  const std::vector<Case> cases = {
      {"a file of too many blocks first", {}, {tiny}},
      {"an empty block of a file that has bytes", {}, {empty}},
      {"a block that cannot lie within the file", {}, {Datagram(content, 1024, 5, 1024)}},
      {"beside a held block, a block of neither its length nor the rest",
       {Block(content, 1024, 3)},
       {Datagram(content, 1024, 4, 999), Datagram(content, 1024, 0, 1000)}},
      {"beside a held last block, a block 0 it does not fit",
       {Block(content, 1024, 4)},
       {Datagram(content, 1000, 0, 1000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Result<FileAssembly> assembly = FileAssembly::Create(dir.path() / "file");
    ASSERT_TRUE(assembly.ok());
    for (const std::vector<uint8_t>& block : c.before)
      EXPECT_EQ(Add(assembly.value(), block), FileAssembly::Added::kNew);
    // Empty when nothing was taken before, otherwise 5000; a refused block must leave either as it
    // was.
    const std::optional<uint32_t> file_size = assembly->file_size();
    for (const std::vector<uint8_t>& block : c.refused) {
      EXPECT_EQ(Add(assembly.value(), block), FileAssembly::Added::kInconsistent);
      EXPECT_EQ(assembly->file_size(), file_size);
      EXPECT_FALSE(assembly->block_size().has_value());
      EXPECT_EQ(assembly->blocks_received(), c.before.size());
    }
    // The results are not compared, because a block held from `before` comes back as a duplicate
    // here.
    for (uint32_t index = 0; index < 5; ++index)
      Add(assembly.value(), Block(content, 1024, index));
    EXPECT_TRUE(assembly->complete());
    EXPECT_EQ(testing::ReadFileText(dir.path() / "file"), content);
  }
}

TEST(FileAssembly, AFileOfNoBytesIsCompleteWithItsBlockZero) {
  testing::TempDir dir;
  Result<FileAssembly> assembly = FileAssembly::Create(dir.path() / "file");
  ASSERT_TRUE(assembly.ok());
  std::vector<uint8_t> other_block(kHeaderSize, 0);
  // A file of no bytes still has one datagram, its block 0, so an index of 1 is refused.
  WriteDataHeader(other_block, 0, 1, 0, kTag);
  EXPECT_EQ(Add(assembly.value(), other_block), FileAssembly::Added::kInconsistent);
  EXPECT_FALSE(assembly->complete());
  std::vector<uint8_t> block0(kHeaderSize, 0);
  WriteDataHeader(block0, 0, 0, 0, kTag);
  EXPECT_EQ(Add(assembly.value(), block0), FileAssembly::Added::kNew);
  EXPECT_TRUE(assembly->complete());
  // The count stays 0 although a block was taken, so completion cannot be judged by the block
  // count alone.
  EXPECT_EQ(assembly->block_count(), 0U);
  EXPECT_EQ(Add(assembly.value(), block0), FileAssembly::Added::kDuplicate);
}

}  // namespace
}  // namespace velmoran::client
