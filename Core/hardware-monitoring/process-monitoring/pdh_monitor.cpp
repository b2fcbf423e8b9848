/*
 * Presents Linux system activity as a set of named performance counters, plus a live process
 * listing. Opening the query registers counter paths, each mapped to a Source, and every
 * successful collection shifts the newest raw sample into the older slot, so that the getters can
 * form rates from the difference of the two. The metric getters do no reading themselves: they
 * format what the last two samples hold, and an unregistered counter or a missing figure becomes
 * 0. The process listing stands apart from this state and reads procfs afresh on each call. The
 * query must be open before counters are added or collected.
 */
#include "Core/hardware-monitoring/process-monitoring/pdh_monitor.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/logger.h"
#include "Platform/proc_process.h"
#include "Platform/proc_system.h"
#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

// A factor to multiply bytes by, not a divisor: 1073741824 bytes * kMiB = 1024 MiB.
constexpr double kMiB = 1.0 / (1024.0 * 1024.0);

// Where each counter's value comes from.
enum class Source {
  kPageFaults,
  kCacheFaults,
  kPageReads,
  kPageWrites,
  kStandbyBytes,
  kModifiedBytes,
  kAvailableMBytes,
  kCommittedBytes,
  kCommitLimit,
  kPoolPagedBytes,
  kPoolNonpagedBytes,
  kHandleCount,
  kThreadCount,
  kContextSwitches,
  kInterruptTime,
  kDpcTime,
  kPrivilegedTime,
  kDiskQueueLength,
  kDiskIdleTime,
  kDiskSecPerTransfer,
  kDiskReadBytes,
  kDiskWriteBytes,
};

// Built once, on the first call, and shared by all monitors. A path must match a key exactly,
// character for character, to get its source.
const std::map<std::string, Source, std::less<>>& SystemCounterSources() {
  static const std::map<std::string, Source, std::less<>> sources = {
      {"\\Memory\\Page Faults/sec", Source::kPageFaults},
      {"\\Memory\\Cache Faults/sec", Source::kCacheFaults},
      {"\\Memory\\Page Reads/sec", Source::kPageReads},
      {"\\Memory\\Page Writes/sec", Source::kPageWrites},
      {"\\Memory\\Standby Cache Core Bytes", Source::kStandbyBytes},
      {"\\Memory\\Modified Page List Bytes", Source::kModifiedBytes},
      {"\\Memory\\Available MBytes", Source::kAvailableMBytes},
      {"\\Memory\\Committed Bytes", Source::kCommittedBytes},
      {"\\Memory\\Commit Limit", Source::kCommitLimit},
      {"\\Memory\\Pool Paged Bytes", Source::kPoolPagedBytes},
      {"\\Memory\\Pool Nonpaged Bytes", Source::kPoolNonpagedBytes},
      {"\\Process(_Total)\\Handle Count", Source::kHandleCount},
      {"\\Process(_Total)\\Thread Count", Source::kThreadCount},
      {"\\System\\Context Switches/sec", Source::kContextSwitches},
      {"\\Processor(_Total)\\% Interrupt Time", Source::kInterruptTime},
      {"\\Processor(_Total)\\% DPC Time", Source::kDpcTime},
      {"\\Processor(_Total)\\% Privileged Time", Source::kPrivilegedTime},
  };
  return sources;
}

// The system counters in the order the query adds them.
const char* const kSystemCounterPaths[] = {
    "\\Memory\\Page Faults/sec",
    "\\Memory\\Cache Faults/sec",
    "\\Memory\\Page Reads/sec",
    "\\Memory\\Page Writes/sec",
    "\\Memory\\Standby Cache Core Bytes",
    "\\Memory\\Modified Page List Bytes",
    "\\Memory\\Available MBytes",
    "\\Memory\\Committed Bytes",
    "\\Memory\\Commit Limit",
    "\\Memory\\Pool Paged Bytes",
    "\\Memory\\Pool Nonpaged Bytes",
    "\\Process(_Total)\\Handle Count",
    "\\Process(_Total)\\Thread Count",
    "\\System\\Context Switches/sec",
    "\\System\\System Calls/sec",
    "\\Processor(_Total)\\% Interrupt Time",
    "\\Processor(_Total)\\% DPC Time",
    "\\Processor(_Total)\\% Privileged Time",
};

