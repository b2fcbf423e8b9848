#pragma once
// A file written only at its end, for logs: every Write is one append of the
// whole text (records of several processes never interleave within a line),
// and the descriptor is close-on-exec, so no child program inherits it.
// Not thread-safe: one owner at a time. Never throws.

#include <filesystem>
#include <string_view>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

class AppendFile {
 public:
  // Opens path for appending, creating it (mode 0640 before the umask) when
  // missing; any file held before is closed first. False when it cannot be
  // opened (a folder, no permission, a missing parent).
  bool Open(const std::filesystem::path& path);
  bool IsOpen() const noexcept { return fd_.Valid(); }
  void Close() noexcept { fd_.Reset(); }
  // Appends all of text; false when any of it could not be written.
  bool Write(std::string_view text);

 private:
  UniqueFd fd_;
};

}  // namespace vantorix::platform
