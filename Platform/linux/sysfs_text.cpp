#include "Platform/linux/sysfs_text.h"

#include <charconv>

#include "Platform/safe_file.h"

namespace vantorix::platform::linux_backend {

std::string ReadTrimmedText(const std::filesystem::path& path) {
  const std::optional<std::string> text = ReadRegularFileText(path, 64 * 1024);
  if (!text) return {};
  const std::size_t first = text->find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return {};
  const std::size_t last = text->find_last_not_of(" \t\n\r");
  return text->substr(first, last - first + 1);
}

std::optional<std::uint64_t> ReadUnsigned(const std::filesystem::path& path) {
  const std::string text = ReadTrimmedText(path);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vantorix::platform::linux_backend
