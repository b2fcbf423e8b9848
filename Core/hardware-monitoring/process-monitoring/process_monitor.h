#pragma once
// ProcessMonitor: the table of running processes with their processor, memory,
// graphics and network figures and security verdicts, and five ready-sorted
// views of it (CPU, memory, GPU, disk, network).
//
// Lifecycle: construct (starts the verdict source), Initialize (creates the
// counter, graphics and network monitors, fills the table and the views),
// Update whenever fresh data is wanted (the costly work is throttled by its own
// clocks: the list, CPU, memory, graphics and disk figures every 5 s),
// Shutdown (idempotent; the views stay readable).
//
// Identity: a process is (pid, start time). A pid that comes back with another
// start time is a new process (new name, path, CPU baseline).
//
// Thread safety: Update, Initialize and Shutdown run on one thread at a time
// (the owner serialises them); the Get* views may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "Core/shared-utils/clock.h"
#include "Platform/proc_process.h"
#include "Platform/proc_system.h"

namespace vantorix::hardware {

class PDHMonitor;
class D3DKMTGpuMonitor;
class NetworkProcessMonitor;
class ProcessVerdictSource;

struct TrackedProcess {
  // Unpinned: holds no descriptor, so the table costs none however many
  // processes run. None for pseudo processes.
  std::optional<platform::ProcessHandle> process_handle;
  // Identity together with the pid. 0 while the process is listed but its
  // stat could not be read yet (no descriptor free, no memory): the first
  // read that succeeds differs from it and starts the entry as new.
  std::uint64_t start_time_ticks = 0;
  std::string name;
  std::string executable_path;
  std::uint32_t parent_pid = 0;
  std::string parent_name;
  double cpu_percent = 0.0;
  std::uint64_t memory_mb = 0;
  std::uint64_t private_memory_mb = 0;
  std::uint64_t private_working_set_mb = 0;
  double gpu_percent = 0.0;
  double gpu_memory_mb = 0.0;
  double gpu_memory_committed_mb = 0.0;
  std::string gpu_engine;
  std::uint64_t gpu_running_time = 0;  // 100-ns units
  std::uint64_t last_kernel_time = 0;  // 100-ns units
  std::uint64_t last_user_time = 0;    // 100-ns units
  std::int64_t last_cpu_sample = 0;    // steady clock, ns
  // Reaped-children time (cutime + cstime) of the last CPU sample, ticks.
  std::uint64_t last_children_ticks = 0;
  // Own and reaped-children time of the last successful stat read, ticks:
  // what this process has shown while listed, which its parent's children
  // time takes in when it is reaped.
  std::uint64_t last_whole_ticks = 0;
  // Whole time of listed children that ended since this process's last CPU
  // sample, ticks; taken off the rise of its children time at the next one.
  std::uint64_t ended_children_ticks = 0;
  bool credited_to_parent = false;  // its whole time is already in its parent's ended_children_ticks
  double children_cpu_percent = 0.0;
  // Storage transfer rates over the window between the last two reads of
  // the process's I/O counters; 0 until two reads succeeded.
  double disk_read_bytes_per_sec = 0.0;
  double disk_write_bytes_per_sec = 0.0;
  std::uint64_t last_read_bytes = 0;  // counters of the last read
  std::uint64_t last_write_bytes = 0;
  std::int64_t last_io_sample = 0;  // steady clock, ns; 0: no counters read yet
};

class ProcessMonitor {
 public:
  ProcessMonitor();
  // For tests: the clock every schedule and CPU share is measured with; it
  // must outlive the monitor.
  explicit ProcessMonitor(const Vantorix::Clock& clock);
  ~ProcessMonitor();
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  bool Initialize();
  void Update();
  void Shutdown();

