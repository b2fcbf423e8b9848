#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "Core/hardware-monitoring/process-monitoring/d3dkmt_gpu_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/pdh_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_naming.h"
#include "Core/hardware-monitoring/process-monitoring/process_verdict_source.h"
#include "Core/shared-utils/elapsed.h"
#include "Core/shared-utils/logger.h"
#include "Platform/current_process.h"
#include "Platform/proc_system.h"

namespace vantorix::hardware {
namespace {

// The list is read as often as the figures: a compile's processes live
// seconds, and read every 30 s a build that held every core showed no
// compiler among the busiest processes (each was born and gone between two
// readings) and the idle pseudo process at 100 %. Reading the list costs
// one directory listing and the files of the processes new since the last.
constexpr std::int64_t kFullRefreshIntervalNs = 5'000'000'000;
constexpr std::int64_t kFigureRefreshIntervalMs = 5000;
// The kernel counts a process's processor time in 10 ms ticks, so a window of
// a few tens of milliseconds (a process first read by the list refresh just
// before the CPU sample of the same update) can show one busy thread as more
// than a core. A shorter window keeps its baseline for the next sample.
constexpr std::int64_t kMinCpuWindowMs = 1000;
constexpr std::int64_t kSlowUpdateMs = 500;
constexpr const char* kInterruptsName = "System interrupts";
// A burst of this many processes more than the table holds now, with the
// table at half its peak or less, has left its records' memory free in the
// allocator (about 1.6 KB a process: a burst of 5000 left 8 MB).
constexpr std::size_t kBurstProcesses = 1000;
// Deep enough for any real chain of parents; a loop of reused pids ends it.
constexpr int kMaxAncestorWalk = 64;

// Process times in clock ticks to 100-ns units.
std::uint64_t TicksTo100Ns(std::uint64_t ticks) {
  const std::uint64_t per_second = platform::ClockTicksPerSecond();
  return ticks / per_second * 10'000'000 + ticks % per_second * 10'000'000 / per_second;
}

// Elapsed whole milliseconds since a stamp; a stamp of 0 means never run.
std::int64_t ElapsedMs(std::int64_t now, std::int64_t stamp) {
  if (stamp == 0) return INT64_MAX;
  return Vantorix::MillisecondsBetween(stamp, now);
}

// Fills an entry for a process seen for the first time (or whose pid now
// belongs to another process): name, path, parent, CPU baseline, no figures.
void StartTracking(TrackedProcess& entry, const platform::ProcStat& stat, std::int64_t now) {
  const ProcessNaming naming = NameProcess(*entry.process_handle, stat);
  entry.name = naming.name;
  entry.executable_path = naming.executable_path;
  entry.parent_pid = stat.ppid;
  entry.parent_name.clear();
  entry.start_time_ticks = stat.start_time_ticks;
  entry.cpu_percent = 0.0;
  entry.memory_mb = entry.private_memory_mb = entry.private_working_set_mb = 0;
  entry.gpu_percent = entry.gpu_memory_mb = entry.gpu_memory_committed_mb = 0.0;
  entry.gpu_engine.clear();
  entry.gpu_running_time = 0;
  entry.last_kernel_time = TicksTo100Ns(stat.stime_ticks);
  entry.last_user_time = TicksTo100Ns(stat.utime_ticks);
  entry.last_cpu_sample = now;
  entry.last_children_ticks = stat.cutime_ticks + stat.cstime_ticks;
  entry.last_whole_ticks = stat.utime_ticks + stat.stime_ticks + entry.last_children_ticks;
  entry.ended_children_ticks = 0;
  entry.credited_to_parent = false;
  entry.children_cpu_percent = 0.0;
  entry.disk_read_bytes_per_sec = entry.disk_write_bytes_per_sec = 0.0;
  entry.last_read_bytes = entry.last_write_bytes = 0;
  entry.last_io_sample = 0;
}

}  // namespace

ProcessMonitor::ProcessMonitor() : ProcessMonitor(Vantorix::SystemClock()) {}

ProcessMonitor::ProcessMonitor(const Vantorix::Clock& clock)
    : clock_(&clock), return_memory_([] { platform::ReturnFreeMemoryToSystem(); }) {
  security_checker_ = CreateProcessVerdictSource();
}

ProcessMonitor::~ProcessMonitor() {
  try {
    Shutdown();
  } catch (...) {
    // Teardown never throws out of a destructor.
  }
  security_checker_.reset();
  network_monitor_.reset();
  gpu_monitor_.reset();
  pdh_monitor_.reset();
}

void ProcessMonitor::SetGpuMonitorForTesting(std::unique_ptr<D3DKMTGpuMonitor> monitor) {
  gpu_monitor_ = std::move(monitor);
  gpu_monitor_preset_ = true;
}

void ProcessMonitor::SetNetworkMonitorForTesting(std::unique_ptr<NetworkProcessMonitor> monitor) {
  network_monitor_ = std::move(monitor);
  network_monitor_preset_ = true;
}

void ProcessMonitor::SetVerdictSourceForTesting(std::unique_ptr<ProcessVerdictSource> source) {
  security_checker_ = std::move(source);
}

void ProcessMonitor::SetMemoryReturnForTesting(std::function<void()> give_back) {
  return_memory_ = std::move(give_back);
}

bool ProcessMonitor::Initialize() {
  VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Starting initialization...");
  if (initialized_) {
    VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Already initialized");
    return true;
  }
  processor_count_ = static_cast<std::int32_t>(platform::LogicalProcessorCount());
  VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Detected {} processors", processor_count_);

  VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Creating PDH monitor...");
  pdh_monitor_ = PDHMonitor::Create();
  if (pdh_monitor_->Initialize()) {
    VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] PDH monitor initialized successfully");
  } else {
    VLOG_WARN(Vantorix::SENSORS,
              "[ProcessMonitor] PDH monitor failed to initialize - some process CPU data may be unavailable");
    pdh_monitor_.reset();
  }

  VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Creating D3DKMT GPU monitor...");
  if (!gpu_monitor_preset_) gpu_monitor_ = std::make_unique<D3DKMTGpuMonitor>(*clock_);
  if (gpu_monitor_ && gpu_monitor_->Initialize()) {
    VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] D3DKMT GPU monitor initialized successfully");
  } else {
    VLOG_WARN(Vantorix::SENSORS,
              "[ProcessMonitor] D3DKMT GPU monitor failed to initialize - GPU data will be unavailable");
    gpu_monitor_.reset();
  }

  VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Creating Network Process monitor...");
  if (!network_monitor_preset_) network_monitor_ = std::make_unique<NetworkProcessMonitor>();
  if (network_monitor_ && network_monitor_->Start()) {
    VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Network Process monitor initialized successfully");
  } else {
    VLOG_WARN(Vantorix::SENSORS,
              "[ProcessMonitor] Network Process monitor failed to initialize - Network data will be unavailable");
    network_monitor_.reset();
  }

  RefreshProcessList();
  initialized_ = true;
  VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Performing initial update to populate views...");
  Update();
  VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Initialized successfully");
  return true;
}

void ProcessMonitor::Update() {
  if (!initialized_) return;
  const std::int64_t start = clock_->SteadyNanoseconds();
  const std::int32_t n = ++update_count_;
  const std::int64_t now = clock_->SteadyNanoseconds();

  const bool list_refreshed = now - last_full_refresh_ >= kFullRefreshIntervalNs;
  if (list_refreshed) {
    RefreshProcessList();
    last_full_refresh_ = now;
  }
  const std::int64_t cpu_elapsed = ElapsedMs(now, last_cpu_update_);
  const std::int64_t memory_elapsed = ElapsedMs(now, last_memory_update_);
  const std::int64_t gpu_elapsed = ElapsedMs(now, last_gpu_update_);
  const std::int64_t disk_elapsed = ElapsedMs(now, last_disk_update_);
  if (cpu_elapsed >= kFigureRefreshIntervalMs) {
    UpdateCpuUsage();
    last_cpu_update_ = now;
  }
  if (memory_elapsed >= kFigureRefreshIntervalMs) {
    UpdateMemory();
    last_memory_update_ = now;
  }
  if (gpu_elapsed >= kFigureRefreshIntervalMs) {
    UpdateGpuUsage();
    last_gpu_update_ = now;
  }
  if (disk_elapsed >= kFigureRefreshIntervalMs) {
    UpdateDiskIo();
    last_disk_update_ = now;
  }
  RebuildViews();
  if (list_refreshed) ReturnMemoryAfterBurst();

  const std::int64_t duration_ms = Vantorix::MillisecondsBetween(start, clock_->SteadyNanoseconds());
  if (duration_ms <= kSlowUpdateMs) {
    if (n % 120 == 0) {
      VLOG_DEBUG(Vantorix::SENSORS, "[ProcessMonitor] Update #{} completed in {}ms (parallel execution)", n,
                 duration_ms);
    }
  } else {
    VLOG_WARN(Vantorix::SENSORS, "[ProcessMonitor] Update #{} took {}ms (parallel execution)", n, duration_ms);
  }
}

