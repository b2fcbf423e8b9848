#pragma once
// A file this process creates under a fresh name and fills from the start
// (a download's part file): never one that already exists, never through a
// symbolic link, kept from programs we start.
//
// Contract
// - Create makes the file (O_EXCL | O_NOFOLLOW, close-on-exec) with the given
//   mode less the umask; an existing name fails with EEXIST, so two writers
//   never share one file.
// - Write writes the whole text or reports the failure; Commit flushes the
//   file to disk and closes it, and is the only way to learn that the bytes
//   are on disk. Destroying an uncommitted file closes it and leaves the name
//   for the caller to remove.
// - Errors come back as errno values; nothing throws. One owner at a time.

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

class NewFile {
 public:
  // Empty, with the errno in *error, when the file cannot be made.
  static std::optional<NewFile> Create(const std::filesystem::path& path, unsigned mode, int* error = nullptr);

  bool IsOpen() const { return fd_.Valid(); }
  // True when all of bytes went in.
  bool Write(std::string_view bytes, int* error = nullptr);
  // Flushes to disk and closes; true when both succeeded. The file is closed
  // afterwards either way.
  bool Commit(int* error = nullptr);

 private:
  explicit NewFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Makes one folder that only this user may enter (mode 0700). The name must
// be free: an existing folder, file or link fails with EEXIST, so the folder
// made is always a new one. The parent is not created. False with the errno
// in *error on failure.
bool CreatePrivateFolder(const std::filesystem::path& path, int* error = nullptr);

}  // namespace vantorix::platform
