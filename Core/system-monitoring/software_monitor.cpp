/*
 * Compares successive scans of the installed programs and sends the differences to the database
 * wrapper. Initialize takes the first scan and reconciles it with the stored rows through
 * EstablishBaseline; after Start, CheckForChanges rescans once the interval has passed, stores
 * what DetectChanges reports and hands it to a delayed memory check. The installed list is shared
 * under state_mutex_, and the worker list and stop flag under impact_mutex_. If the first scan is
 * unreadable, the reconciliation moves to the first readable one in CheckForChanges.
 */
#include "Core/system-monitoring/software_monitor.h"

#include <chrono>
#include <exception>
#include <map>
#include <random>

#include "Core/shared-utils/logger.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "Platform/proc_system.h"

namespace Vantorix::SystemMonitoring {
namespace {

// NowTicks counts 100 ns units; dividing by this gives the Unix seconds stored in change records.
constexpr std::int64_t kTicksPerSecond = 10000000;

// Like the system's memory load: the share of physical memory in use, whole percent.
std::optional<double> SystemMemoryLoad() {
  const auto info = vantorix::platform::ReadMemInfo();
  // A zero total is treated as unreadable, which also keeps the division below from dividing by
  // zero.
  if (!info || info->mem_total_bytes == 0) return std::nullopt;
  // The values are unsigned, so available memory is capped at the total; otherwise the subtraction
  // could wrap to a huge number.
  const std::uint64_t used = info->mem_total_bytes - std::min(info->mem_available_bytes, info->mem_total_bytes);
  // Integer division drops the fraction: 10 of 16 GiB in use gives 62, not 62.5.
  return static_cast<double>(used * 100 / info->mem_total_bytes);
}

}  // namespace

// Restores the defaults for a null clock or an empty load reader, so later code calls both without
// a test. submit_proposal may stay empty and is tested before use.
SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper, SoftwareMonitorEnvironment environment)
    : db_wrapper_(db_wrapper), environment_(std::move(environment)) {
  if (environment_.clock == nullptr) environment_.clock = &SystemClock();
  if (!environment_.memory_load_percent) environment_.memory_load_percent = SystemMemoryLoad;
  VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Constructor called, db_wrapper={}", db_wrapper_ ? "valid" : "NULL");
}

SoftwareMonitor::~SoftwareMonitor() {
  {
    // The flag changes under the mutex the workers wait with; otherwise a worker between its test
    // and its sleep could miss the notification and hold up the join for the whole wait.
    std::lock_guard lock(impact_mutex_);
    impact_stop_ = true;
  }
  impact_cv_.notify_all();
  JoinImpactThreads(false);
}

std::int64_t SoftwareMonitor::NowTicks() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(environment_.clock->WallNow().time_since_epoch())
             .count() /
         100;
}

std::vector<SoftwareInfo> SoftwareMonitor::InstalledSoftware() const {
  std::lock_guard lock(state_mutex_);
  return installed_software_;
}

// An unreadable load keeps the earlier figure. Before the first successful reading that is 0.0,
// for which ComputePostInstallFigures reports no impact.
void SoftwareMonitor::CaptureBaselineMetrics() {
  if (const auto load = environment_.memory_load_percent()) baseline_memory_load_ = *load;
}

// Runs once. An unreadable scan still counts as initialized, with an empty list and
// baseline_established_ left false. An exception that reaches the outer handlers leaves
// initialized_ false, so the next Start tries again.
void SoftwareMonitor::Initialize() {
  if (initialized_) {
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Already initialized, skipping");
    return;
  }
  try {
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Initialize() starting...");
    const auto scanned = ScanInstalled();
    const std::vector<SoftwareInfo> programs = scanned.value_or(std::vector<SoftwareInfo>{});
    {
      std::lock_guard lock(state_mutex_);
      installed_software_ = programs;
    }
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Initial scan found {} programs", programs.size());
    // Only a readable scan may be compared with the stored rows; an unreadable one would look like
    // an empty system.
    if (scanned) EstablishBaseline(programs);

    // Has its own handlers because a failed load reading should not undo an otherwise complete
    // initialization.
    try {
      CaptureBaselineMetrics();
    } catch (const std::exception& e) {
      VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] ERROR capturing baseline: {}", e.what());
    } catch (...) {
      VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] UNKNOWN ERROR capturing baseline");
    }
    // Counts the first scan as a periodic one, so CheckForChanges waits a full interval before
    // rescanning.
    last_scan_ = environment_.clock->SteadyNow();
    initialized_ = true;
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Initialization complete!");
  } catch (const std::exception& e) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] FATAL ERROR in Initialize(): {}", e.what());
  } catch (...) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] FATAL UNKNOWN ERROR in Initialize()");
  }
}

