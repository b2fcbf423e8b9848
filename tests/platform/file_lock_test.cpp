// The exclusive file lock: one holder at a time, held through a copy of the
// descriptor, gone with the last descriptor, and tied to the file the name
// holds now.

#include "Platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using vantorix::testing::TempFolder;
using vantorix::testing::WriteFile;

TEST(FileLock, OneHolderAtATimeAndFreedWithItsLastDescriptor) {
  TempFolder folder;
  const fs::path path = folder.path() / "update.lock";
  UniqueFd held = TryLockFile(path);
  ASSERT_TRUE(held);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(TryLockFile(path));
  EXPECT_TRUE(HoldsFileLock(held.Get(), path));
  EXPECT_EQ(::fcntl(held.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // A copy (what a child inherits) holds it too; another open of the file does not.
  UniqueFd copy(::dup(held.Get()));
  UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(HoldsFileLock(copy.Get(), path));
  EXPECT_FALSE(HoldsFileLock(other.Get(), path));
  EXPECT_FALSE(HoldsFileLock(-1, path));

  held.Reset();
  EXPECT_FALSE(TryLockFile(path));  // the copy still holds it
  copy.Reset();
  EXPECT_TRUE(TryLockFile(path));
}

TEST(FileLock, ALockedFileSinceReplacedUnderItsNameIsNotHeld) {
  TempFolder folder;
  const fs::path path = folder.path() / "update.lock";
  UniqueFd held = TryLockFile(path);
  ASSERT_TRUE(held);
  WriteFile(folder.path() / "new", "");
  fs::rename(folder.path() / "new", path);
  EXPECT_FALSE(HoldsFileLock(held.Get(), path));
  fs::remove(path);
  EXPECT_FALSE(HoldsFileLock(held.Get(), path));
}

TEST(FileLock, NeverOpensThroughALink) {
  TempFolder folder;
  WriteFile(folder.path() / "target", "");
  fs::create_symlink(folder.path() / "target", folder.path() / "update.lock");
  EXPECT_FALSE(TryLockFile(folder.path() / "update.lock"));
  EXPECT_FALSE(TryLockFile(folder.path() / "missing" / "update.lock"));  // the folder is not made
}

}  // namespace
}  // namespace vantorix::platform