void ProcessMonitor::Shutdown() {
  if (!initialized_) return;
  if (security_checker_) security_checker_->Stop();
  processes_.clear();  // closes every process handle
  if (pdh_monitor_) {
    pdh_monitor_->Close();
    pdh_monitor_.reset();
  }
  if (gpu_monitor_) {
    gpu_monitor_->Shutdown();
    gpu_monitor_.reset();
  }
  if (network_monitor_) {
    // Empty the member first so no reader sees a monitor that is stopping.
    auto monitor = std::move(network_monitor_);
    monitor.reset();
  }
  initialized_ = false;
  VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Shutdown complete");
}

void ProcessMonitor::RefreshProcessList() {
  try {
    int list_error = 0;
    const std::vector<std::uint32_t> pids = platform::ListProcessIds(&list_error);
    if (pids.empty()) {
      VLOG_ERROR(Vantorix::SENSORS, "[ProcessMonitor::RefreshProcessList] Failed to create process snapshot: {}{}",
                 list_error != 0 ? std::strerror(list_error) : "no process listed",
                 platform::IsDescriptorExhaustion(list_error) ? " (open-descriptor limit reached)" : "");
      return;
    }
    const std::int64_t now = clock_->SteadyNanoseconds();
    std::unordered_map<std::uint32_t, std::unique_ptr<TrackedProcess>> table;
    table.reserve(pids.size() + 2);

    // The idle pseudo process: procfs has no pid 0, the table always does.
    if (auto it = processes_.find(kIdleProcessPid); it != processes_.end()) {
      table.emplace(kIdleProcessPid, std::move(it->second));
    } else {
      auto idle = std::make_unique<TrackedProcess>();
      idle->name = "System Idle Process";
      idle->last_cpu_sample = now;
      table.emplace(kIdleProcessPid, std::move(idle));
    }

    int trouble_error = 0;
    std::size_t trouble_count = 0;
    for (const std::uint32_t pid : pids) {
      if (pid == kIdleProcessPid || pid == kInterruptsProcessPid) continue;
      auto existing = processes_.find(pid);
      if (existing != processes_.end() && existing->second->process_handle) {
        // Listed again: the same process, or a new one behind a reused pid,
        // which the next CPU sample tells by its start time and starts over.
        table.emplace(pid, std::move(existing->second));
        continue;
      }
      auto entry = std::make_unique<TrackedProcess>();
      entry->process_handle = platform::ProcessHandle::ForPid(pid);
      const auto stat = entry->process_handle->ReadStat();
      if (stat) {
        StartTracking(*entry, *stat, now);
      } else {
        const int error = entry->process_handle->LastError();
        // Unparseable text, or gone since the listing: not listed.
        if (error == 0 || platform::IsGoneError(error)) continue;
        // It exists but cannot be read now: listed, read again later.
        trouble_error = error;
        ++trouble_count;
        entry->last_cpu_sample = now;
      }
      table.emplace(pid, std::move(entry));
    }

    auto interrupts = std::make_unique<TrackedProcess>();
    interrupts->name = kInterruptsName;
    interrupts->last_cpu_sample = now;
    table.emplace(kInterruptsProcessPid, std::move(interrupts));

    // Processes that ended since the last refresh: their parents' children
    // time takes in what they showed while listed.
    for (auto& [pid, entry] : processes_) {
      if (entry) CreditEndedChild(*entry, table, processes_);
    }
    processes_.swap(table);

    for (auto& [pid, entry] : processes_) {
      if (entry->parent_pid == 0) continue;
      const auto parent = processes_.find(entry->parent_pid);
      entry->parent_name = parent != processes_.end() ? parent->second->name : "Unknown";
    }
    ReportReadTrouble(trouble_error, trouble_count, pids.size());
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "[ProcessMonitor::RefreshProcessList] Exception: {}", e.what());
  } catch (...) {
    VLOG_ERROR(Vantorix::SENSORS, "[ProcessMonitor::RefreshProcessList] Unknown exception caught");
  }
}

void ProcessMonitor::ReturnMemoryAfterBurst() {
  const std::size_t listed = processes_.size();
  listed_peak_ = std::max(listed_peak_, listed);
  const bool burst_ended = listed_peak_ >= listed + kBurstProcesses && listed <= listed_peak_ / 2;
  if (!burst_ended && !settle_return_) return;
  settle_return_ = burst_ended;
  listed_peak_ = listed;
  if (return_memory_) return_memory_();
}

