#pragma once
// A file that takes whole records at its end, for logs.
//
// Contract
// - Opened close-on-exec, created with mode 0640 when missing; every write
//   goes to the end of the file (O_APPEND).
// - Append writes the whole record or none of it: when the file cannot take
//   all of it (disk full, file-size limit, I/O error) the part that got in is
//   cut off again, so a reader never finds half a record.
// - Errors come back as errno values; nothing throws. One owner at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

class AppendFile {
 public:
  AppendFile() = default;
  // Empty, with the errno in *error, when the file cannot be opened.
  static std::optional<AppendFile> Open(const std::filesystem::path& path, int* error = nullptr);

  bool IsOpen() const { return fd_.Valid(); }
  void Close() { fd_.Reset(); }
  // True when the whole record is in the file.
  bool Append(std::string_view record, int* error = nullptr);
  // The file's size now; empty when it cannot be read.
  std::optional<std::uint64_t> Size() const;

 private:
  UniqueFd fd_;
};

// Writes the text to standard error in one call: one line is not interleaved
// with other writers' lines. Best effort; never fails loudly.
void WriteToStandardError(std::string_view text) noexcept;

}  // namespace vantorix::platform