void SoftwareMonitor::EstablishBaseline(const std::vector<SoftwareInfo>& programs) {
  // Set before the steps that can fail, so the comparison with the stored rows is attempted once
  // per monitor, whatever its outcome.
  baseline_established_ = true;
  if (db_wrapper_ == nullptr) {
    if (!programs.empty()) {
      VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Initial scan complete: {} programs found. No database wrapper available.",
                programs.size());
    }
    return;
  }
  // An empty list writes nothing: neither a baseline nor uninstalls for the stored programs.
  if (programs.empty()) return;

  // Two flags keep three cases apart: a count of zero saves the baseline, a higher count compares
  // with the stored state, and a failed query does neither, since a second baseline could be added
  // to existing rows.
  bool first_run = false;
  bool count_known = false;
  try {
    int count = 0;
    const auto result = db_wrapper_->CountSoftwareChanges(count);
    if (result.success) {
      count_known = true;
      first_run = count == 0;
      VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Database check: {} existing records. First run: {}", count,
                first_run ? "YES" : "NO");
    } else {
      VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] Failed to query database: {}", result.error_message);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] Error checking database: {}", e.what());
  }

  if (!first_run) {
    VLOG_INFO(SENSORS,
              "[SOFTWARE_MONITOR] Not first run - skipping baseline save. Found {} programs. Monitoring for "
              "changes...",
              programs.size());
    if (count_known) RecordChangesSinceLastRun(programs);
    return;
  }
  try {
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] First run detected - saving initial baseline");
    // Taken once before the loop, so all baseline rows carry the same second.
    const std::int64_t now_seconds = NowTicks() / kTicksPerSecond;
    std::vector<SoftwareChange> baseline;
    baseline.reserve(programs.size());
    for (const auto& program : programs) {
      baseline.push_back(SoftwareChange{GenerateChangeId(), now_seconds, "install", program.name, "", program.version,
                                        program.publisher, program.size_bytes, program.install_location});
    }
    db_wrapper_->SaveSoftwareChangesAsync(baseline);
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Baseline saved: {} programs", baseline.size());
  } catch (const std::exception& e) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] ERROR saving baseline: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] UNKNOWN ERROR saving baseline");
  }
}

// Treats the state rebuilt from the stored rows as the previous scan. If the rows say 1.0 and the
// scan says 1.1, one update is recorded. No post-install check follows, because no load from
// before these changes is known.
void SoftwareMonitor::RecordChangesSinceLastRun(const std::vector<SoftwareInfo>& programs) {
  std::vector<SoftwareInfo> stored;
  const auto result = db_wrapper_->LoadLastKnownSoftware(stored);
  if (!result.success) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] Failed to read the last known software state: {}", result.error_message);
    return;
  }
  const auto changes = DetectChanges(programs, stored);
  if (changes.empty()) return;
  VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Detected {} changes made while the service was not running", changes.size());
  db_wrapper_->SaveSoftwareChangesAsync(changes);
}

void SoftwareMonitor::Start() {
  if (!initialized_) Initialize();
  {
    std::lock_guard lock(impact_mutex_);
    // Cleared so that a monitor that was stopped can run checks again; while it is set,
    // StartPostInstallCheck starts nothing.
    impact_stop_ = false;
  }
  monitoring_enabled_ = true;
}

// Returns only after every worker has been joined. The mutex is released before the join because
// JoinImpactThreads locks it itself.
void SoftwareMonitor::Stop() {
  monitoring_enabled_ = false;
  {
    std::lock_guard lock(impact_mutex_);
    impact_stop_ = true;
  }
  impact_cv_.notify_all();
  JoinImpactThreads(false);
}

