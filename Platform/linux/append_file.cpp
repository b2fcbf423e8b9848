#include "Platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantorix::platform {

bool AppendFile::Open(const std::filesystem::path& path) {
  fd_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  return fd_.Valid();
}

bool AppendFile::Write(std::string_view text) {
  if (!fd_.Valid()) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd_.Get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vantorix::platform
