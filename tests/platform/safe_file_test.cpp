/*
 * Exercises the helpers that open regular files alone, hand out their bytes in bounded blocks or
 * whole lines, and count hard links, and checks a digest class against known hashes. The fixture
 * gives each of its tests a fresh folder with a 20000-byte file; the folder's name comes from the
 * process id, so removing it in TearDown is what keeps one test's links and fifos away from the
 * next. Callbacks passed to the readers return true to go on and false to stop, and the returned
 * status tells a full read from a limit, a stop or a refused path.
 */
#include "Platform/safe_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/file_digest.h"

namespace vantorix::platform {
namespace {

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vantorix-safe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file") << std::string(20000, 'a');
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SafeFileTest, RefusesLinksFifosAndDirectoriesWithoutBlocking) {
  std::filesystem::create_symlink(dir_ / "file", dir_ / "link");
  // Nothing opens the fifo for writing, so a plain blocking open for reading would hang the test
  // instead of returning kNotRegular.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto none = [](std::span<const std::byte>) { return true; };
  EXPECT_EQ(ReadRegularFileBlocks(dir_ / "link", 1 << 20, 8192, none), FileReadStatus::kOpenFailed);
  EXPECT_EQ(ReadRegularFileBlocks(dir_ / "fifo", 1 << 20, 8192, none), FileReadStatus::kNotRegular);
  EXPECT_EQ(ReadRegularFileBlocks(dir_, 1 << 20, 8192, none), FileReadStatus::kNotRegular);
  EXPECT_EQ(ReadRegularFileBlocks(dir_ / "missing", 1 << 20, 8192, none), FileReadStatus::kOpenFailed);
  EXPECT_FALSE(StatRegularFile(dir_ / "link"));
  EXPECT_FALSE(StatRegularFile(dir_ / "fifo"));
  EXPECT_FALSE(ReadRegularFileText(dir_ / "link", 1 << 20));
}

TEST_F(SafeFileTest, ReadsInBoundedBlocksAndStopsOnRequest) {
  std::size_t blocks = 0, bytes = 0;
  FileIdentity id;
  auto count = [&](std::span<const std::byte> b) {
    ++blocks;
    bytes += b.size();
    return true;
  };
  EXPECT_EQ(ReadRegularFileBlocks(dir_ / "file", 1 << 20, 8192, count, &id), FileReadStatus::kComplete);
  // 20000 bytes in blocks of 8192 arrive as 8192, 8192 and 3616, so the last block is short.
  EXPECT_EQ(blocks, 3u);
  EXPECT_EQ(bytes, 20000u);
  EXPECT_EQ(id.size_bytes, 20000);
  EXPECT_EQ(StatRegularFile(dir_ / "file"), id);

  // blocks is left to run on, since the checks below look at bytes alone. The limit of 10000 is no
  // multiple of 8192, so the reader has to hand over part of a block to deliver exactly that many.
  bytes = 0;
  EXPECT_EQ(ReadRegularFileBlocks(dir_ / "file", 10000, 8192, count), FileReadStatus::kLimitReached);
  EXPECT_EQ(bytes, 10000u);
  EXPECT_EQ(ReadRegularFileBlocks(dir_ / "file", 1 << 20, 8192, [](auto) { return false; }), FileReadStatus::kStopped);
  EXPECT_FALSE(ReadRegularFileText(dir_ / "file", 100));  // larger than allowed

  std::ofstream(dir_ / "file", std::ios::app) << "b";  // rewritten file, new identity
  EXPECT_NE(StatRegularFile(dir_ / "file"), id);
}

// Lines reach the consumer whole whichever blocks they straddle (the reader's
// blocks are 64 KiB), the last one without its "\n" too.
TEST_F(SafeFileTest, HandsOverEachLineWholeAcrossBlocks) {
  const std::string long_line(150000, 'x');
  std::ofstream(dir_ / "lines") << "first\r\n\n" << long_line << "\nlast";
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  EXPECT_EQ(ReadRegularFileLines(dir_ / "lines", 1 << 20, keep), FileReadStatus::kComplete);
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r", "", long_line, "last"}));

  lines.clear();
  EXPECT_EQ(ReadRegularFileLines(dir_ / "lines", 1 << 20,
                                 [&](std::string_view line) {
                                   lines.emplace_back(line);
                                   // The third line is stored before the count is tested, so the
                                   // consumer has already received the line it stops at.
                                   return lines.size() < 3;
                                 }),
            FileReadStatus::kStopped);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), long_line);

  lines.clear();  // the unfinished line at the limit is not handed over
  EXPECT_EQ(ReadRegularFileLines(dir_ / "lines", 100, keep), FileReadStatus::kLimitReached);
  // The first two lines take 8 bytes with their newlines, so a limit of 100 ends 92 bytes into the
  // long one.
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r", ""}));
  EXPECT_EQ(ReadRegularFileLines(dir_ / "link-missing", 100, keep), FileReadStatus::kOpenFailed);
}
TEST(Digest, KnownValues) {
  Digest sha(DigestKind::kSha256);
  sha.Update(std::string_view("ab"));
  // Two updates must hash as one stream, giving the digest of "abc".
  sha.Update(std::string_view("c"));
  EXPECT_EQ(sha.FinalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha.FinalHex(), "");  // one use only
  Digest md5(DigestKind::kMd5);
  md5.Update(std::string_view("abc"));
  EXPECT_EQ(md5.FinalHex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(SafeFileTest, CountsTheNamesOfARegularFileOnly) {
  EXPECT_EQ(HardLinkCount(dir_ / "file"), 1u);
  std::filesystem::create_hard_link(dir_ / "file", dir_ / "second name");
  EXPECT_EQ(HardLinkCount(dir_ / "file"), 2u);
  EXPECT_EQ(HardLinkCount(dir_ / "second name"), 2u);
  std::filesystem::create_symlink(dir_ / "file", dir_ / "link");
  EXPECT_FALSE(HardLinkCount(dir_ / "link"));  // the link is not followed
  EXPECT_FALSE(HardLinkCount(dir_));
  EXPECT_FALSE(HardLinkCount(dir_ / "missing"));
}

}  // namespace
}  // namespace vantorix::platform
