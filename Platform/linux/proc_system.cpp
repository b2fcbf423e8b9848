/*
 * Turns the text of system-wide proc files into structs and lists the block devices. The Parse
 * functions work on text alone and touch no files, while the Read functions fetch a file through
 * ReadSystemFile and pass its text to the matching parser. An empty optional means that the file
 * could not be read or that a value the parser insists on was missing; the two list parsers drop
 * malformed lines instead. No state is kept between calls, so they can come in any order and each
 * one reads afresh.
 */
#include "Platform/proc_system.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/linux/text_fields.h"
#include "Platform/paths.h"

namespace vantorix::platform {
namespace {

// Fills times by position: fields[0] is the label, so fields[i + 1] belongs to targets[i]. Columns
// after the fourth number are optional, and anything beyond the eighth is ignored. On false, times
// may already be partly written.
bool ParseCpuLine(const std::vector<std::string_view>& fields, CpuTimes& times) {
  std::uint64_t* targets[] = {&times.user,   &times.nice, &times.system,  &times.idle,
                              &times.iowait, &times.irq,  &times.softirq, &times.steal};
  if (fields.size() < 5) return false;  // name plus at least user..idle
  for (std::size_t i = 0; i < 8 && i + 1 < fields.size(); ++i) {
    if (!ParseUnsigned(fields[i + 1], *targets[i])) return false;
  }
  return true;
}

}  // namespace

// Needs a valid "cpu" summary line; without one the whole result is dropped, even if per-processor
// lines were read.
std::optional<SystemStat> ParseSystemStat(std::string_view text) {
  SystemStat stat;
  bool have_total = false;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = SplitBlanks(line);
    if (fields.empty()) return;
    const std::string_view key = fields[0];
    if (key == "cpu") {
      have_total = ParseCpuLine(fields, stat.total);
    } else if (key.size() > 3 && key.substr(0, 3) == "cpu") {
      // The digits after "cpu" give the slot, so "cpu12" goes to per_cpu[12]. A line that fails to
      // parse is skipped without touching the vector.
      std::uint32_t index = 0;
      CpuTimes times;
      if (!ParseUnsigned(key.substr(3), index) || !ParseCpuLine(fields, times)) return;
      // The index comes from the text and sets the vector's size, so this bound keeps one odd line
      // from forcing a huge allocation.
      if (index >= 4096) return;
      // Slots are addressed by processor number, not by line order. With only cpu0 and cpu2
      // present the size becomes 3, and slot 1 keeps a default CpuTimes.
      if (stat.per_cpu.size() <= index) stat.per_cpu.resize(index + 1);
      stat.per_cpu[index] = times;
    } else if (fields.size() >= 2) {
      // Results are ignored here because these counters are optional: a bad one doesn't reject the
      // rest of the file.
      if (key == "ctxt")
        ParseUnsigned(fields[1], stat.context_switches);
      else if (key == "intr")
        ParseUnsigned(fields[1], stat.interrupts);
      else if (key == "processes")
        ParseUnsigned(fields[1], stat.processes_created);
      else if (key == "procs_running")
        ParseUnsigned(fields[1], stat.procs_running);
      else if (key == "procs_blocked")
        ParseUnsigned(fields[1], stat.procs_blocked);
    }
  });
  if (!have_total) return std::nullopt;
  return stat;
}

// Only MemTotal is required. Keys are compared whole, so "SwapCached" is not taken for "Cached".
std::optional<MemInfo> ParseMemInfo(std::string_view text) {
  MemInfo info;
  bool have_total = false;
  ForEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    const std::uint64_t bytes = ParseKbValue(Trim(line.substr(colon + 1)));
    if (key == "MemTotal") {
      info.mem_total_bytes = bytes;
      have_total = true;
    } else if (key == "MemFree")
      info.mem_free_bytes = bytes;
    else if (key == "MemAvailable") {
      info.mem_available_bytes = bytes;
      // Records that the line was there, which lets a caller tell an absent MemAvailable from one
      // that reads zero.
      info.has_mem_available = true;
    } else if (key == "Buffers")
      info.buffers_bytes = bytes;
    else if (key == "Cached")
      info.cached_bytes = bytes;
    else if (key == "Active(file)")
      info.active_file_bytes = bytes;
    else if (key == "Inactive(file)")
      info.inactive_file_bytes = bytes;
    else if (key == "Dirty")
      info.dirty_bytes = bytes;
    else if (key == "Writeback")
      info.writeback_bytes = bytes;
    else if (key == "Committed_AS")
      info.committed_as_bytes = bytes;
    else if (key == "CommitLimit")
      info.commit_limit_bytes = bytes;
    else if (key == "SReclaimable")
      info.slab_reclaimable_bytes = bytes;
    else if (key == "SUnreclaim")
      info.slab_unreclaimable_bytes = bytes;
    else if (key == "KernelStack")
      info.kernel_stack_bytes = bytes;
    else if (key == "PageTables")
      info.page_tables_bytes = bytes;
    else if (key == "SwapTotal")
      info.swap_total_bytes = bytes;
    else if (key == "SwapFree")
      info.swap_free_bytes = bytes;
  });
  if (!have_total) return std::nullopt;
  return info;
}

