// The processor record (GetCpuInfoFromMonitor).
#include <algorithm>

#include "Core/hardware-monitoring/cpu_descriptors.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Platform/cpu_topology.h"
#include "Platform/processor_counters.h"
#include "Platform/processor_key.h"

namespace vantorix::hardware {

namespace {

CpuInfo ReadCpuIdentity() {
  CpuInfo info;
  const platform::CpuTopology topology = platform::ReadCpuTopology();
  info.threads = topology.logical_processors;
  // Without core data, two threads per core are assumed, with at least one core: 16 threads give 8
  // cores, 1 thread gives 1.
  info.cores =
      topology.cores.empty() ? std::max(1, info.threads / 2) : static_cast<std::int32_t>(topology.cores.size());

  const auto key = platform::ReadCentralProcessorKey();
  if (key) {
    std::string_view name = key->processor_name_string;
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    info.name = std::string(name);
  }
  const CpuidFunction cpuid = [](std::uint32_t leaf, std::uint32_t sub) { return platform::Cpuid(leaf, sub); };
  DetectCacheSizes(info, cpuid);
  // Must follow the name assignment, because process and die size are looked up from info.name.
  FillCpuDescriptors(info, key ? key->identifier : std::string(), cpuid);
  const auto caps = platform::ReadCpuPowerCapabilities();
  DetectPowerFeatures(info, cpuid, caps.has_value(), caps && caps->processor_throttle,
                      caps ? caps->min_throttle_percent : 0);
  return info;
}

}  // namespace

CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl) {
  if (!impl) return CpuInfo{};
  if (impl->pdh_query) impl->pdh_query->Collect();
  // The identity is read once per Impl, and the copy below takes the changing values, so the
  // cached record stays unchanged.
  std::call_once(impl->cpu_identity_once, [impl] { impl->cpu_identity = ReadCpuIdentity(); });
  CpuInfo info = impl->cpu_identity;

  info.usage_percent = impl->pdh_query ? impl->pdh_query->TotalUsagePercent() : 0.0;
  for (int cpu : impl->core_counter_cpus) {
    info.core_usages.push_back(impl->GetCoreUsage(cpu));
    info.core_frequencies.push_back(impl->GetCoreFrequency(cpu));
  }
  if (!info.core_frequencies.empty()) {
    // The fastest core clock becomes base_frequency_mhz, which ApplyCpuSensors later uses to judge
    // whether the core clocks are flat. A top of 0 keeps the earlier value.
    const double top = *std::max_element(info.core_frequencies.begin(), info.core_frequencies.end());
    if (top > 0) info.base_frequency_mhz = top;
  }
  {
    // The lock covers just these shared fields. They are stored before the sensors are applied, so
    // they hold the counter readings.
    std::lock_guard lock(impl->cpu_mutex);
    impl->last_cpu_usage = info.usage_percent;
    impl->core_usages = info.core_usages;
    impl->core_frequencies = info.core_frequencies;
  }
  if (impl->HasSensorClient()) {
    // Sensor values come last so that they can override the counter readings in this record.
    const auto sensors = impl->GetCachedSensors();
    ApplyCpuSensors(info, sensors->cpu_sensors, sensors->motherboard_sensors);
  }
  info.data_source = DataSource::LHM;
  return info;
}

}  // namespace vantorix::hardware