// Each suffix starts with the bracket that closes the instance name, so "\\Processor(" + "0" +
// suffix gives \Processor(0)\% DPC Time.
const char* const kProcessorSuffixes[] = {")\\% Interrupt Time", ")\\% DPC Time", ")\\% Privileged Time"};
const char* const kDiskSuffixes[] = {")\\Avg. Disk Queue Length", ")\\% Idle Time", ")\\Avg. Disk sec/Transfer",
                                     ")\\Disk Read Bytes/sec", ")\\Disk Write Bytes/sec"};

// One collection of every raw figure the counters are formed from.
struct RawSample {
  // Steady clock time, fit only for differences between samples, not for wall-clock display.
  std::int64_t taken_ns = 0;
  // An empty optional means that the source could not be read in this collection, which Value
  // turns into 0 for the counters that need it.
  std::optional<platform::SystemStat> stat;
  std::optional<platform::MemInfo> meminfo;
  std::optional<platform::VmStat> vmstat;
  std::map<std::string, platform::DiskStat> disks;
  std::optional<std::uint32_t> threads;
  std::optional<std::uint64_t> open_files;
};

// Share of the interval's ticks, percent.
double TickShare(std::uint64_t now_part, std::uint64_t before_part, std::uint64_t now_total,
                 std::uint64_t before_total) {
  // The figures are unsigned, so a counter that went backwards would wrap to a huge number if
  // subtracted. An empty interval would divide by zero. Example: a part going from 100 to 150
  // while the total goes from 1000 to 1400 gives 50 / 400 = 12.5 percent.
  if (now_total <= before_total || now_part < before_part) return 0.0;
  return static_cast<double>(now_part - before_part) / static_cast<double>(now_total - before_total) * 100.0;
}

double PerSecond(std::uint64_t now, std::uint64_t before, double seconds) {
  // The same guard against unsigned wrap and division by zero. Example: 1000 to 1500 over 0.1 s is
  // 5000 per second.
  if (seconds <= 0.0 || now < before) return 0.0;
  return static_cast<double>(now - before) / seconds;
}

}  // namespace

// State of one query. Only a successful collection changes the two samples and their count, and
// closing the query leaves them in place.
struct PDHMonitor::Impl {
  bool query_open = false;
  std::map<std::string, Source, std::less<>> counters;  // added counter paths
  std::vector<std::string> disk_instances;
  std::int32_t processor_count = 0;
  RawSample previous;
  RawSample current;
  // Successful collections so far. After the first one, previous is still a default sample with
  // taken_ns 0, so rates have to wait for the second.
  int collections = 0;

  // Searches by source, not by path, because several paths can share one source.
  bool HasCounter(Source source) const {
    return std::any_of(counters.begin(), counters.end(), [&](const auto& c) { return c.second == source; });
  }

