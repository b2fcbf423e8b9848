#pragma once
// HardwareMonitor: the one object through which the rest of the system reads
// the machine (processor, graphics, memory, and the collectors that wire in
// beside them), the state of the hardware-sensor program and the process
// lists. A thin facade over HardwareMonitor::Impl (hardware_monitor_impl.h).
//
// Thread safety: every member may be called from any thread. The record
// getters never wait for the sensor program; StartSensorCycle waits at most
// the client's read deadline (5 s).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/memory_info.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/hardware-monitoring/network_interface_info.h"
#include "Core/hardware-monitoring/network_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"

namespace vantorix::hardware {

// The sensor program's state as the facade reports it.
struct LHMStatus {
  bool initializing = false;
  bool ready = false;
  std::string message = "Not initialized";
};

struct HardwareMonitorOptions {
  // Start the sensor program at all (tests of the collectors switch it off).
  bool start_sensor_program = true;
  // Settings of the sensor-program client.
  LHMServiceOptions lhm;
  // Makes the client; empty means CreateLHMServiceWrapper(lhm). Tests put a
  // fake client here. The stop token of lhm is replaced by the monitor's own.
  std::function<std::unique_ptr<ILHMWrapper>(const LHMServiceOptions&)> wrapper_factory;
  // Wait before restarting a sensor program that failed or went away;
  // doubled after each failed start up to the maximum.
  std::chrono::milliseconds restart_backoff_initial{1000};
  std::chrono::milliseconds restart_backoff_max{30000};
  // Latency targets, the latency off switch and (tests) the adapter sources.
  NetworkMonitorOptions network;
};

class HardwareMonitor {
 public:
  struct Impl;

  HardwareMonitor();
  explicit HardwareMonitor(HardwareMonitorOptions options);
  ~HardwareMonitor();
  HardwareMonitor(const HardwareMonitor&) = delete;
  HardwareMonitor& operator=(const HardwareMonitor&) = delete;

  // True when the processor counters are open.
  bool IsInitialized() const;
  // One sensor-program query for the whole telemetry cycle; every collector
  // then reads that answer.
  void StartSensorCycle();
  LHMStatus GetLHMStatus() const;
  bool IsDcmAvailable() const;

  // One refresh of the process monitor; serialised process-wide. Throws
  // std::runtime_error("Hardware monitor or process monitor is null") when
  // there is no process monitor, and rethrows what its refresh throws.
  void UpdateProcesses();
  // view 1: graphics, 2: memory, any other value: processor.
  std::vector<ProcessInfo> GetTopProcesses(int view, std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopDiskProcesses(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopNetworkProcesses(std::uint64_t count) const;

  CpuInfo GetCpuInfo();
  GpuInfo GetGpuInfo();
  MemoryInfo GetMemoryInfo();
  // One record per disk (storage_devices.h); may run smartctl, so it can
  // take seconds when the SMART cache is refreshed.
  std::vector<DiskInfo> GetStorageInfo();
  // One rate sample and the adapter list (network_monitor.h); empty without
  // a network monitor. Never throws.
  std::vector<NetworkInterfaceInfo> GetNetworkInterfaces();
  // The motherboard record (motherboard_monitor.h).
  MotherboardInfo GetMotherboardInfo();

  // For collectors that live in their own units (network, motherboard,
  // storage): they take the Impl, as the processor collector does.
  Impl* GetImpl() const { return pImpl.get(); }

 private:
  std::unique_ptr<Impl> pImpl;
};

}  // namespace vantorix::hardware