  std::vector<ProcessInfo> GetTopCpuProcesses(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopMemoryProcesses(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopGpuProcesses(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopDiskProcesses(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopNetworkProcesses(std::uint64_t count) const;

  // For tests: replaces the monitors Initialize would create (nullptr: none).
  // Call before Initialize; Initialize then keeps what was set.
  void SetGpuMonitorForTesting(std::unique_ptr<D3DKMTGpuMonitor> monitor);
  void SetNetworkMonitorForTesting(std::unique_ptr<NetworkProcessMonitor> monitor);
  void SetVerdictSourceForTesting(std::unique_ptr<ProcessVerdictSource> source);
  // For tests: what returns the allocator's free memory to the system after
  // a burst of processes (by default platform::ReturnFreeMemoryToSystem).
  void SetMemoryReturnForTesting(std::function<void()> give_back);

 private:
  std::vector<ProcessInfo> BuildProcessRecords();
  void RebuildViews();
  void RefreshProcessList();
  // Logs a read failure that does not mean "exited" once per error code while
  // it lasts; a refresh without one ends the episode.
  void ReportReadTrouble(int error, std::size_t count, std::size_t listed);
  void UpdateCpuUsage();
  // The stat readings of one CPU sample (defined with UpdateCpuUsage).
  struct StatPass;
  // Reads every listed process's stat, parents before their children, and
  // hands each process found ended to its living ancestor.
  void ReadStats(StatPass& pass);
  // A reading that a child's end, learnt after it was taken, leaves in doubt
  // (the parent's children time may or may not hold that child yet) is taken
  // again, and the parent's other children looked up again, until the two
  // agree; a process that cannot be read again gets no sample this time.
  void SettleReading(StatPass& pass, std::size_t index);
  // Hands an ended process's counted time (and what its own ended children
  // had handed it) to the nearest ancestor still in `living`, walking past
  // ancestors that ended too through `known`. The pid it went to; 0: none.
  static std::uint32_t CreditEndedChild(
      TrackedProcess& ended, std::unordered_map<std::uint32_t, std::unique_ptr<TrackedProcess>>& living,
      const std::unordered_map<std::uint32_t, std::unique_ptr<TrackedProcess>>& known);
  // The kernel's idle share since the last call, percent; none on the first
  // call or when /proc/stat cannot be read.
  std::optional<double> MachineIdlePercent();
  void UpdateMemory();
  void UpdateGpuUsage();
  // Each process's bytes read from and written to storage since the last
  // read of its counters, over that window.
  void UpdateDiskIo();
  // After a list refresh: once the table has fallen well below the largest
  // it held since the last return (a burst of processes has ended), the
  // memory its records took goes back to the system, and once more at the
  // next refresh for what the views' readers let go of later. The allocator
  // otherwise keeps it for the service's lifetime.
  void ReturnMemoryAfterBurst();
  std::vector<ProcessInfo> CopyView(const std::vector<std::uint32_t>& view, std::uint64_t count) const;

  const Vantorix::Clock* clock_;

  // The records of the last rebuild, and each view as an order of them:
  // sorting and keeping indices costs a fraction of copying whole records
  // (several strings each) into five lists.
  std::vector<ProcessInfo> view_records_;    // views_mutex_
  std::vector<std::uint32_t> cpu_view_;      // views_mutex_
  std::vector<std::uint32_t> memory_view_;   // views_mutex_
  std::vector<std::uint32_t> gpu_view_;      // views_mutex_
  std::vector<std::uint32_t> disk_view_;     // views_mutex_
  std::vector<std::uint32_t> network_view_;  // views_mutex_
  std::int64_t last_views_rebuild_ = 0;      // views_mutex_
  bool views_ready_ = false;                 // views_mutex_
  mutable std::mutex views_mutex_;

  std::atomic<std::int32_t> update_count_{0};

  std::unordered_map<std::uint32_t, std::unique_ptr<TrackedProcess>> processes_;
  std::unique_ptr<PDHMonitor> pdh_monitor_;
  std::unique_ptr<D3DKMTGpuMonitor> gpu_monitor_;
  std::unique_ptr<NetworkProcessMonitor> network_monitor_;
  std::unique_ptr<ProcessVerdictSource> security_checker_;
  bool gpu_monitor_preset_ = false;
  bool network_monitor_preset_ = false;

  std::int32_t processor_count_ = 0;
  std::int64_t last_full_refresh_ = 0;
  std::int64_t last_cpu_update_ = 0;
  std::int64_t last_memory_update_ = 0;
  std::int64_t last_gpu_update_ = 0;
  std::int64_t last_disk_update_ = 0;
  std::optional<platform::CpuTimes> last_machine_times_;  // /proc/stat of the last CPU sample
  std::function<void()> return_memory_;
  std::size_t listed_peak_ = 0;  // largest table since the last return
  bool settle_return_ = false;   // the next refresh returns memory once more
  int reported_read_error_ = 0;  // errno of the read trouble last logged; 0: none
  bool initialized_ = false;
};

}  // namespace vantorix::hardware
