#pragma once
// Small readers shared by the Linux backends (not a facility of its own).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform::linux_backend {

// Whole file, at most max_bytes; nullopt when it cannot be opened.
std::optional<std::string> ReadFileText(const std::filesystem::path& path, std::size_t max_bytes = 1 << 20);
// First line without trailing blanks and line ends; nullopt when unreadable.
std::optional<std::string> ReadLine(const std::filesystem::path& path);
// A decimal integer file (sysfs attributes); nullopt when unreadable or malformed.
std::optional<std::int64_t> ReadInt(const std::filesystem::path& path);
// Removes leading and trailing blanks, tabs, CR and LF.
std::string Trim(std::string_view text);
// A one-value sysfs file (at most 64 KiB), trimmed; empty when unreadable.
std::string ReadTrimmedText(const std::filesystem::path& path);
// "0-3,5,7-8" -> {0,1,2,3,5,7,8}; malformed parts are skipped, and so are
// ranges of more than 65537 CPUs and those that would take the list past
// kMaxCpuListEntries (far above any machine's count), so a bad list costs
// bounded time and memory.
inline constexpr std::size_t kMaxCpuListEntries = 1 << 17;
std::vector<int> ParseCpuList(std::string_view list);
// Entries of a directory whose names begin with prefix followed by digits,
// sorted by that number: {number, path}.
std::vector<std::pair<int, std::filesystem::path>> NumberedEntries(const std::filesystem::path& dir,
                                                                   std::string_view prefix);

}  // namespace vantorix::platform::linux_backend
