/*
 * Joins the update lock's fixed path to the platform's file lock calls, so code here deals in
 * descriptors and paths only.
 */
#include "Core/service-engine/update/update_lock.h"

#include <system_error>

#include "Core/service-engine/update/update_folders.h"
#include "Platform/file_lock.h"

namespace Vantorix {

std::filesystem::path UpdateLockPath() { return DataDir() / "update.lock"; }

vantorix::platform::UniqueFd TryLockUpdates(const std::filesystem::path& path) {
  std::error_code ignored;
  // A failure here is ignored: the lock file then cannot be opened, and the caller gets an empty
  // descriptor.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  return vantorix::platform::TryLockFile(path);
}

bool HoldsUpdateLock(int fd, const std::filesystem::path& path) { return vantorix::platform::HoldsFileLock(fd, path); }

}  // namespace Vantorix