// Picks the target field by name first and parses once at the end, so unknown names cost no
// parsing. One known counter with a valid number is enough for a result.
std::optional<VmStat> ParseVmStat(std::string_view text) {
  VmStat stat;
  bool any = false;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = SplitBlanks(line);
    if (fields.size() < 2) return;
    std::uint64_t* target = nullptr;
    if (fields[0] == "pgfault")
      target = &stat.page_faults;
    else if (fields[0] == "pgmajfault")
      target = &stat.major_page_faults;
    else if (fields[0] == "pgpgin")
      target = &stat.pages_paged_in;
    else if (fields[0] == "pgpgout")
      target = &stat.pages_paged_out;
    else if (fields[0] == "pswpin")
      target = &stat.pages_swapped_in;
    else if (fields[0] == "pswpout")
      target = &stat.pages_swapped_out;
    if (target != nullptr && ParseUnsigned(fields[1], *target)) any = true;
  });
  if (!any) return std::nullopt;
  return stat;
}

std::vector<DiskStat> ParseDiskStats(std::string_view text) {
  std::vector<DiskStat> disks;
  ForEachLine(text, [&](std::string_view line) {
    const auto f = SplitBlanks(line);
    // Three leading fields (major, minor, name) plus eleven counters make 14; further columns are
    // accepted and ignored.
    if (f.size() < 14) return;
    DiskStat d;
    d.device = std::string(f[2]);
    std::uint64_t* targets[] = {&d.reads_completed,  &d.reads_merged,  &d.sectors_read,    &d.read_ms,
                                &d.writes_completed, &d.writes_merged, &d.sectors_written, &d.write_ms,
                                &d.ios_in_progress,  &d.io_ms,         &d.weighted_io_ms};
    // A line is taken whole or not at all: any number that fails to parse returns before
    // push_back, so no half-filled disk gets into the list.
    if (!ParseUnsigned(f[0], d.major) || !ParseUnsigned(f[1], d.minor)) return;
    for (std::size_t i = 0; i < 11; ++i) {
      if (!ParseUnsigned(f[i + 3], *targets[i])) return;
    }
    disks.push_back(std::move(d));
  });
  return disks;
}

std::vector<NetDevStat> ParseNetDev(std::string_view text) {
  std::vector<NetDevStat> devices;
  ForEachLine(text, [&](std::string_view line) {
    // Splitting at the colon rather than at blanks matters because the first number may follow it
    // directly, as in "eth0:123".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines have '|' only
    NetDevStat dev;
    dev.interface = std::string(Trim(line.substr(0, colon)));
    const auto f = SplitBlanks(line.substr(colon + 1));
    if (dev.interface.empty() || f.size() < 16) return;
    // Eight receive columns come first, then eight transmit columns, which is why the tx values
    // start at v[8]. All 16 must parse, though only eight are kept.
    std::uint64_t v[16] = {};
    for (std::size_t i = 0; i < 16; ++i) {
      if (!ParseUnsigned(f[i], v[i])) return;
    }
    dev.rx_bytes = v[0];
    dev.rx_packets = v[1];
    dev.rx_errors = v[2];
    dev.rx_dropped = v[3];
    dev.tx_bytes = v[8];
    dev.tx_packets = v[9];
    dev.tx_errors = v[10];
    dev.tx_dropped = v[11];
    devices.push_back(std::move(dev));
  });
  return devices;
}

std::optional<double> ParseUptime(std::string_view text) {
  const auto f = SplitBlanks(text);
  if (f.empty()) return std::nullopt;
  // Seconds with two decimals, read without the locale.
  const auto dot = f[0].find('.');
  std::uint64_t whole = 0;
  // Without a dot, substr(0, npos) yields the whole field, so "12" is read as 12 seconds.
  if (!ParseUnsigned(f[0].substr(0, dot), whole)) return std::nullopt;
  double value = static_cast<double>(whole);
  if (dot != std::string_view::npos) {
    std::string_view frac = f[0].substr(dot + 1);
    // Each digit counts a tenth of the one before: "12.34" gives 12 + 3 * 0.1 + 4 * 0.01. Any
    // number of decimals is accepted, including none after the dot.
    double scale = 0.1;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      value += (c - '0') * scale;
      scale /= 10;
    }
  }
  return value;
}

