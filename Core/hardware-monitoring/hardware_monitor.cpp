/*
 * Forwards the public calls to the Impl, or to the monitors and collector functions that work on
 * it, and decides what a caller gets when a piece is absent. Process and network reads then answer
 * with empty lists, whereas UpdateProcesses throws. A telemetry cycle calls StartSensorCycle
 * first, because it replaces the sensor snapshot held in the Impl that collectors read afterwards.
 * UpdateProcesses likewise refreshes the process monitor that the GetTop calls query.
 */
#include "Core/hardware-monitoring/hardware_monitor.h"

#include <exception>
#include <mutex>
#include <stdexcept>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/storage_devices.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::hardware {
namespace {
std::mutex g_process_update_mutex;  // one process refresh at a time, process-wide
}  // namespace

HardwareMonitor::HardwareMonitor() : HardwareMonitor(HardwareMonitorOptions{}) {}

HardwareMonitor::HardwareMonitor(HardwareMonitorOptions options) {
  VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] HardwareMonitor constructor called");
  // The Impl constructor logs a std::exception from its own start-up steps and carries on with
  // null parts, so this handler sees only what fails outside those steps, such as the allocation.
  // The rethrow keeps a facade without an Impl from being handed out.
  try {
    pImpl = std::make_unique<Impl>(std::move(options));
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] HardwareMonitor::Impl created successfully");
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "[FATAL] Failed to create HardwareMonitor::Impl: {}", e.what());
    throw;
  } catch (...) {
    VLOG_ERROR(Vantorix::SENSORS, "[FATAL] Failed to create HardwareMonitor::Impl: Unknown error");
    throw;
  }
}

// Defined here because unique_ptr can delete Impl only where the type is complete; the header
// merely declares it.
HardwareMonitor::~HardwareMonitor() = default;

bool HardwareMonitor::IsInitialized() const { return pImpl && pImpl->pdh_query != nullptr; }

void HardwareMonitor::StartSensorCycle() {
  if (pImpl) pImpl->StartSensorCycle();
}

// Without an Impl the default status is returned: both flags false and the message "Not
// initialized".
LHMStatus HardwareMonitor::GetLHMStatus() const { return pImpl ? pImpl->GetLHMStatus() : LHMStatus{}; }

bool HardwareMonitor::IsDcmAvailable() const { return pImpl && pImpl->dcm_available.load(); }

void HardwareMonitor::UpdateProcesses() {
  std::lock_guard lock(g_process_update_mutex);
  if (!pImpl || !pImpl->process_monitor) {
    VLOG_DEBUG(Vantorix::SENSORS, "[HardwareMonitor] pImpl or process_monitor is null!");
    throw std::runtime_error("Hardware monitor or process monitor is null");
  }
  try {
    pImpl->process_monitor->Update();
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "[HardwareMonitor] ERROR in process_monitor->Update(): {}", e.what());
    throw;
  } catch (...) {
    VLOG_ERROR(Vantorix::SENSORS, "[HardwareMonitor] ERROR: Unknown exception in process_monitor->Update()");
    throw;
  }
}

std::vector<ProcessInfo> HardwareMonitor::GetTopProcesses(int view, std::uint64_t count) const {
  // An empty list also stands for a missing monitor, so callers that must tell the two apart rely
  // on the exception from UpdateProcesses.
  if (!pImpl || !pImpl->process_monitor) return {};
  switch (view) {
    case 1:
      return pImpl->process_monitor->GetTopGpuProcesses(count);
    case 2:
      return pImpl->process_monitor->GetTopMemoryProcesses(count);
    default:
      return pImpl->process_monitor->GetTopCpuProcesses(count);
  }
}

std::vector<ProcessInfo> HardwareMonitor::GetTopDiskProcesses(std::uint64_t count) const {
  if (!pImpl || !pImpl->process_monitor) return {};
  return pImpl->process_monitor->GetTopDiskProcesses(count);
}

std::vector<ProcessInfo> HardwareMonitor::GetTopNetworkProcesses(std::uint64_t count) const {
  if (!pImpl || !pImpl->process_monitor) return {};
  return pImpl->process_monitor->GetTopNetworkProcesses(count);
}

// The raw pointer stays owned by the facade and may be null, which these collectors accept.
CpuInfo HardwareMonitor::GetCpuInfo() { return GetCpuInfoFromMonitor(pImpl.get()); }
GpuInfo HardwareMonitor::GetGpuInfo() { return GetGpuInfoFromMonitor(pImpl.get()); }
MemoryInfo HardwareMonitor::GetMemoryInfo() { return GetMemoryInfoFromMonitor(pImpl.get()); }
std::vector<DiskInfo> HardwareMonitor::GetStorageInfo() { return GetStorageInfoFromMonitor(pImpl.get()); }

std::vector<NetworkInterfaceInfo> HardwareMonitor::GetNetworkInterfaces() {
  if (!pImpl || !pImpl->network_monitor) return {};
  // A failed read is logged and turned into the empty list below, so one bad adapter read cannot
  // end the caller's cycle.
  try {
    return pImpl->network_monitor->Collect();
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "[HardwareMonitor] Network adapter read failed: {}", e.what());
  } catch (...) {
    VLOG_ERROR(Vantorix::SENSORS, "[HardwareMonitor] Network adapter read failed");
  }
  return {};
}

MotherboardInfo HardwareMonitor::GetMotherboardInfo() { return GetMotherboardInfoFromMonitor(pImpl.get()); }

}  // namespace vantorix::hardware
