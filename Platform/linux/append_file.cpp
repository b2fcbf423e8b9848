/*
 * Opens a file for appending, creating it when missing, and adds records to its end. Append notes
 * where the file ended, so that a record written only in part can be cut off again.
 */
#include "Platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/linux/fd_write.h"

namespace vantorix::platform {

std::optional<AppendFile> AppendFile::Open(const std::filesystem::path& path, int* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    linux_backend::FailWithErrno(error, errno);
    return std::nullopt;
  }
  AppendFile file;
  file.fd_.Reset(fd);
  return file;
}

bool AppendFile::Append(std::string_view record, int* error) {
  if (!fd_.Valid()) return linux_backend::FailWithErrno(error, EBADF);
  // The end before this record: what a failed write must cut back to.
  const off_t start = ::lseek(fd_.Get(), 0, SEEK_END);
  std::size_t written = 0;
  const int code = linux_backend::WriteFully(fd_.Get(), record, &written);
  if (code == 0) return true;
  // If the file ended at 100 and 30 of 50 bytes were written, it goes back from 130 to 100. A
  // failed cut is ignored; the caller still gets the write's error.
  if (written > 0 && start >= 0) (void)!::ftruncate(fd_.Get(), start);
  return linux_backend::FailWithErrno(error, code);
}

std::optional<std::uint64_t> AppendFile::Size() const {
  struct stat st {};
  if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void WriteToStandardError(std::string_view text) noexcept { (void)linux_backend::WriteFully(STDERR_FILENO, text); }

}  // namespace vantorix::platform
