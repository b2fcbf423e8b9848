/*
 * Creates a file that must not exist yet, writes to it through an owned descriptor and flushes it
 * to disk. Create hands out the object, Write may follow any number of times, and Commit ends its
 * use by syncing and closing, after which Write and Commit report EBADF.
 */
#include "Platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/linux/fd_write.h"

namespace vantorix::platform {

using linux_backend::FailWithErrno;

std::optional<NewFile> NewFile::Create(const std::filesystem::path& path, unsigned mode, int* error) {
  // O_EXCL makes a name already in use fail with EEXIST instead of reopening that file. The
  // process umask still narrows mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (!fd) {
    FailWithErrno(error, errno);
    return std::nullopt;
  }
  return NewFile(std::move(fd));
}

bool NewFile::Write(std::string_view bytes, int* error) {
  if (!fd_) return FailWithErrno(error, EBADF);
  const int code = linux_backend::WriteFully(fd_.Get(), bytes);
  return code == 0 || FailWithErrno(error, code);
}

bool NewFile::Commit(int* error) {
  if (!fd_) return FailWithErrno(error, EBADF);
  int first = 0;
  // The first failure is the one reported; close runs even after a failed fsync.
  if (::fsync(fd_.Get()) != 0) first = errno;
  // close reports a delayed write error (NFS, quota) that fsync may not.
  if (::close(fd_.Release()) != 0 && first == 0) first = errno;
  return first == 0 || FailWithErrno(error, first);
}

bool CreatePrivateFolder(const std::filesystem::path& path, int* error) {
  // An existing folder fails with EEXIST, so true means this call made it.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return FailWithErrno(error, errno);
}

}  // namespace vantorix::platform