void ProcessMonitor::ReportReadTrouble(int error, std::size_t count, std::size_t listed) {
  if (count == 0) {
    if (reported_read_error_ != 0) {
      VLOG_INFO(Vantorix::SENSORS, "[ProcessMonitor] Process details readable again");
      reported_read_error_ = 0;
    }
    return;
  }
  if (error == reported_read_error_) return;
  reported_read_error_ = error;
  if (platform::IsDescriptorExhaustion(error)) {
    VLOG_ERROR(Vantorix::SENSORS,
               "[ProcessMonitor] Open-descriptor limit reached ({}): {} of {} processes cannot be read; they stay "
               "listed and are read again later",
               std::strerror(error), count, listed);
  } else {
    VLOG_WARN(Vantorix::SENSORS,
              "[ProcessMonitor] {} of {} processes cannot be read ({}); they stay listed and are read again later",
              count, listed, std::strerror(error));
  }
}

// The kernel adds a reaped child's time to its parent's children time as it
// takes the child's /proc entry away, so a child read alive after its
// parent's stat was not in that stat, and one found gone before it was.
// Parents are read first; a child found gone after its parent's stat leaves
// that stat in doubt until the parent is read again.
struct ProcessMonitor::StatPass {
  struct Reading {
    std::uint32_t pid = 0;
    TrackedProcess* entry = nullptr;
    int depth = 0;  // listed ancestors
    std::optional<platform::ProcStat> stat;
    // A child was handed to this process after `stat` was read.
    bool unsettled = false;
  };
  std::vector<Reading> readings;  // parents before their children
  // pid -> index in readings; built at the first process found ended, as
  // most passes find none.
  std::unordered_map<std::uint32_t, std::size_t> position;
  int trouble_error = 0;
  std::size_t trouble_count = 0;

  // After a process's ended time went to `receiver`.
  void Received(std::uint32_t receiver) {
    if (receiver == 0) return;
    if (position.empty()) {
      position.reserve(readings.size());
      for (std::size_t i = 0; i < readings.size(); ++i) position.emplace(readings[i].pid, i);
    }
    const auto it = position.find(receiver);
    if (it != position.end() && readings[it->second].stat) readings[it->second].unsettled = true;
  }
  void NoteTrouble(int error) {
    trouble_error = error;
    ++trouble_count;
  }
};

void ProcessMonitor::ReadStats(StatPass& pass) {
  pass.readings.reserve(processes_.size());
  for (auto& [pid, entry] : processes_) {
    if (pid == kIdleProcessPid || !entry->process_handle) continue;
    int depth = 0;
    for (std::uint32_t up = entry->parent_pid; up != 0 && depth < kMaxAncestorWalk; ++depth) {
      const auto parent = processes_.find(up);
      if (parent == processes_.end()) break;
      up = parent->second->parent_pid;
    }
    pass.readings.push_back({pid, entry.get(), depth, std::nullopt, false});
  }
  std::sort(pass.readings.begin(), pass.readings.end(),
            [](const StatPass::Reading& a, const StatPass::Reading& b) { return a.depth < b.depth; });

  for (StatPass::Reading& reading : pass.readings) {
    TrackedProcess& entry = *reading.entry;
    reading.stat = entry.process_handle->ReadStat();
    if (!reading.stat) {
      // Gone: dropped at the next list refresh. Unreadable: kept with its figures.
      const int error = entry.process_handle->LastError();
      if (error != 0 && !platform::IsGoneError(error)) {
        pass.NoteTrouble(error);
      } else if (error != 0) {
        pass.Received(CreditEndedChild(entry, processes_, processes_));
      }
    } else if (reading.stat->start_time_ticks != entry.start_time_ticks && entry.start_time_ticks != 0) {
      // The process behind this pid ended and another took the pid.
      pass.Received(CreditEndedChild(entry, processes_, processes_));
    }
  }
}

void ProcessMonitor::SettleReading(StatPass& pass, std::size_t index) {
  // Each round follows one more child ending while the last one ran; the
  // bound only stops a parent whose children end faster than it is read.
  constexpr int kMaxRounds = 4;
  StatPass::Reading& reading = pass.readings[index];
  for (int round = 0; reading.stat && reading.unsettled; ++round) {
    reading.unsettled = false;
    if (round == kMaxRounds) {
      reading.stat.reset();
      return;
    }
    auto again = reading.entry->process_handle->ReadStat();
    if (!again || again->start_time_ticks != reading.stat->start_time_ticks) {
      // Without a reading to judge its children by, no sample this time:
      // its ended children wait in ended_children_ticks for the next
      // reading, which follows their end. Ended itself, it goes to its
      // parent at the next list refresh.
      const int error = reading.entry->process_handle->LastError();
      if (!again && error != 0 && !platform::IsGoneError(error)) pass.NoteTrouble(error);
      reading.stat.reset();
      return;
    }
    reading.stat = std::move(again);
    // Children seen alive before this reading may have been reaped since.
    for (const StatPass::Reading& child : pass.readings) {
      if (child.entry->parent_pid != reading.pid || child.entry->credited_to_parent) continue;
      if (!child.entry->process_handle->IsAlive()) {
        pass.Received(CreditEndedChild(*child.entry, processes_, processes_));
      }
    }
  }
}

