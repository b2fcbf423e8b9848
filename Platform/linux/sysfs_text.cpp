/*
 * Turns small kernel text files and directories into strings, integers, CPU lists and numbered
 * entries. File reads go through ReadFileText, which caps the size; ReadLine and ReadTrimmedText
 * trim its result, and ReadInt parses what ReadLine returns. Failure shows as nullopt, an empty
 * string or a shorter list, depending on the function. No state is kept between calls, so they can
 * come in any order.
 */
#include "Platform/linux/sysfs_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "Platform/unique_fd.h"

namespace vantorix::platform::linux_backend {

std::optional<std::string> ReadFileText(const std::filesystem::path& path, std::size_t max_bytes) {
  // Read into a small buffer rather than a string of max_bytes: most files
  // read here are a sysfs or procfs line, read every second, and zeroing a
  // fresh megabyte for each (the heap hands it out as new pages) cost more
  // than everything else the collector does with them.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (text.size() < max_bytes) {
    // The request shrinks to the room left under the cap: with max_bytes 20000, a full first read
    // of 16384 leaves at most 3616 for the next. A longer file is cut without notice.
    const ssize_t n = ::read(fd.Get(), buffer, std::min(sizeof(buffer), max_bytes - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error part way through drops the text gathered so far, so partial content is not passed
      // off as a whole file.
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string ReadTrimmedText(const std::filesystem::path& path) {
  return Trim(ReadFileText(path, 64 * 1024).value_or(""));
}

std::optional<std::string> ReadLine(const std::filesystem::path& path) {
  auto text = ReadFileText(path, 64 * 1024);
  if (!text) return std::nullopt;
  const auto end = text->find('\n');
  // Without a newline the whole text is the line. An empty file gives an empty string, not
  // nullopt.
  if (end != std::string::npos) text->resize(end);
  return Trim(*text);
}

std::optional<std::int64_t> ReadInt(const std::filesystem::path& path) {
  const auto line = ReadLine(path);
  if (!line || line->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* first = line->data();
  const char* last = first + line->size();
  // from_chars takes a minus sign but not a plus.
  if (*first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // Requiring ptr to reach the end rejects text such as "12 kB" instead of returning 12.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::vector<int> ParseCpuList(std::string_view list) {
  std::vector<int> cpus;
  std::string text = Trim(list);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    // For "0-3,5" the first pass takes "0-3" and leaves "5"; the next finds no comma, takes the
    // remainder and empties rest, which ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    int lo = 0;
    int hi = 0;
    const auto dash = part.find('-');
    const std::string_view a = part.substr(0, dash);
    auto r1 = std::from_chars(a.data(), a.data() + a.size(), lo);
    if (r1.ec != std::errc() || r1.ptr != a.data() + a.size()) continue;
    hi = lo;
    if (dash != std::string_view::npos) {
      const std::string_view b = part.substr(dash + 1);
      auto r2 = std::from_chars(b.data(), b.data() + b.size(), hi);
      // A leading dash leaves a empty and was rejected above, so lo is not negative; with hi < lo
      // tested first, hi - lo cannot overflow.
      if (r2.ec != std::errc() || r2.ptr != b.data() + b.size() || hi < lo || hi - lo > 65536) continue;
    }
    const auto count = static_cast<std::size_t>(static_cast<std::int64_t>(hi) - lo + 1);
    // The size never passes the limit, so this subtraction cannot wrap. Duplicates count towards
    // the limit because they are removed only at the end.
    if (count > kMaxCpuListEntries - cpus.size()) continue;
    // Counted apart from the CPU number: hi may be the largest int.
    for (std::size_t i = 0; i < count; ++i) cpus.push_back(lo + static_cast<int>(i));
  }
  std::sort(cpus.begin(), cpus.end());
  // unique drops only neighbouring duplicates, hence the sort first: "2,0-2" becomes 0, 1, 2.
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::vector<std::pair<int, std::filesystem::path>> NumberedEntries(const std::filesystem::path& dir,
                                                                   std::string_view prefix) {
  std::vector<std::pair<int, std::filesystem::path>> entries;
  std::error_code ec;
  // The error_code overloads end the loop on failure instead of throwing; a missing directory
  // gives an empty list.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    int number = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    const auto [ptr, err] = std::from_chars(first, last, number);
    // With prefix "cpu", "cpu12" yields 12 while "cpufreq" is skipped.
    if (err != std::errc() || ptr != last) continue;
    entries.emplace_back(number, it->path());
  }
  // Pairs compare by number first, so cpu2 comes before cpu10.
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace vantorix::platform::linux_backend
