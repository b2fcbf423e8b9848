#include "Core/hardware-monitoring/hardware_monitor.h"

#include <exception>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/storage_devices.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::hardware {

HardwareMonitor::HardwareMonitor() : HardwareMonitor(HardwareMonitorOptions{}) {}

HardwareMonitor::HardwareMonitor(HardwareMonitorOptions options) {
  VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] HardwareMonitor constructor called");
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

HardwareMonitor::~HardwareMonitor() = default;

bool HardwareMonitor::IsInitialized() const { return pImpl && pImpl->pdh_query != nullptr; }

void HardwareMonitor::StartSensorCycle() {
  if (pImpl) pImpl->StartSensorCycle();
}

LHMStatus HardwareMonitor::GetLHMStatus() const { return pImpl ? pImpl->GetLHMStatus() : LHMStatus{}; }

bool HardwareMonitor::IsDcmAvailable() const { return pImpl && pImpl->dcm_available.load(); }

CpuInfo HardwareMonitor::GetCpuInfo() { return GetCpuInfoFromMonitor(pImpl.get()); }
GpuInfo HardwareMonitor::GetGpuInfo() { return GetGpuInfoFromMonitor(pImpl.get()); }
MemoryInfo HardwareMonitor::GetMemoryInfo() { return GetMemoryInfoFromMonitor(pImpl.get()); }
std::vector<DiskInfo> HardwareMonitor::GetStorageInfo() { return GetStorageInfoFromMonitor(pImpl.get()); }

}  // namespace vantorix::hardware