void ProcessMonitor::UpdateCpuUsage() {
  const bool pdh_collected = pdh_monitor_ && pdh_monitor_->Collect();
  // Processes are read from procfs whether or not their handle opened; the
  // name-matched counter list is only consulted for entries without one.
  std::vector<PdhProcessInfo> pdh_list;
  if (pdh_collected) {
    const bool any_without_handle = std::any_of(processes_.begin(), processes_.end(), [](const auto& p) {
      return p.first != kIdleProcessPid && p.first != kInterruptsProcessPid && !p.second->process_handle;
    });
    if (any_without_handle) pdh_list = pdh_monitor_->GetTopProcesses(50, "cpu");
  }

  double sum = 0.0;
  const double processors = processor_count_ > 0 ? static_cast<double>(processor_count_) : 1.0;
  for (auto& [pid, entry] : processes_) {
    if (pid == kIdleProcessPid || entry->process_handle) continue;
    double value = 0.0;
    const std::string stripped = StripExeSuffix(entry->name);
    for (const auto& record : pdh_list) {
      if (StripExeSuffix(record.name) == stripped) {
        value = record.cpu_percent;
        break;
      }
    }
    if (pid == kInterruptsProcessPid && entry->name == kInterruptsName && pdh_monitor_) {
      value = pdh_monitor_->GetSystemMetrics().interrupt_time_percent;
    }
    entry->cpu_percent = value;
    sum += entry->cpu_percent;
  }

  // Every stat first, then the shares, children before their parents: a
  // child found ended in this pass is handed to its parent, and the parent's
  // reading settled, before the parent's children time is judged.
  StatPass pass;
  ReadStats(pass);
  for (std::size_t i = pass.readings.size(); i-- > 0;) {
    SettleReading(pass, i);
    const StatPass::Reading& reading = pass.readings[i];
    TrackedProcess* entry = reading.entry;
    if (reading.stat) {
      const platform::ProcStat& stat = *reading.stat;
      const std::int64_t now = clock_->SteadyNanoseconds();
      const std::int64_t elapsed_ms = Vantorix::MillisecondsBetween(entry->last_cpu_sample, now);
      if (elapsed_ms >= kMinCpuWindowMs) {
        const std::uint64_t kernel = TicksTo100Ns(stat.stime_ticks);
        const std::uint64_t user = TicksTo100Ns(stat.utime_ticks);
        const std::uint64_t before = entry->last_kernel_time + entry->last_user_time;
        if (stat.start_time_ticks != entry->start_time_ticks) {
          // Another process behind the same pid: it starts over as a new entry.
          StartTracking(*entry, stat, now);
          if (entry->parent_pid != 0) {
            const auto parent = processes_.find(entry->parent_pid);
            entry->parent_name = parent != processes_.end() ? parent->second->name : "Unknown";
          }
          sum += entry->cpu_percent;
          continue;
        }
        double value = 0.0;
        if (kernel + user >= before) {
          const double busy = static_cast<double>(kernel + user - before);
          value = busy / 10'000.0 / static_cast<double>(elapsed_ms) * 100.0 / processors;
        }
        // A counter that went backwards (or another process) starts a new baseline at 0 %.
        entry->last_kernel_time = kernel;
        entry->last_user_time = user;
        entry->last_cpu_sample = now;
        entry->cpu_percent = std::clamp(value, 0.0, 100.0);
        // Children reaped in the window: their time less what the listed
        // ones among them had shown already (counted while they lived).
        const std::uint64_t children = stat.cutime_ticks + stat.cstime_ticks;
        const std::uint64_t rise = children >= entry->last_children_ticks ? children - entry->last_children_ticks : 0;
        const std::uint64_t unseen = rise > entry->ended_children_ticks ? rise - entry->ended_children_ticks : 0;
        entry->children_cpu_percent = std::clamp(
            static_cast<double>(TicksTo100Ns(unseen)) / 10'000.0 / static_cast<double>(elapsed_ms) * 100.0 / processors,
            0.0, 100.0);
        entry->last_children_ticks = children;
        entry->ended_children_ticks = 0;
      }
      entry->last_whole_ticks = stat.utime_ticks + stat.stime_ticks + stat.cutime_ticks + stat.cstime_ticks;
    }
    sum += entry->cpu_percent;
  }
  if (auto idle = processes_.find(kIdleProcessPid); idle != processes_.end()) {
    // The kernel's own idle share: work no listed process carries (processes
    // born and gone between two readings) is busy time, not idle. Without a
    // reading to compare with, what the listed processes leave.
    const std::optional<double> machine_idle = MachineIdlePercent();
    idle->second->cpu_percent = machine_idle ? *machine_idle : std::max(std::min(100.0 - sum, 100.0), 0.0);
  }
  if (pass.trouble_count > 0) ReportReadTrouble(pass.trouble_error, pass.trouble_count, pass.readings.size());
}