  // Formatted value of one system counter: 0 when not added or not yet formed.
  double Value(Source source) const {
    if (!HasCounter(source)) return 0.0;
    // Length of the window between the two samples. It is meaningful only when have_rate holds, as
    // before that it would be measured from 0.
    const double seconds = static_cast<double>(current.taken_ns - previous.taken_ns) / 1e9;
    const bool have_rate = collections >= 2;
    switch (source) {
      case Source::kPageFaults:
        return have_rate && current.vmstat && previous.vmstat
                   ? PerSecond(current.vmstat->page_faults, previous.vmstat->page_faults, seconds)
                   : 0.0;
      case Source::kCacheFaults: {
        if (!have_rate || !current.vmstat || !previous.vmstat) return 0.0;
        const double all = PerSecond(current.vmstat->page_faults, previous.vmstat->page_faults, seconds);
        const double major = PerSecond(current.vmstat->major_page_faults, previous.vmstat->major_page_faults, seconds);
        // The two rates are clamped to 0 separately, so if only the total went backwards the
        // difference would be 0 minus the major rate. The floor keeps that from showing as
        // negative.
        return std::max(0.0, all - major);
      }
      case Source::kPageReads:
        return have_rate && current.vmstat && previous.vmstat
                   ? PerSecond(current.vmstat->major_page_faults, previous.vmstat->major_page_faults, seconds)
                   : 0.0;
      case Source::kPageWrites:
        return have_rate && current.vmstat && previous.vmstat
                   ? PerSecond(current.vmstat->pages_swapped_out, previous.vmstat->pages_swapped_out, seconds)
                   : 0.0;
      case Source::kStandbyBytes:
        return current.meminfo ? static_cast<double>(current.meminfo->inactive_file_bytes) : 0.0;
      case Source::kModifiedBytes:
        return current.meminfo ? static_cast<double>(current.meminfo->dirty_bytes + current.meminfo->writeback_bytes)
                               : 0.0;
      case Source::kAvailableMBytes:
        // The shift drops the fraction: 1.9 MiB reads as 1. The result is already in MiB, unlike
        // the byte counters around it.
        return current.meminfo ? static_cast<double>(current.meminfo->mem_available_bytes >> 20) : 0.0;
      case Source::kCommittedBytes:
        return current.meminfo ? static_cast<double>(current.meminfo->committed_as_bytes) : 0.0;
      case Source::kCommitLimit:
        return current.meminfo ? static_cast<double>(current.meminfo->commit_limit_bytes) : 0.0;
      case Source::kPoolPagedBytes:
        return current.meminfo ? static_cast<double>(current.meminfo->slab_reclaimable_bytes) : 0.0;
      case Source::kPoolNonpagedBytes:
        return current.meminfo ? static_cast<double>(current.meminfo->slab_unreclaimable_bytes) : 0.0;
      case Source::kHandleCount:
        return current.open_files ? static_cast<double>(*current.open_files) : 0.0;
      case Source::kThreadCount:
        return current.threads ? static_cast<double>(*current.threads) : 0.0;
      case Source::kContextSwitches:
        return have_rate && current.stat && previous.stat
                   ? PerSecond(current.stat->context_switches, previous.stat->context_switches, seconds)
                   : 0.0;
      case Source::kInterruptTime:
      case Source::kDpcTime:
      // All three shares use the same total ticks and differ only in the part taken.
      case Source::kPrivilegedTime: {
        if (!have_rate || !current.stat || !previous.stat) return 0.0;
        const auto& now = current.stat->total;
        const auto& before = previous.stat->total;
        std::uint64_t part_now = 0;
        std::uint64_t part_before = 0;
        if (source == Source::kInterruptTime) {
          part_now = now.irq;
          part_before = before.irq;
        } else if (source == Source::kDpcTime) {
          part_now = now.softirq;
          part_before = before.softirq;
        } else {
          // Includes both interrupt parts, so this share overlaps the other two and must not be
          // added to them.
          part_now = now.system + now.irq + now.softirq;
          part_before = before.system + before.irq + before.softirq;
        }
        return TickShare(part_now, part_before, now.Total(), before.Total());
      }
      default:
        return 0.0;
    }
  }

  // Fills a local sample first and commits it at the end, so a failed collection leaves the last
  // good pair, and the rates formed from it, unchanged.
  bool CollectNow() {
    RawSample sample;
    sample.taken_ns = Vantorix::SystemClock().SteadyNanoseconds();
    sample.stat = platform::ReadSystemStat();
    // The one source a collection cannot do without. The reads below may fail one by one without
    // failing the collection.
    if (!sample.stat) return false;
    sample.meminfo = platform::ReadMemInfo();
    sample.vmstat = platform::ReadVmStat();
    sample.threads = platform::ReadThreadCount();
    sample.open_files = platform::ReadOpenFileCount();
    if (!disk_instances.empty()) {
      if (auto disks = platform::ReadDiskStats()) {
        for (auto& disk : *disks) {
          if (std::find(disk_instances.begin(), disk_instances.end(), disk.device) != disk_instances.end()) {
            // Copied out before the record is moved, so the key does not depend on the order in
            // which emplace builds key and value.
            std::string name = disk.device;
            sample.disks.emplace(std::move(name), std::move(disk));
          }
        }
      }
    }
    // The order matters: the newest sample has to move to previous before it is replaced.
    previous = std::move(current);
    current = std::move(sample);
    ++collections;
    return true;
  }
};