// Takes the part after the slash in the fourth field: "0.10 0.20 0.30 2/345 6789" gives 345, the
// total, not the 2 that are runnable.
std::optional<std::uint32_t> ParseLoadAvgThreads(std::string_view text) {
  const auto f = SplitBlanks(text);
  if (f.size() < 4) return std::nullopt;
  const auto slash = f[3].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint32_t total = 0;
  if (!ParseUnsigned(f[3].substr(slash + 1), total)) return std::nullopt;
  return total;
}

// Only the first field, the number of allocated file handles, is used.
std::optional<std::uint64_t> ParseFileNr(std::string_view text) {
  const auto f = SplitBlanks(text);
  std::uint64_t value = 0;
  if (f.empty() || !ParseUnsigned(f[0], value)) return std::nullopt;
  return value;
}

// Paths are given without a leading slash and resolved by SysPath, so the Read functions below
// follow the configured system root.
std::optional<std::string> ReadSystemFile(std::string_view relative) {
  return ReadWholeFile(SysPath(relative).string());
}

std::optional<SystemStat> ReadSystemStat() {
  const auto text = ReadSystemFile("proc/stat");
  return text ? ParseSystemStat(*text) : std::nullopt;
}

std::optional<MemInfo> ReadMemInfo() {
  const auto text = ReadSystemFile("proc/meminfo");
  return text ? ParseMemInfo(*text) : std::nullopt;
}

std::optional<VmStat> ReadVmStat() {
  const auto text = ReadSystemFile("proc/vmstat");
  return text ? ParseVmStat(*text) : std::nullopt;
}

// An empty optional means the file was unreadable; an empty vector means it was read but held no
// usable line. ReadNetDev makes the same distinction.
std::optional<std::vector<DiskStat>> ReadDiskStats() {
  const auto text = ReadSystemFile("proc/diskstats");
  if (!text) return std::nullopt;
  return ParseDiskStats(*text);
}

std::optional<std::vector<NetDevStat>> ReadNetDev() {
  const auto text = ReadSystemFile("proc/net/dev");
  if (!text) return std::nullopt;
  return ParseNetDev(*text);
}

std::optional<double> ReadUptimeSeconds() {
  const auto text = ReadSystemFile("proc/uptime");
  return text ? ParseUptime(*text) : std::nullopt;
}

std::optional<std::uint32_t> ReadThreadCount() {
  const auto text = ReadSystemFile("proc/loadavg");
  return text ? ParseLoadAvgThreads(*text) : std::nullopt;
}

std::optional<std::uint64_t> ReadOpenFileCount() {
  const auto text = ReadSystemFile("proc/sys/fs/file-nr");
  return text ? ParseFileNr(*text) : std::nullopt;
}

// Names in the result are bare, such as "sda", without a directory. If the directory cannot be
// opened the list is empty, just as when no device qualifies.
std::vector<std::string> ListFixedBlockDevices() {
  std::vector<std::string> devices;
  const std::string block = SysPath("sys/block").string();
  DIR* dir = ::opendir(block.c_str());
  if (dir == nullptr) return devices;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // rfind with position 0 can match only at the start, so this is a prefix test: "loop0" and
    // "zram1" are left out.
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) continue;
    const auto removable = ReadWholeFile(block + "/" + name + "/removable");
    // Trim removes the newline that ends the sysfs value. A device whose removable file cannot be
    // read stays in the list.
    if (removable && Trim(*removable) == "1") continue;
    devices.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, so sorting keeps the result stable between calls.
  std::sort(devices.begin(), devices.end());
  return devices;
}

// Uses the per-processor slots of proc/stat, so gaps in the numbering are counted: cpu0 and cpu2
// alone give 3.
std::uint32_t LogicalProcessorCount() {
  if (const auto stat = ReadSystemStat(); stat && !stat->per_cpu.empty()) {
    return static_cast<std::uint32_t>(stat->per_cpu.size());
  }
  // This fallback asks the running system, not the SysPath root. sysconf returns -1 on failure,
  // and the result is then 1, so callers never get zero.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1u;
}

}  // namespace vantorix::platform
