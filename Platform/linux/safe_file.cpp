/*
 * Reads regular files with a byte limit and refuses symbolic links and other file types.
 * ReadRegularFileBlocks does the opening, checking and reading; the text and line readers are
 * callbacks on top of it and pass on or interpret its status. StatRegularFile and the block reader
 * fill FileIdentity the same way, so a caller can compare a file seen earlier with the one
 * actually read.
 */
#include "Platform/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size_bytes = static_cast<std::int64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return id;
}

}  // namespace

std::optional<FileIdentity> StatRegularFile(const std::filesystem::path& path) {
  // lstat describes a link itself, so a symbolic link to a regular file also gives nullopt.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IdentityOf(st);
}

std::optional<std::uint64_t> HardLinkCount(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_nlink);
}

FileReadStatus ReadRegularFileBlocks(const std::filesystem::path& path, std::uint64_t max_bytes,
                                     std::size_t block_bytes,
                                     const std::function<bool(std::span<const std::byte>)>& consume,
                                     FileIdentity* identity) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps a FIFO without a writer from blocking the open before its type can be checked.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) return FileReadStatus::kOpenFailed;
  struct stat st {};
  // Checking the open descriptor, not the path, ties the type and identity to the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return FileReadStatus::kReadFailed;
  if (!S_ISREG(st.st_mode)) return FileReadStatus::kNotRegular;
  if (identity != nullptr) *identity = IdentityOf(st);
  if (block_bytes == 0) block_bytes = 8192;

  std::vector<std::byte> buffer(block_bytes);
  std::uint64_t total = 0;
  while (true) {
    if (total >= max_bytes) {
      // Only report the limit when there is more to read.
      char probe;
      const ssize_t more = ::read(fd.Get(), &probe, 1);
      return more > 0 ? FileReadStatus::kLimitReached : FileReadStatus::kComplete;
    }
    // With a limit of 10000 and blocks of 8192, the second read asks for at most 1808 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, max_bytes - total));
    const ssize_t got = ::read(fd.Get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileReadStatus::kReadFailed;
    }
    if (got == 0) return FileReadStatus::kComplete;
    total += static_cast<std::uint64_t>(got);
    if (!consume(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)))) {
      return FileReadStatus::kStopped;
    }
  }
}

std::optional<std::string> ReadRegularFileText(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::string text;
  FileIdentity identity;
  const auto status = ReadRegularFileBlocks(
      path, max_bytes, 65536,
      [&](std::span<const std::byte> block) {
        // Room for the whole file at once where its size is known: growing
        // block by block leaves the smaller copies behind in the heap.
        if (text.empty() && identity.size_bytes > 0) {
          text.reserve(static_cast<std::size_t>(
              std::min<std::uint64_t>(static_cast<std::uint64_t>(identity.size_bytes), max_bytes)));
        }
        text.append(reinterpret_cast<const char*>(block.data()), block.size());
        return true;
      },
      &identity);
  // A file over the limit gives nullopt, not a shortened text.
  if (status != FileReadStatus::kComplete) return std::nullopt;
  return text;
}

FileReadStatus ReadRegularFileLines(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    const std::function<bool(std::string_view)>& consume) {
  std::string carry;  // the start of a line that the block ended inside
  const auto status = ReadRegularFileBlocks(path, max_bytes, 65536, [&](std::span<const std::byte> block) {
    std::string_view rest(reinterpret_cast<const char*>(block.data()), block.size());
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      bool go_on = true;
      if (carry.empty()) {
        go_on = consume(rest.substr(0, end));
      } else {
        // With blocks "ab" and "c\nd", the carry grows from "ab" to "abc", is delivered and
        // cleared, then holds "d". The view passed to consume is valid only during that call.
        carry.append(rest.substr(0, end));
        go_on = consume(carry);
        carry.clear();
      }
      if (!go_on) return false;
      rest.remove_prefix(end + 1);
    }
    carry.append(rest);
    return true;
  });
  // A last line without a newline is delivered only when the file was read to its end; after a
  // limit or an error the partial line is dropped.
  if (status == FileReadStatus::kComplete && !carry.empty() && !consume(carry)) return FileReadStatus::kStopped;
  return status;
}

}  // namespace vantorix::platform
