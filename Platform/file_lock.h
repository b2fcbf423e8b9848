#pragma once
// An exclusive advisory lock on a named file (in place of a file opened
// without sharing), never waited for.
//
// Contract
// - The lock belongs to the open file, so it passes with a copy of the
//   descriptor (to a child as an inherited descriptor) and goes with the last
//   descriptor of it, also when its holder dies: no stale lock stays behind.
// - The file is opened close-on-exec and never through a symbolic link; it is
//   created (mode 0600) when missing, its folder is not.
// - All functions are thread-safe; nothing throws.

#include <filesystem>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

// The file at path opened and locked; empty when another open file holds the
// lock or the file cannot be opened.
UniqueFd TryLockFile(const std::filesystem::path& path);

// True when fd is open on the file that path names now (not one since
// replaced under that name) and holds its lock: on a descriptor that holds
// the lock, or a copy of it, the lock is taken again at once.
bool HoldsFileLock(int fd, const std::filesystem::path& path);

}  // namespace vantorix::platform
