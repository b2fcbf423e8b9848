// Which files found on disk this privileged process may run or parse: the
// file and its folder must be owned by root or by us and writable by nobody
// else; a program needs an execute bit as well.

#include "Platform/executable_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace vantorix::platform {
namespace {

struct Case {
  const char* name;
  mode_t folder_mode;
  mode_t file_mode;
  bool data_trusted;
  bool program_trusted;
};

TEST(ExecutableTrustTest, FileAndFolderModesDecide) {
  const std::vector<Case> cases = {
      {"private data file", 0700, 0600, true, false},
      {"installed program", 0755, 0755, true, true},
      {"group-writable folder", 0775, 0600, false, false},
      {"world-writable folder", 0777, 0755, false, false},
      {"group-writable file", 0755, 0660, false, false},
      {"world-writable file", 0755, 0646, false, false},
      {"sticky world-writable folder", 01777, 0600, false, false},
  };
  for (const Case& c : cases) {
    testing::TempFolder temp;
    const std::filesystem::path folder = temp.path() / "database";
    std::filesystem::create_directory(folder);
    const std::filesystem::path file = folder / "model.dat";
    testing::WriteFile(file, "weights");
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0) << c.name;
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0) << c.name;
    EXPECT_EQ(IsTrustedDataFile(file), c.data_trusted) << c.name;
    EXPECT_EQ(IsTrustedExecutable(file), c.program_trusted) << c.name;
  }
}

TEST(ExecutableTrustTest, OnlyRegularFilesThatExist) {
  testing::TempFolder temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
  EXPECT_FALSE(IsTrustedDataFile(temp.path() / "missing.dat"));
  EXPECT_FALSE(IsTrustedDataFile(temp.path())) << "a folder is not a data file";
  EXPECT_FALSE(IsTrustedDataFile(""));
}

TEST(ExecutableTrustTest, LinkIsJudgedByWhatItPointsTo) {
  testing::TempFolder temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
  const std::filesystem::path open_folder = temp.path() / "open";
  std::filesystem::create_directory(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  testing::WriteFile(open_folder / "model.dat", "planted");
  ASSERT_EQ(::chmod((open_folder / "model.dat").c_str(), 0600), 0);
  // A link in a private folder to a file that anyone could have replaced.
  std::filesystem::create_symlink(open_folder / "model.dat", temp.path() / "model.dat");
  EXPECT_FALSE(IsTrustedDataFile(temp.path() / "model.dat"));
}

}  // namespace
}  // namespace vantorix::platform
