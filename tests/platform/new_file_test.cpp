// Files made under a fresh name and private folders: the name must be free,
// a link there is never followed, and what Commit reports is what is on disk.

#include "Platform/new_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WriteFile;

unsigned NewFileModeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(NewFile, WritesFromTheStartAndCommitsToDisk) {
  TempFolder folder;
  const fs::path path = folder.path() / "package.part";
  int error = -1;
  std::optional<NewFile> file = NewFile::Create(path, 0600, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_TRUE(file->Write("first "));
  EXPECT_TRUE(file->Write(std::string(200000, 'x')));
  EXPECT_TRUE(file->Commit(&error));
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(ReadFile(path), "first " + std::string(200000, 'x'));
  EXPECT_EQ(NewFileModeOf(path), 0600u);
  // Once committed nothing more goes in, and saying so is no crash.
  EXPECT_FALSE(file->Write("late", &error));
  EXPECT_EQ(error, EBADF);
  EXPECT_FALSE(file->Commit());
}

TEST(NewFile, RefusesATakenNameWhateverHoldsIt) {
  TempFolder folder;
  WriteFile(folder.path() / "file", "old");
  fs::create_symlink(folder.path() / "elsewhere", folder.path() / "dangling");
  fs::create_symlink(folder.path() / "file", folder.path() / "link");
  fs::create_directory(folder.path() / "folder");
  for (const char* name : {"file", "dangling", "link", "folder"}) {
    int error = 0;
    EXPECT_FALSE(NewFile::Create(folder.path() / name, 0644, &error)) << name;
    EXPECT_EQ(error, EEXIST) << name;
  }
  // Nothing was written through the links.
  EXPECT_EQ(ReadFile(folder.path() / "file"), "old");
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
  int error = 0;
  EXPECT_FALSE(NewFile::Create(folder.path() / "missing" / "file", 0644, &error));
  EXPECT_EQ(error, ENOENT);
}

TEST(PrivateFolder, IsNewAndOnlyOurs) {
  TempFolder folder;
  const fs::path made = folder.path() / "0123456789abcdef";
  int error = 0;
  ASSERT_TRUE(CreatePrivateFolder(made, &error)) << error;
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(NewFileModeOf(made), 0700u);
  // A second creation under the name, or one over a link, fails: the caller
  // learns the name is taken and picks another.
  EXPECT_FALSE(CreatePrivateFolder(made, &error));
  EXPECT_EQ(error, EEXIST);
  fs::create_symlink(folder.path() / "target", folder.path() / "link");
  EXPECT_FALSE(CreatePrivateFolder(folder.path() / "link", &error));
  EXPECT_EQ(error, EEXIST);
  EXPECT_FALSE(fs::exists(folder.path() / "target"));
  EXPECT_FALSE(CreatePrivateFolder(folder.path() / "no" / "parent", &error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace vantorix::platform
