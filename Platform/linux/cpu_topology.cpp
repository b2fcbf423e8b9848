/*
 * Reads the processor count, the grouping of processors into cores, the caches and the frequency
 * range from sysfs. The list of online processors drives both the count and the core grouping;
 * without it the count falls back to other sources and no cores are reported. Caches are taken
 * from one processor only, and frequencies from cpu0.
 */
#include "Platform/cpu_topology.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <thread>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {
namespace {

using linux_backend::ReadInt;
using linux_backend::ReadLine;

// "32K" -> 32, "1M" -> 1024.
std::uint64_t SizeKb(const std::string& text) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An empty or non-numeric text gives 0, so a cache without a readable size is still listed.
  if (ec != std::errc()) return 0;
  const std::string_view unit(ptr, static_cast<std::size_t>(text.data() + text.size() - ptr));
  if (unit == "M") return value * 1024;
  if (unit == "G") return value * 1024 * 1024;
  if (unit == "K" || unit.empty()) return value;
  return 0;
}

}  // namespace

CpuTopology ReadCpuTopology() {
  CpuTopology topology;
  const auto root = SysPath("sys/devices/system/cpu");
  std::vector<int> online;
  if (auto list = ReadLine(root / "online")) online = linux_backend::ParseCpuList(*list);
  // Without a usable "online" list, the numbered cpu folders stand in for it.
  if (online.empty()) {
    for (const auto& [number, path] : linux_backend::NumberedEntries(root, "cpu")) online.push_back(number);
  }
  topology.logical_processors = static_cast<int>(online.size());
  if (topology.logical_processors == 0) {
    // No sysfs: count the processors of proc/cpuinfo.
    if (const auto text = linux_backend::ReadFileText(SysPath("proc/cpuinfo"))) {
      std::size_t at = 0;
      while ((at = text->find("processor", at)) != std::string::npos) {
        // Counts only matches at the start of a line, so the word inside a model name adds
        // nothing.
        if (at == 0 || (*text)[at - 1] == '\n') ++topology.logical_processors;
        at += 9;
      }
    }
  }
  if (topology.logical_processors == 0) {
    // hardware_concurrency may return 0 when it can't tell; the count is at least 1.
    topology.logical_processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }

  // Core ids repeat across packages, so the key needs both numbers. If cpu 0 and cpu 4 both report
  // package 0, core 0, they end up as one core with the cpus 0 and 4.
  std::map<std::pair<int, int>, CpuCore> cores;
  bool complete = !online.empty();
  for (int cpu : online) {
    const auto base = root / ("cpu" + std::to_string(cpu)) / "topology";
    const auto package = ReadInt(base / "physical_package_id");
    const auto core = ReadInt(base / "core_id");
    // One unreadable processor discards the whole grouping, since a partial list would give a
    // wrong core count.
    if (!package || !core) {
      complete = false;
      break;
    }
    CpuCore& c = cores[{static_cast<int>(*package), static_cast<int>(*core)}];
    c.package_id = static_cast<int>(*package);
    c.core_id = static_cast<int>(*core);
    c.cpus.push_back(cpu);
  }
  if (complete) {
    for (auto& [key, core] : cores) {
      std::sort(core.cpus.begin(), core.cpus.end());
      topology.cores.push_back(std::move(core));
    }
    // The map is ordered by ids; the result is ordered by each core's lowest cpu. front() is valid
    // because every entry received at least one cpu.
    std::sort(topology.cores.begin(), topology.cores.end(),
              [](const CpuCore& a, const CpuCore& b) { return a.cpus.front() < b.cpus.front(); });
  }

  // Caches are those seen by the first online processor, not a sum over the machine.
  const int first = online.empty() ? 0 : online.front();
  for (const auto& [index, path] :
       linux_backend::NumberedEntries(root / ("cpu" + std::to_string(first)) / "cache", "index")) {
    CpuCache cache;
    cache.level = static_cast<int>(ReadInt(path / "level").value_or(0));
    cache.type = ReadLine(path / "type").value_or("");
    cache.size_kb = SizeKb(ReadLine(path / "size").value_or(""));
    // A missing level reads as 0 and drops the entry.
    if (cache.level > 0) topology.caches.push_back(std::move(cache));
  }
  return topology;
}

std::optional<CpuPowerCapabilities> ReadCpuPowerCapabilities() {
  const auto base = SysPath("sys/devices/system/cpu/cpu0/cpufreq");
  const auto min = ReadInt(base / "cpuinfo_min_freq");
  const auto max = ReadInt(base / "cpuinfo_max_freq");
  // Also keeps the division below from dividing by zero.
  if (!min || !max || *max <= 0) return std::nullopt;
  CpuPowerCapabilities caps;
  caps.processor_throttle = *min < *max;
  // Integer division rounds down: 800000 of 3200000 gives 25.
  caps.min_throttle_percent = static_cast<int>(*min * 100 / *max);
  return caps;
}

}  // namespace vantorix::platform
