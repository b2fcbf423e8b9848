#pragma once
// HardwareMonitor::Impl: the state behind the facade, read by the collectors
// (processor, graphics, memory here; network, motherboard and storage in their
// own units).
//
// The sensor program is run by a supervisor thread (joinable, stopped and
// joined by the destructor): it starts the program, keeps lhm_ready equal to
// "connected", and restarts the program with back-off when it fails or goes
// away. Each sensor cycle's answer is published as an immutable snapshot;
// collectors take it with GetCachedSensors and never see a half-replaced list.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/memory_info.h"
#include "Platform/event_poller.h"

namespace vantorix::platform {
class ProcessorCounterQuery;
}

namespace vantorix::hardware {
class ProcessMonitor;
class PDHMonitor;
}  // namespace vantorix::hardware

namespace vantorix::hardware {

// The module summary taken once at construction (memory collector).
struct CachedMemorySummary {
  std::vector<MemoryModuleInfo> modules;
  std::int32_t module_count = 0;
  std::int32_t bank_count = 0;
  std::string memory_type = "Unknown";
  std::string memory_speed = "Unknown";
  std::string memory_manufacturer = "Unknown";
  std::string memory_form_factor = "Unknown";
};

struct HardwareMonitor::Impl {
  explicit Impl(HardwareMonitorOptions options = {});
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // --- processor counters (fixed after construction) ---
  // Null when the counters could not be opened.
  std::unique_ptr<platform::ProcessorCounterQuery> pdh_query;
  // Per core: the logical processor whose counters stand for the core (the
  // core's first logical CPU in the topology).
  std::vector<int> core_counter_cpus;
  std::int32_t core_count = 0;

  // The processor's identity (name, cores and threads, caches, descriptors,
  // power features): /proc/cpuinfo, the topology files and CPUID (each call a
  // trap to the hypervisor in a virtual machine) say the same every cycle, so
  // they are read once, on the processor collector's first call.
  std::once_flag cpu_identity_once;
  CpuInfo cpu_identity;  // written once under cpu_identity_once, then read only

  // Written by the processor collector; guarded by cpu_mutex.
  std::mutex cpu_mutex;
  double last_cpu_usage = 0;
  std::vector<double> core_usages;
  std::vector<double> core_frequencies;

  // --- sensor program ---
  std::atomic<bool> lhm_initializing{false};
  std::atomic<bool> lhm_ready{false};
  // True while a client exists (started, not yet failed or torn down): the
  // collectors use the cached lists only then.
  std::atomic<bool> lhm_client_present{false};

  // --- monitors (fixed after construction; null when they failed) ---
  std::unique_ptr<ProcessMonitor> process_monitor;
  std::unique_ptr<PDHMonitor> pdh_monitor;
  std::unique_ptr<NetworkMonitor> network_monitor;

  // --- caches ---
  // The graphics collector's running peaks; guarded by gpu_mutex.
  std::mutex gpu_mutex;
  double gpu_bus_load_peak = 0;
  double gpu_video_load_peak = 0;

  // Fixed after construction.
  CachedMemorySummary cached_memory;
  std::uint32_t cached_total_memory_mb = 0;
  bool cached_memory_valid = false;

  // Cleared at the start of every motherboard read, set at its end when the
  // vendor's provider contributed sensors.
  std::atomic<bool> dcm_available{false};

  // The lists of the last sensor cycle; never null (empty lists at first).
  std::shared_ptr<const AllSensorData> GetCachedSensors() const;
  // Whether a sensor-program client exists (the collectors' "client non-null").
  bool HasSensorClient() const { return lhm_client_present.load(); }

  // One query for the cycle (the facade's StartSensorCycle).
  void StartSensorCycle();
  // Throttled refresh hook of the client (at most every 500 ms).
  void UpdateLHMData();
  LHMStatus GetLHMStatus() const;

  // Counter value of one logical processor, 0 without counters.
  double GetCoreUsage(int cpu) const;
  double GetCoreFrequency(int cpu) const;

 private:
  void InitializePDH();
  void InitializeLHMAsync();
  void InitializeCachedMemoryInfo();
  void SupervisorLoop(std::stop_token stop);
  // Returns once the installed client is lost (its program exited, a cycle
  // found the connection broken) or a stop is requested.
  void WaitWhileConnected(const std::stop_token& stop, int exit_descriptor);
  bool ClientConnected() const;
  // A cycle's finding that the program no longer answers: not ready, and the
  // supervisor wakes to restart it.
  void MarkSensorProgramLost();
  std::unique_ptr<ILHMWrapper> MakeWrapper(std::stop_token stop);
  void PublishSensors(std::shared_ptr<const AllSensorData> sensors);
  void DropWrapper();

  HardwareMonitorOptions options_;

  // Guards lhm_wrapper: held by a sensor cycle for its query and by the
  // supervisor while it installs or removes a client.
  mutable std::mutex lhm_mutex_;
  std::unique_ptr<ILHMWrapper> lhm_wrapper;
  std::chrono::steady_clock::time_point last_lhm_update{};

  // Guards cached_sensors_ (the pointer swap, not the lists: they are const).
  mutable std::mutex sensors_mutex_;
  std::shared_ptr<const AllSensorData> cached_sensors_;

  // The supervisor's wait: the program's exit descriptor and a wake-up for a
  // stop or a lost connection. Empty when the kernel refused one; the
  // supervisor then looks at the client every 200 ms.
  std::optional<platform::EventPoller> supervisor_wait_;

  // Last member: stopped and joined first when the Impl is destroyed.
  std::jthread lhm_init_thread;
};

// The collectors of this unit; each takes the Impl, possibly null.
CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl);
GpuInfo GetGpuInfoFromMonitor(HardwareMonitor::Impl* impl);
MemoryInfo GetMemoryInfoFromMonitor(const HardwareMonitor::Impl* impl);

}  // namespace vantorix::hardware
