#pragma once
// Small text helpers shared by the procfs and sysfs parsers of this backend.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/linux/sysfs_text.h"

namespace vantorix::platform {

inline std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Whole-text unsigned number; false for empty text, signs, junk or overflow.
template <typename T>
bool ParseUnsigned(std::string_view text, T& out) {
  static_assert(std::is_unsigned_v<T>);
  if (text.empty()) return false;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

inline bool ParseSigned(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

inline std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

// "1234 kB" -> bytes; a bare number counts as bytes. 0 when unreadable.
inline std::uint64_t ParseKbValue(std::string_view value) {
  const auto parts = SplitBlanks(value);
  std::uint64_t number = 0;
  if (parts.empty() || !ParseUnsigned(parts[0], number)) return 0;
  if (parts.size() > 1 && (parts[1] == "kB" || parts[1] == "KiB")) return number * 1024;
  if (parts.size() > 1 && parts[1] == "MiB") return number * 1024 * 1024;
  if (parts.size() > 1 && parts[1] == "GiB") return number * 1024 * 1024 * 1024;
  return number;
}

// Reads an open descriptor holding a file that the kernel produces in one
// piece (procfs files report size 0): a read that returns less than asked for
// is the end, so small files cost a single read. Right for regular files and
// the one-record files of a process (stat, status, statm, io, cmdline); not
// for tables (/proc/net/tcp, mountinfo, diskstats), whose reads each hand out
// only whole lines: ReadWholeFile reads those.
inline std::optional<std::string> ReadAllFromFd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof(buffer)) break;
  }
  return text;
}

// A whole file, read until a read returns nothing: a procfs table hands out
// whole lines per read, so a short read is not its end.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  return linux_backend::ReadFileText(path, std::numeric_limits<std::size_t>::max());
}

}  // namespace vantorix::platform