// The constructor is private, so std::make_unique cannot reach it.
std::unique_ptr<PDHMonitor> PDHMonitor::Create() { return std::unique_ptr<PDHMonitor>(new PDHMonitor()); }

PDHMonitor::PDHMonitor() : impl_(std::make_unique<Impl>()) {}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
PDHMonitor::~PDHMonitor() { Close(); }

bool PDHMonitor::Initialize() {
  // The query stands on /proc/stat: without it no counter can be formed.
  if (!platform::ReadSystemFile("proc/stat")) {
    VLOG_ERROR(Vantorix::SENSORS, "Failed to open PDH query: {}", -1073738824);  // PDH_CSTATUS_NO_OBJECT
    return false;
  }
  // Set before anything is added or collected, since AddCounter and Collect refuse while the query
  // is closed.
  impl_->query_open = true;
  impl_->processor_count = static_cast<std::int32_t>(platform::LogicalProcessorCount());
  // The results are ignored on purpose of the mapping: \System\System Calls/sec has no source, is
  // refused and is simply left out.
  for (const char* path : kSystemCounterPaths) AddCounter(path);
  for (std::int32_t i = 0; i < impl_->processor_count; ++i) {
    for (const char* suffix : kProcessorSuffixes) AddCounter("\\Processor(" + std::to_string(i) + suffix);
  }
  // Disk counters are keyed by the fixed block device (the kernel's own name).
  for (const auto& device : platform::ListFixedBlockDevices()) {
    // Has to be filled before the first Collect, which keeps only the disks named here.
    impl_->disk_instances.push_back(device);
    for (const char* suffix : kDiskSuffixes) AddCounter("\\PhysicalDisk(" + device + suffix);
  }
  // The first collection gives the baseline and the second closes a window of at least 100 ms,
  // during which the caller is blocked. Their results are not checked: if one fails, rates read 0
  // until two collections have succeeded.
  Collect();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Collect();
  return true;
}

bool PDHMonitor::AddCounter(const std::string& path) {
  if (!impl_->query_open) return false;
  // Looked up before the prefix test below, because \Processor(_Total)\% DPC Time also starts with
  // \Processor( and would otherwise be registered without its real source. Adding a path twice
  // keeps the first entry and still returns true.
  if (const auto it = SystemCounterSources().find(path); it != SystemCounterSources().end()) {
    impl_->counters.emplace(path, it->second);
    return true;
  }
  // Per-processor and per-disk counters are collected with the query; no reader
  // uses them, so they are registered under a source that formats to 0.
  if (path.rfind("\\Processor(", 0) == 0 || path.rfind("\\PhysicalDisk(", 0) == 0) {
    impl_->counters.emplace(path, Source::kDiskQueueLength);
    return true;
  }
  return false;
}

// Each success moves the rate window on, so the rates cover the time between the caller's last two
// successful calls.
bool PDHMonitor::Collect() {
  if (!impl_->query_open) return false;
  return impl_->CollectNow();
}

PdhMemoryMetrics PDHMonitor::GetMemoryMetrics() const {
  PdhMemoryMetrics m;
  m.page_faults_per_sec = impl_->Value(Source::kPageFaults);
  m.cache_faults_per_sec = impl_->Value(Source::kCacheFaults);
  m.page_reads_per_sec = impl_->Value(Source::kPageReads);
  m.page_writes_per_sec = impl_->Value(Source::kPageWrites);
  m.standby_cache_mb = impl_->Value(Source::kStandbyBytes) * kMiB;
  m.modified_pages_mb = impl_->Value(Source::kModifiedBytes) * kMiB;
  // Not scaled, as Value already gives MiB here.
  m.available_mb = impl_->Value(Source::kAvailableMBytes);
  m.committed_mb = impl_->Value(Source::kCommittedBytes) * kMiB;
  m.commit_limit_mb = impl_->Value(Source::kCommitLimit) * kMiB;
  m.pool_paged_mb = impl_->Value(Source::kPoolPagedBytes) * kMiB;
  m.pool_nonpaged_mb = impl_->Value(Source::kPoolNonpagedBytes) * kMiB;
  return m;
}