std::uint32_t ProcessMonitor::CreditEndedChild(
    TrackedProcess& ended, std::unordered_map<std::uint32_t, std::unique_ptr<TrackedProcess>>& living,
    const std::unordered_map<std::uint32_t, std::unique_ptr<TrackedProcess>>& known) {
  if (ended.credited_to_parent) return 0;
  ended.credited_to_parent = true;
  // A parent that ended in the same window hands its own parent all it had
  // reaped: when cmake reaped ninja and ended, the shell above took in the
  // whole build, counted already while ninja and its compilers lived, and
  // showed 100 % of the machine for one window.
  const std::uint64_t credit = ended.last_whole_ticks + ended.ended_children_ticks;
  std::uint32_t pid = ended.parent_pid;
  for (int depth = 0; pid != 0 && depth < kMaxAncestorWalk; ++depth) {
    const auto alive = living.find(pid);
    if (alive != living.end() && alive->second && !alive->second->credited_to_parent) {
      alive->second->ended_children_ticks += credit;
      return pid;
    }
    const TrackedProcess* parent = alive != living.end() && alive->second ? alive->second.get() : nullptr;
    if (!parent) {
      const auto gone = known.find(pid);
      if (gone == known.end() || !gone->second) return 0;
      parent = gone->second.get();
    }
    pid = parent->parent_pid;
  }
  return 0;
}

std::optional<double> ProcessMonitor::MachineIdlePercent() {
  const std::optional<platform::SystemStat> stat = platform::ReadSystemStat();
  if (!stat) return std::nullopt;
  const platform::CpuTimes before = last_machine_times_.value_or(platform::CpuTimes{});
  const bool had = last_machine_times_.has_value();
  last_machine_times_ = stat->total;
  const std::uint64_t total = stat->total.Total();
  const std::uint64_t idle = stat->total.idle + stat->total.iowait;
  const std::uint64_t before_idle = before.idle + before.iowait;
  if (!had || total <= before.Total() || idle < before_idle) return std::nullopt;
  // Waiting on storage is idle time to the processor.
  const double share = static_cast<double>(idle - before_idle) / static_cast<double>(total - before.Total()) * 100.0;
  return std::clamp(share, 0.0, 100.0);
}

void ProcessMonitor::UpdateMemory() {
  for (auto& [pid, entry] : processes_) {
    if (pid == kIdleProcessPid) {
      entry->memory_mb = entry->private_memory_mb = entry->private_working_set_mb = 0;
      continue;
    }
    if (!entry->process_handle) continue;
    // statm holds all three figures and is the cheapest memory file to read:
    // working set = resident; private bytes = the private writable mappings
    // (data and stack), which is what the process charges to the commit limit;
    // private working set = resident minus file-backed and shared pages.
    const auto statm = entry->process_handle->ReadStatm();
    if (!statm) continue;  // exited: figures stay until the next list refresh
    entry->memory_mb = statm->resident_bytes >> 20;
    entry->private_memory_mb = statm->data_bytes >> 20;
    entry->private_working_set_mb =
        (statm->resident_bytes > statm->shared_bytes ? statm->resident_bytes - statm->shared_bytes : 0) >> 20;
  }
}

