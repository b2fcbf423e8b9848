#pragma once
// The lock of one update run, whatever its road: an exclusive file lock
// (flock) on the data folder's "update.lock", never waited for. The service
// takes it together with its run flag; on the hand-off the locked descriptor
// passes to the updater program, which keeps it for its whole run (or takes
// the lock itself when it was started without one). The lock goes with the
// last descriptor of it, also when its holder dies, so no stale lock stays
// behind.
//
// Thread safety: no state; every function may be called from any thread.

#include <filesystem>

#include "Platform/unique_fd.h"

namespace Vantorix {

// DataDir() / "update.lock".
std::filesystem::path UpdateLockPath();

// The file at path (created, with its folder, when missing) opened and
// locked; empty when another descriptor holds the lock or the file cannot be
// opened.
vantorix::platform::UniqueFd TryLockUpdates(const std::filesystem::path& path);

// True when fd is open on the file at path and holds its lock (an inherited
// locked descriptor does; the lock is taken on it without waiting).
bool HoldsUpdateLock(int fd, const std::filesystem::path& path);

}  // namespace Vantorix
