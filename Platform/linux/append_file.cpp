#include "Platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorix::platform {

std::optional<AppendFile> AppendFile::Open(const std::filesystem::path& path, int* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  AppendFile file;
  file.fd_.Reset(fd);
  return file;
}

bool AppendFile::Append(std::string_view record, int* error) {
  if (!fd_.Valid()) {
    if (error != nullptr) *error = EBADF;
    return false;
  }
  // The end before this record: what a failed write must cut back to.
  const off_t start = ::lseek(fd_.Get(), 0, SEEK_END);
  std::size_t written = 0;
  while (written < record.size()) {
    const ssize_t n = ::write(fd_.Get(), record.data() + written, record.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = n < 0 ? errno : ENOSPC;
      if (written > 0 && start >= 0) (void)!::ftruncate(fd_.Get(), start);
      if (error != nullptr) *error = saved;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> AppendFile::Size() const {
  struct stat st {};
  if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void WriteToStandardError(std::string_view text) noexcept {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace vantorix::platform