void ProcessMonitor::UpdateGpuUsage() {
  try {
    if (!gpu_monitor_) {
      for (auto& [pid, entry] : processes_) {
        entry->gpu_percent = entry->gpu_memory_mb = entry->gpu_memory_committed_mb = 0.0;
        entry->gpu_engine.clear();
      }
      return;
    }
    const auto stats = gpu_monitor_->GetProcessStats();
    for (auto& [pid, entry] : processes_) {
      entry->gpu_percent = entry->gpu_memory_mb = entry->gpu_memory_committed_mb = 0.0;
      entry->gpu_engine.clear();
      entry->gpu_running_time = 0;
    }
    constexpr double kToMiB = 1.0 / (1024.0 * 1024.0);
    for (const auto& record : stats) {
      const auto it = processes_.find(record.pid);
      if (it == processes_.end()) continue;
      TrackedProcess& entry = *it->second;
      entry.gpu_percent = record.utilization;
      entry.gpu_memory_mb = static_cast<double>(record.dedicated_bytes) * kToMiB;
      entry.gpu_memory_committed_mb = static_cast<double>(record.dedicated_bytes + record.shared_bytes) * kToMiB;
      entry.gpu_engine = GpuEngineText(record.engine_name, record.running_time);
      entry.gpu_running_time = record.running_time;
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "[ProcessMonitor] Exception in UpdateGpuUsage: {}", e.what());
  } catch (...) {
    VLOG_ERROR(Vantorix::SENSORS, "[ProcessMonitor] Unknown exception in UpdateGpuUsage");
  }
}

void ProcessMonitor::UpdateDiskIo() {
  for (auto& [pid, entry] : processes_) {
    if (!entry->process_handle) continue;  // pseudo processes: no counters
    const auto io = entry->process_handle->ReadIo();
    const std::int64_t now = clock_->SteadyNanoseconds();
    if (!io) {
      // Gone, or not ours to read (another user's process without the
      // rights): no figure rather than a stale one, and a fresh baseline once
      // it can be read again.
      entry->disk_read_bytes_per_sec = entry->disk_write_bytes_per_sec = 0.0;
      entry->last_io_sample = 0;
      continue;
    }
    const std::int64_t window_ms =
        entry->last_io_sample == 0 ? 0 : Vantorix::MillisecondsBetween(entry->last_io_sample, now);
    if (entry->last_io_sample != 0 && window_ms <= 0) continue;  // same instant: keep the figures
    if (window_ms > 0 && io->read_bytes >= entry->last_read_bytes && io->write_bytes >= entry->last_write_bytes) {
      const double seconds = static_cast<double>(window_ms) / 1000.0;
      entry->disk_read_bytes_per_sec = static_cast<double>(io->read_bytes - entry->last_read_bytes) / seconds;
      entry->disk_write_bytes_per_sec = static_cast<double>(io->write_bytes - entry->last_write_bytes) / seconds;
    } else {
      // The first read, or counters that went backwards (another process
      // behind the pid before its start time was checked): a new baseline.
      entry->disk_read_bytes_per_sec = entry->disk_write_bytes_per_sec = 0.0;
    }
    entry->last_read_bytes = io->read_bytes;
    entry->last_write_bytes = io->write_bytes;
    entry->last_io_sample = now;
  }
}

std::vector<ProcessInfo> ProcessMonitor::BuildProcessRecords() {
  const auto meminfo = platform::ReadMemInfo();
  const std::uint64_t total_mb = meminfo ? meminfo->mem_total_bytes >> 20 : 0;
  std::vector<ProcessInfo> records;
  records.reserve(processes_.size());
  for (const auto& [pid, entry] : processes_) {
    ProcessInfo info;
    info.pid = pid;
    if (pid == kIdleProcessPid) {
      info.name = "System Idle Process";
    } else {
      info.name = entry->name;
      info.executable_path = entry->executable_path;
    }
    info.cpu_percent = entry->cpu_percent;
    info.children_cpu_percent = entry->children_cpu_percent;
    info.memory_mb = entry->memory_mb;
    info.private_memory_mb = entry->private_memory_mb;
    info.private_working_set_mb = entry->private_working_set_mb;
    info.gpu_percent = entry->gpu_percent;
    info.gpu_memory_mb = entry->gpu_memory_mb;
    info.gpu_memory_committed_mb = entry->gpu_memory_committed_mb;
    info.gpu_engine = entry->gpu_engine;
    info.parent_name = entry->parent_name;
    info.disk_read_bytes_per_sec = entry->disk_read_bytes_per_sec;
    info.disk_write_bytes_per_sec = entry->disk_write_bytes_per_sec;
    info.disk_io_bytes_per_sec = entry->disk_read_bytes_per_sec + entry->disk_write_bytes_per_sec;
    if (total_mb > 0) {
      info.memory_percent = static_cast<double>(info.memory_mb) / static_cast<double>(total_mb) * 100.0;
      info.gpu_memory_percent = info.gpu_memory_mb / static_cast<double>(total_mb) * 100.0;
    }
    info.gpu_data_source = "PDH";
    if (network_monitor_) {
      const ProcessNetworkStats net = network_monitor_->GetStatsForPid(pid);
      info.network_recv_bytes_per_sec = net.recv_bytes_per_sec;
      info.network_send_bytes_per_sec = net.send_bytes_per_sec;
      info.network_io_bytes_per_sec = net.recv_bytes_per_sec + net.send_bytes_per_sec;
      info.network_total_recv_bytes = net.total_recv_bytes;
      info.network_total_send_bytes = net.total_send_bytes;
      info.connections_count = net.connections;
    }
    info.security_status = "SAFE";
    if (security_checker_) security_checker_->Analyze(info);
    info.state = info.security_status;
    records.push_back(std::move(info));
  }
  return records;
}

