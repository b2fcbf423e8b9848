#include "Core/hardware-monitoring/hardware_monitor_impl.h"

#include "Platform/processor_counters.h"

namespace vantorix::hardware {

HardwareMonitor::Impl::Impl(HardwareMonitorOptions options) : options_(std::move(options)) {
  cached_sensors_ = std::make_shared<const AllSensorData>();
}

HardwareMonitor::Impl::~Impl() = default;

std::shared_ptr<const AllSensorData> HardwareMonitor::Impl::GetCachedSensors() const {
  std::lock_guard lock(sensors_mutex_);
  return cached_sensors_;
}

void HardwareMonitor::Impl::StartSensorCycle() {}
void HardwareMonitor::Impl::UpdateLHMData() {}

LHMStatus HardwareMonitor::Impl::GetLHMStatus() const {
  LHMStatus status;
  status.initializing = lhm_initializing.load();
  status.ready = lhm_ready.load();
  if (status.ready) {
    status.message = "LibreHardwareMonitor ready";
  } else if (status.initializing) {
    status.message = "LibreHardwareMonitor initializing...";
  } else {
    status.message = "LibreHardwareMonitor not available (PDH fallback active)";
  }
  return status;
}

double HardwareMonitor::Impl::GetCoreUsage(int) const { return 0; }
double HardwareMonitor::Impl::GetCoreFrequency(int) const { return 0; }

CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl) { return {}; }
GpuInfo GetGpuInfoFromMonitor(HardwareMonitor::Impl* impl) { return {}; }
MemoryInfo GetMemoryInfoFromMonitor(const HardwareMonitor::Impl* impl) { return {}; }

}  // namespace vantorix::hardware