std::vector<SoftwareChange> SoftwareMonitor::CheckForChanges() {
  if (!monitoring_enabled_) {
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled");
    return {};
  }
  try {
    const Clock::SteadyTime now = environment_.clock->SteadyNow();
    // Measured on the steady clock, so setting the system time does not shift the schedule. With
    // the 300000 ms interval, a call after 299 seconds returns here without scanning.
    if (now - last_scan_ < scan_interval_) return {};

    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Scanning registry for changes...");
    const auto scanned = ScanInstalled();
    if (!scanned) {
      // An unreadable database says nothing about what is installed: no
      // uninstalls are inferred from it and the last list stays.
      last_scan_ = now;
      VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] The installed-software database could not be read");
      return {};
    }
    const std::vector<SoftwareInfo>& current = *scanned;
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Current scan found {} programs", current.size());

    // Reached when no earlier scan was readable. Comparing with the still empty list would report
    // every program as a new install, so the stored rows are consulted instead.
    if (!baseline_established_) {
      EstablishBaseline(current);
      std::lock_guard lock(state_mutex_);
      installed_software_ = current;
      last_scan_ = now;
      return {};
    }

    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Detecting changes...");
    // InstalledSoftware returns a copy that lives until this statement ends, which covers the
    // pointers DetectChanges keeps into it; the lock is not held during the comparison.
    const auto changes = DetectChanges(current, InstalledSoftware());
    VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Detected {} changes", changes.size());
    {
      std::lock_guard lock(state_mutex_);
      installed_software_ = current;
    }
    last_scan_ = now;

    if (changes.empty()) {
      // Refreshed only when nothing changed, so a scan that finds changes still holds the load
      // from before them for the check to compare with.
      CaptureBaselineMetrics();
      return {};
    }
    try {
      if (db_wrapper_ != nullptr) {
        VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Saving changes to database...");
        db_wrapper_->SaveSoftwareChangesAsync(changes);
        VLOG_INFO(SENSORS, "[SOFTWARE_MONITOR] Changes saved successfully");
      } else {
        VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] WARNING: db_wrapper_ is NULL, cannot save changes");
      }
      StartPostInstallCheck(changes);
    } catch (const std::exception& e) {
      VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] ERROR saving changes: {}", e.what());
    } catch (...) {
      VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] UNKNOWN ERROR saving changes");
    }
    // The changes are returned even if saving them or starting the check threw.
    return changes;
  } catch (const std::exception& e) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] ERROR in CheckForChanges(): {}", e.what());
  } catch (...) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] UNKNOWN ERROR in CheckForChanges()");
  }
  return {};
}

// Matches programs by name alone; a different version string, higher or lower, is an update. With
// A 1 and B 1 before and A 2 and C 1 now, the result is update A, install C, uninstall B: installs
// and updates in name order, then uninstalls in name order.
std::vector<SoftwareChange> SoftwareMonitor::DetectChanges(const std::vector<SoftwareInfo>& current,
                                                           const std::vector<SoftwareInfo>& previous) {
  const std::int64_t t = NowTicks() / kTicksPerSecond;
  // The maps point into the two argument vectors, which must stay unchanged until the records have
  // been built.
  std::map<std::string, const SoftwareInfo*> current_map;
  std::map<std::string, const SoftwareInfo*> previous_map;
  for (const auto& entry : current) current_map[entry.name] = &entry;  // the last of a name wins
  for (const auto& entry : previous) previous_map[entry.name] = &entry;

  std::vector<SoftwareChange> changes;
  for (const auto& [name, now] : current_map) {
    const auto before = previous_map.find(name);
    if (before == previous_map.end()) {
      changes.push_back(SoftwareChange{GenerateChangeId(), t, "install", name, "", now->version, now->publisher,
                                       now->size_bytes, now->install_location});
    } else if (before->second->version != now->version) {
      changes.push_back(SoftwareChange{GenerateChangeId(), t, "update", name, before->second->version, now->version,
                                       now->publisher, now->size_bytes, now->install_location});
    }
  }
  for (const auto& [name, before] : previous_map) {
    if (current_map.count(name) != 0) continue;
    changes.push_back(SoftwareChange{GenerateChangeId(), t, "uninstall", name, before->version, "", before->publisher,
                                     before->size_bytes, ""});
  }
  return changes;
}

std::string SoftwareMonitor::GenerateChangeId() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};  // guarded by mutex
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(32, '0');
  // Taken before the first draw and held for the whole id, as concurrent use of the shared
  // generator would be a data race.
  std::lock_guard lock(mutex);
  for (char& c : id) c = kHex[digit(generator)];
  return id;
}

}  // namespace Vantorix::SystemMonitoring
