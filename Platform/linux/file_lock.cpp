/*
 * Takes an exclusive flock on a file without waiting, and checks later that a descriptor still
 * locks the file at that path. The lock lives with the open descriptor, so the caller keeps the
 * UniqueFd as long as it needs the lock.
 */
#include "Platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace vantorix::platform {
namespace {

bool LockWithoutWaiting(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

UniqueFd TryLockFile(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd && !LockWithoutWaiting(fd.Get())) fd.Reset();
  return fd;
}

bool HoldsFileLock(int fd, const std::filesystem::path& path) {
  if (fd < 0) return false;
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  // A file deleted and created again has another inode, so a lock on the old one no longer counts.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  // Repeating flock on a descriptor that already holds the lock succeeds.
  return LockWithoutWaiting(fd);
}

}  // namespace vantorix::platform
