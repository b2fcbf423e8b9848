/*
 * Turns the kernel's diskstats table into counters keyed by device name. ReadDiskStats parses the
 * whole table on each call and then picks out one device.
 */
#include "Platform/disk_stats.h"

#include <sstream>
#include <vector>

#include "Platform/paths.h"
#include "Platform/safe_file.h"

namespace vantorix::platform {

std::map<std::string, DiskStatsCounters> ParseDiskStats(std::string_view text) {
  std::map<std::string, DiskStatsCounters> counters;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // major minor name reads merged sectors ms writes merged sectors ms in-flight io-ms weighted-ms ...
    std::istringstream fields(line);
    std::string major, minor, name;
    if (!(fields >> major >> minor >> name)) continue;
    std::vector<std::uint64_t> values;
    // Stops at eleven numbers, so extra columns at the end of a line are ignored; a line with
    // fewer is dropped.
    for (std::uint64_t value = 0; values.size() < 11 && fields >> value;) values.push_back(value);
    if (values.size() < 11) continue;
    DiskStatsCounters c;
    c.reads_completed = values[0];
    // Indexes count from the first number after the name; 1 and 5 are the merged counts, which are
    // not kept.
    c.sectors_read = values[2];
    c.read_time_ms = values[3];
    c.writes_completed = values[4];
    c.sectors_written = values[6];
    c.write_time_ms = values[7];
    c.in_flight = values[8];
    c.io_time_ms = values[9];
    counters[name] = c;
  }
  return counters;
}

std::optional<DiskStatsCounters> ReadDiskStats(std::string_view device_name) {
  // An unreadable table, an unlisted device and a standard exception thrown on the way all give
  // nullopt.
  try {
    const std::optional<std::string> text = ReadRegularFileText(SysPath("proc/diskstats"), 4 * 1024 * 1024);
    if (!text) return std::nullopt;
    const auto all = ParseDiskStats(*text);
    const auto found = all.find(std::string(device_name));
    if (found == all.end()) return std::nullopt;
    return found->second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vantorix::platform
