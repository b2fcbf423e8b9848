#pragma once
// Reading files that other users may control, safely enough for a root process.
//
// Every open refuses a symbolic link as the last path component (O_NOFOLLOW),
// never blocks on a FIFO or device (O_NONBLOCK) and accepts regular files only
// (fstat after open, so the file checked is the file read). Reads are bounded
// by the caller's byte limit. All functions are thread-safe and never throw.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorix::platform {

// What identifies one version of a file: replacing or rewriting it changes
// at least one of these.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size_bytes = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since 1970
  bool operator==(const FileIdentity&) const = default;
};

// Identity of the file at path (the link itself is not followed; a link,
// directory or missing file gives nullopt).
std::optional<FileIdentity> StatRegularFile(const std::filesystem::path& path);

// How many names (hard links) the regular file at path has, the link itself
// not followed; nullopt for a link, directory or missing file. A file with
// more than one name may be reached, and changed, through another.
std::optional<std::uint64_t> HardLinkCount(const std::filesystem::path& path);

enum class FileReadStatus {
  kComplete,      // read to the end of the file
  kLimitReached,  // stopped at the caller's byte limit; the rest was not read
  kStopped,       // the consumer asked to stop
  kOpenFailed,    // missing, unreadable, or a symbolic link
  kNotRegular,    // a directory, FIFO, socket or device
  kReadFailed,
};

// Streams the file in blocks of block_bytes to consume, at most max_bytes in
// all. consume returns false to stop early (kStopped). identity (optional)
// receives the identity of the opened file.
FileReadStatus ReadRegularFileBlocks(const std::filesystem::path& path, std::uint64_t max_bytes,
                                     std::size_t block_bytes,
                                     const std::function<bool(std::span<const std::byte>)>& consume,
                                     FileIdentity* identity = nullptr);

// The whole file as text; nullopt when it cannot be read safely or is larger
// than max_bytes.
std::optional<std::string> ReadRegularFileText(const std::filesystem::path& path, std::uint64_t max_bytes);

// The file's lines in order, without their "\n" (the last one needs none),
// read in blocks: only the line being handed over is held, so a large file
// costs its longest line and a block, not its size. A reader that kept the
// whole text of a large file left memory of several times its size behind in
// a worker thread's heap. consume answers false to stop (kStopped); at the
// byte limit the unfinished line is not handed over (kLimitReached).
FileReadStatus ReadRegularFileLines(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    const std::function<bool(std::string_view)>& consume);

}  // namespace vantorix::platform
