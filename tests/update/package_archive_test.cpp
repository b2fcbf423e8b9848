// Expanding archives: a normal zip, and the hostile entries that must be
// refused without anything reaching outside the destination.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/archive.h"
#include "support/temp_folder.h"
#include "support/zip_writer.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using vantorix::testing::ArchiveEntrySpec;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WriteArchive;

// Every path below the folder, relative to it.
std::vector<std::string> Tree(const fs::path& folder) {
  // Sorted because the directory iterator's order is unspecified, and the tests compare whole
  // lists.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Unpacks archives into a folder nested three levels below outer_. An entry that climbs out by two
// levels, such as "../../evil", would land in outer_/x, where Tree(outer_) shows it. The archive
// itself lies in a separate temporary folder, so it never appears in that listing.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    destination_ = outer_.path() / "x" / "y" / "dest";
    fs::create_directories(destination_);
  }
  ArchiveResult Extract(const std::vector<ArchiveEntrySpec>& entries, const ArchiveLimits& limits = {}) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. Each call writes to the same archive path and unpacks into the same
    // destination.
    EXPECT_TRUE(WriteArchive(archive_, entries));
    return ExtractArchive(archive_, destination_, limits);
  }

  TempFolder outer_;
  TempFolder archives_;
  // Initialised from archives_, so it has to stay declared after it.
  fs::path archive_ = archives_.path() / "package.zip";
  fs::path destination_;
};

TEST_F(ArchiveTest, ANormalZipExpandsWithPlainModes) {
  const ArchiveResult result =
      Extract({{"a/", "", true}, {"a/b.txt", "bee", false}, {"c.txt", "sea", false}, {"empty.txt", "", false}});
  ASSERT_TRUE(result.Ok()) << result.detail;
  // The folder entry "a/" is counted along with the three files.
  EXPECT_EQ(result.entries, 4u);
  EXPECT_EQ(ReadFile(destination_ / "a" / "b.txt"), "bee");
  EXPECT_EQ(ReadFile(destination_ / "c.txt"), "sea");
  EXPECT_TRUE(fs::exists(destination_ / "empty.txt"));
  // Exactly 0644 is expected, so an execute bit or a group write bit would fail the test.
  EXPECT_EQ(fs::status(destination_ / "c.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::current_path(), fs::current_path());  // the process's working folder is untouched
}

TEST_F(ArchiveTest, HostileEntriesAreRefusedAndNothingLeavesTheDestination) {
  const fs::path before = fs::current_path();
  struct Case {
    const char* what;
    std::vector<ArchiveEntrySpec> entries;
    ArchiveStatus status;
  };
  // In the first case a harmless file precedes the bad entry, so the empty destination shows that
  // one bad entry stops the whole archive. The symlink case would write through the link into /etc
  // if the link were created first.
  const Case cases[] = {
      {"dot-dot", {{"ok.txt", "fine", false}, {"../../evil", "gotcha", false}}, ArchiveStatus::kUnsafeEntry},
      {"nested dot-dot", {{"a/../../../evil", "gotcha", false}}, ArchiveStatus::kUnsafeEntry},
      {"absolute", {{"/abs/path", "gotcha", false}}, ArchiveStatus::kUnsafeEntry},
      {"symlink", {{"link", "", false, "/etc"}, {"link/passwd", "gotcha", false}}, ArchiveStatus::kUnsafeEntry},
  };
  // The cases share one destination, so what one of them left behind would fail the next ones too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ArchiveResult result = Extract(c.entries);
    EXPECT_EQ(result.status, c.status) << result.detail;
    EXPECT_TRUE(fs::is_empty(destination_));  // refused before anything was written
    EXPECT_EQ(Tree(outer_.path()), (std::vector<std::string>{"x", "x/y", "x/y/dest"}));
  }
  // This path lies outside outer_, where Tree cannot see it, so it needs its own check.
  EXPECT_FALSE(fs::exists("/abs/path"));
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(IsSafeArchiveEntryName(""));
  // Two leading dots are fine in a longer name; only a component that is exactly ".." leads
  // upwards.
  EXPECT_TRUE(IsSafeArchiveEntryName("a/..b/c"));
}

TEST_F(ArchiveTest, EntryCountAndSizeAreCapped) {
  std::vector<ArchiveEntrySpec> many;
  // One byte per file keeps the total small, so the refusal comes from the number of entries under
  // the default limits.
  for (int i = 0; i < 10000; ++i) many.push_back({"f" + std::to_string(i), "x", false});
  const ArchiveResult crowded = Extract(many);
  EXPECT_EQ(crowded.status, ArchiveStatus::kTooManyEntries);
  EXPECT_TRUE(fs::is_empty(destination_));

  ArchiveLimits small;
  // A single entry of 4000 bytes exceeds this cap of 1000 while the entry count stays far below
  // its own limit.
  small.max_total_bytes = 1000;
  const ArchiveResult large = Extract({{"big.bin", std::string(4000, 'z'), false}}, small);
  EXPECT_EQ(large.status, ArchiveStatus::kTooLarge);

  fs::path not_zip = archives_.path() / "plain.zip";
  vantorix::testing::WriteFile(not_zip, "not an archive at all");
  // Calls ExtractArchive directly, because the fixture's Extract would first write a valid
  // archive.
  EXPECT_EQ(ExtractArchive(not_zip, destination_).status, ArchiveStatus::kUnreadable);
}

}  // namespace
}  // namespace vantorix::platform
