#pragma once
// SoftwareMonitor keeps the list of installed programs, compares each new
// scan with the previous one and records every install, update and uninstall
// in software_changes. The first run against an empty table records the
// whole list as installs (the baseline); later starts compare the first scan
// with the installed set the stored changes describe, so changes made while
// the service was not running are recorded too. Each scan with changes starts
// a post-install performance check that runs after a wait.
//
// Threads: every operation runs on the caller's (SOFTWARE_MONITOR) thread;
// the post-install checks run on threads the monitor owns, which Stop and the
// destructor wake and join, so none outlives the monitor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/shared-utils/clock.h"
#include "Core/system-monitoring/software_change.h"

namespace Vantorix::SystemMonitoring {

class SystemMonitorThreadSafe;

// The event offered to the analysis engine after a change that raised the
// memory load; fields in the engine's proposal order.
struct PerformanceProposal {
  std::string kind;
  std::string component_type;
  std::string component_id;
  std::string metric_name;
  std::string unit;
  double value = 0.0;
  double reference_value = 0.0;
  double confidence = 0.0;
  int severity = 0;
  std::string summary;
  std::string evidence;
  std::vector<std::string> signals;
  std::string source;
  std::int64_t timestamp = 0;  // 100 ns units since 1970
  int time_to_live_seconds = 0;
};

// What the monitor takes from its surroundings; every member has a working
// default, tests replace them.
struct SoftwareMonitorEnvironment {
  // The scan schedule reads its steady time, change records its wall time;
  // it must outlive the monitor.
  const Clock* clock = &SystemClock();
  // System memory load in percent (0-100); nullopt when it cannot be read.
  std::function<std::optional<double>()> memory_load_percent;
  // Receives the post-install proposals (the engine's proposal entry).
  std::function<void(const PerformanceProposal&)> submit_proposal;
  std::chrono::milliseconds post_install_wait{std::chrono::minutes(10)};
};

// The figures of one post-install check.
struct PostInstallFigures {
  double memory_impact = 0.0;
  double performance_index = 100.0;
  double drop = 0.0;
  int severity = 0;
};
PostInstallFigures ComputePostInstallFigures(double baseline_load, double current_load);
PerformanceProposal BuildPostInstallProposal(const SoftwareChange& change, const PostInstallFigures& figures,
                                             std::int64_t now_ticks);

class SoftwareMonitor {
 public:
  explicit SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper, SoftwareMonitorEnvironment environment = {});
  ~SoftwareMonitor();
  SoftwareMonitor(const SoftwareMonitor&) = delete;
  SoftwareMonitor& operator=(const SoftwareMonitor&) = delete;

  void Initialize();
  void Start();
  // Disables the periodic step and ends the waiting post-install checks.
  void Stop();
  std::vector<SoftwareChange> CheckForChanges();

  // The installed programs, sorted by name then version, filtered.
  std::vector<SoftwareInfo> ScanRegistry();
  std::vector<SoftwareChange> DetectChanges(const std::vector<SoftwareInfo>& current,
                                            const std::vector<SoftwareInfo>& previous);
  static bool ShouldIncludeSoftware(const SoftwareInfo& entry);
  static std::string GenerateChangeId();

  bool IsInitialized() const { return initialized_; }
  double BaselineMemoryLoad() const { return baseline_memory_load_; }
  std::vector<SoftwareInfo> InstalledSoftware() const;

 private:
  // nullopt when the installed-software database cannot be read at all.
  std::optional<std::vector<SoftwareInfo>> ScanInstalled();
  void CaptureBaselineMetrics();
  // The first readable scan: the first-run baseline, or the changes since the
  // state the stored rows describe.
  void EstablishBaseline(const std::vector<SoftwareInfo>& scanned);
  void RecordChangesSinceLastRun(const std::vector<SoftwareInfo>& scanned);
  void StartPostInstallCheck(std::vector<SoftwareChange> changes);
  void CheckPostInstallDegradation(double baseline_memory_load, const std::vector<SoftwareChange>& changes);
  std::int64_t NowTicks() const;
  void JoinImpactThreads(bool only_finished);

  bool monitoring_enabled_ = false;
  bool initialized_ = false;
  bool baseline_established_ = false;  // a readable scan has been compared with the stored state
  Clock::SteadyTime last_scan_{};
  std::chrono::milliseconds scan_interval_{300000};
  SystemMonitorThreadSafe* db_wrapper_;           // not owned, may be null; outlives the monitor
  std::vector<SoftwareInfo> installed_software_;  // guarded by state_mutex_
  mutable std::mutex state_mutex_;
  double baseline_memory_load_ = 0.0;

  SoftwareMonitorEnvironment environment_;

  struct ImpactThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex impact_mutex_;  // guards impact_threads_ and impact_stop_
  std::condition_variable impact_cv_;
  std::vector<ImpactThread> impact_threads_;
  bool impact_stop_ = false;
};

}  // namespace Vantorix::SystemMonitoring
