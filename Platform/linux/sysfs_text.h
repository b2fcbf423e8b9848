#pragma once
// Small readers of one-value sysfs and procfs files, shared by the storage
// backends. Internal to the Linux backend.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorix::platform::linux_backend {

// The file's text with surrounding blanks (" \t\n\r") removed; empty when unreadable.
std::string ReadTrimmedText(const std::filesystem::path& path);

// The file's text as an unsigned decimal number; nullopt when unreadable or not a number.
std::optional<std::uint64_t> ReadUnsigned(const std::filesystem::path& path);

}  // namespace vantorix::platform::linux_backend
