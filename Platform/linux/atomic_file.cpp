/*
 * Replaces a file's content so that other processes see either the old file or the complete new
 * one. The content goes to a temporary file in the target's folder, is synced and closed, and only
 * then renamed over the target. A failure up to and including the rename removes the temporary
 * file and leaves the target as it was.
 */
#include "Platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "Platform/linux/fd_write.h"
#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// For "a.json" in process 42 this gives ".a.json.tmp-42-" plus 16 hex digits, so concurrent
// writers of one target rarely pick the same name.
std::string TempName(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.tmp-{}-{:016x}", target.filename().string(), ::getpid(), random());
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view content, std::string* error,
                         unsigned mode) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  struct stat existing {};
  // An existing target keeps its permission bits; the caller's mode counts only when stat fails,
  // as it does for a new file.
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  // The same folder means the same file system, which rename needs to replace the target in one
  // step.
  const std::filesystem::path temp = folder / TempName(target);
  // O_EXCL turns a name that is already taken into an error instead of writing into another
  // writer's file.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return Fail(error, fmt::format("cannot create '{}': {}", temp.string(), std::strerror(errno)));
  ::fchmod(fd.Get(), mode);  // the umask must not narrow the kept mode

  // Callers format the message before this runs, so errno is read before the close and the unlink
  // can change it.
  const auto abandon = [&](std::string text) {
    fd.Reset();
    ::unlink(temp.c_str());
    return Fail(error, std::move(text));
  };
  if (const int code = linux_backend::WriteFully(fd.Get(), content); code != 0) {
    return abandon(fmt::format("cannot write '{}': {}", temp.string(), std::strerror(code)));
  }
  // Without this sync, a power loss after the rename could leave the target's name on incomplete
  // data.
  if (::fsync(fd.Get()) != 0) return abandon(fmt::format("cannot sync '{}': {}", temp.string(), std::strerror(errno)));
  if (::close(fd.Release()) != 0) {
    ::unlink(temp.c_str());
    return Fail(error, fmt::format("cannot close '{}': {}", temp.string(), std::strerror(errno)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The unlink below may overwrite errno.
    const int saved = errno;
    ::unlink(temp.c_str());
    return Fail(error, fmt::format("cannot replace '{}': {}", target.string(), std::strerror(saved)));
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.Get());  // the rename itself is durable once the folder is synced
  return true;
}

}  // namespace vantorix::platform