PdhSystemMetrics PDHMonitor::GetSystemMetrics() const {
  PdhSystemMetrics s;
  s.handle_count = static_cast<std::uint32_t>(impl_->Value(Source::kHandleCount));
  s.thread_count = static_cast<std::uint32_t>(impl_->Value(Source::kThreadCount));
  s.context_switches_per_sec = impl_->Value(Source::kContextSwitches);
  s.system_calls_per_sec = 0.0;  // no source on Linux
  s.interrupt_time_percent = impl_->Value(Source::kInterruptTime);
  s.dpc_time_percent = impl_->Value(Source::kDpcTime);
  s.privileged_time_percent = impl_->Value(Source::kPrivilegedTime);
  return s;
}

// Works without an open query or any collection. It opens every listed process and reads several
// of its files, so the cost grows with the number of processes, whatever count is.
std::vector<PdhProcessInfo> PDHMonitor::GetTopProcesses(int count, const std::string& sort_key) const {
  std::vector<PdhProcessInfo> list;
  const auto uptime = platform::ReadUptimeSeconds();
  const double ticks_per_second = static_cast<double>(platform::ClockTicksPerSecond());
  for (const std::uint32_t pid : platform::ListProcessIds()) {
    auto handle = platform::ProcessHandle::Open(pid);
    // A process that cannot be opened is left out of the list.
    if (!handle) continue;
    const auto stat = handle->ReadStat();
    if (!stat) continue;  // exited since the listing
    PdhProcessInfo info;
    info.pid = pid;
    info.name = platform::SanitizeUtf8(stat->comm);
    info.thread_count = stat->num_threads;
    // An unreadable link leaves the path empty but keeps the process. The memory figures below
    // likewise stay 0 when they cannot be read.
    if (const auto exe = handle->ReadLink("exe")) info.executable_path = platform::SanitizeUtf8(*exe);
    if (const auto statm = handle->ReadStatm()) {
      info.working_set_mb = static_cast<double>(statm->resident_bytes) * kMiB;
      info.pagefile_mb = static_cast<double>(statm->data_bytes) * kMiB;
    }
    // Counts the entries of the process's fd directory, one per open descriptor.
    info.handle_count = static_cast<std::uint32_t>(handle->ListDirectory("fd").size());
    if (uptime) {
      // Start time is counted in ticks since boot. Example: 50000 ticks at 100 per second is 500
      // s, and with the machine up 800.5 s the process has run for 300 whole seconds.
      const double started = static_cast<double>(stat->start_time_ticks) / ticks_per_second;
      // Without this test a start slightly later than the uptime reading would turn a negative
      // number into an unsigned one.
      if (*uptime > started) info.uptime_seconds = static_cast<std::uint32_t>(*uptime - started);
    }
    list.push_back(std::move(info));
  }
  if (sort_key == "cpu") {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.cpu_percent > b.cpu_percent; });
  } else if (sort_key == "memory") {
    // Largest resident size first. Processes of equal size come in no guaranteed order.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.working_set_mb > b.working_set_mb; });
  }
  // Must come before the cast below, where -1 would become a huge size and return the whole list
  // instead of none.
  if (count < 0) count = 0;
  // Cuts only after sorting, so the top entries are kept. The size test stops resize from padding
  // a short list with blank records.
  if (static_cast<std::size_t>(count) < list.size()) list.resize(static_cast<std::size_t>(count));
  return list;
}

std::vector<std::string> PDHMonitor::GetDiskInstances() const { return impl_->disk_instances; }

void PDHMonitor::Close() {
  // Only shuts the gate for AddCounter and Collect. Counters and samples stay, so the metric
  // getters go on returning the last values.
  if (impl_) impl_->query_open = false;
}

}  // namespace vantorix::hardware