void ProcessMonitor::RebuildViews() {
  std::vector<ProcessInfo> records = BuildProcessRecords();
  const auto& r = records;
  std::vector<std::uint32_t> cpu, memory, gpu, disk, network;
  cpu.reserve(r.size());
  memory.reserve(r.size());
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(r.size()); ++i) {
    cpu.push_back(i);
    if (r[i].pid != kIdleProcessPid) memory.push_back(i);
    if (r[i].gpu_percent > 0 || r[i].gpu_memory_mb > 0) gpu.push_back(i);
    if (r[i].disk_io_bytes_per_sec > 0) disk.push_back(i);
    if (r[i].network_io_bytes_per_sec > 0 || r[i].network_total_recv_bytes > 0 || r[i].network_total_send_bytes > 0 ||
        r[i].connections_count > 0) {
      network.push_back(i);
    }
  }

  std::sort(cpu.begin(), cpu.end(),
            [&](std::uint32_t a, std::uint32_t b) { return r[a].cpu_percent > r[b].cpu_percent; });
  std::sort(memory.begin(), memory.end(),
            [&](std::uint32_t a, std::uint32_t b) { return r[a].memory_mb > r[b].memory_mb; });
  std::sort(gpu.begin(), gpu.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (r[a].gpu_memory_mb != r[b].gpu_memory_mb) return r[a].gpu_memory_mb > r[b].gpu_memory_mb;
    return r[a].gpu_percent > r[b].gpu_percent;
  });
  if (gpu.size() > 10) gpu.resize(10);
  std::sort(disk.begin(), disk.end(),
            [&](std::uint32_t a, std::uint32_t b) { return r[a].disk_io_bytes_per_sec > r[b].disk_io_bytes_per_sec; });
  std::sort(network.begin(), network.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (r[a].network_io_bytes_per_sec != r[b].network_io_bytes_per_sec) {
      return r[a].network_io_bytes_per_sec > r[b].network_io_bytes_per_sec;
    }
    const std::uint64_t ta = r[a].network_total_recv_bytes + r[a].network_total_send_bytes;
    const std::uint64_t tb = r[b].network_total_recv_bytes + r[b].network_total_send_bytes;
    if (ta != tb) return ta > tb;
    return r[a].connections_count > r[b].connections_count;
  });

  const std::int64_t rebuilt = clock_->SteadyNanoseconds();
  std::lock_guard lock(views_mutex_);
  view_records_.swap(records);
  cpu_view_.swap(cpu);
  memory_view_.swap(memory);
  gpu_view_.swap(gpu);
  disk_view_.swap(disk);
  network_view_.swap(network);
  last_views_rebuild_ = rebuilt;
  views_ready_ = true;
  // The old lists are freed after the lock is let go (their destructors run
  // at the end of this scope, after lock's).
}

std::vector<ProcessInfo> ProcessMonitor::CopyView(const std::vector<std::uint32_t>& view, std::uint64_t count) const {
  std::lock_guard lock(views_mutex_);
  if (!views_ready_) return {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, view.size()));
  std::vector<ProcessInfo> copy;
  copy.reserve(n);
  for (std::size_t i = 0; i < n; ++i) copy.push_back(view_records_[view[i]]);
  return copy;
}

std::vector<ProcessInfo> ProcessMonitor::GetTopCpuProcesses(std::uint64_t count) const {
  return CopyView(cpu_view_, count);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopMemoryProcesses(std::uint64_t count) const {
  return CopyView(memory_view_, count);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopGpuProcesses(std::uint64_t count) const {
  return CopyView(gpu_view_, count);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopDiskProcesses(std::uint64_t count) const {
  return CopyView(disk_view_, count);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopNetworkProcesses(std::uint64_t count) const {
  return CopyView(network_view_, count);
}

}  // namespace vantorix::hardware
