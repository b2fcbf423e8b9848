#include "Platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorix::platform {
namespace {

bool Failed(int* error, int code) {
  if (error != nullptr) *error = code;
  return false;
}

}  // namespace

std::optional<NewFile> NewFile::Create(const std::filesystem::path& path, unsigned mode, int* error) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (!fd) {
    Failed(error, errno);
    return std::nullopt;
  }
  return NewFile(std::move(fd));
}

bool NewFile::Write(std::string_view bytes, int* error) {
  if (!fd_) return Failed(error, EBADF);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Failed(error, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool NewFile::Commit(int* error) {
  if (!fd_) return Failed(error, EBADF);
  int first = 0;
  if (::fsync(fd_.Get()) != 0) first = errno;
  // close reports a delayed write error (NFS, quota) that fsync may not.
  if (::close(fd_.Release()) != 0 && first == 0) first = errno;
  return first == 0 || Failed(error, first);
}

bool CreatePrivateFolder(const std::filesystem::path& path, int* error) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return Failed(error, errno);
}

}  // namespace vantorix::platform
