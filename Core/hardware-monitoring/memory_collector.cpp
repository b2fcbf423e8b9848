// The memory summary (GetMemoryInfoFromMonitor) and the module inventory
// taken once when the monitor is built.
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"
#include "Core/hardware-monitoring/process-monitoring/pdh_monitor.h"
#include "Platform/memory_status.h"

namespace vantorix::hardware {

// Copies the inventory into the monitor's cache. On either early return the cache and its valid
// flag stay as they were, and GetMemoryInfoFromMonitor then works without module data.
void HardwareMonitor::Impl::InitializeCachedMemoryInfo() {
  static WMIMemoryDetector detector;  // used only by the constructing thread
  if (!detector.Initialize()) return;
  MemoryInfo info;
  if (!detector.FillMemoryInfo(info)) return;
  cached_memory.modules = std::move(info.modules);
  cached_memory.module_count = info.module_count;
  cached_memory.bank_count = info.bank_count;
  cached_memory.memory_type = info.memory_type;
  cached_memory.memory_speed = info.memory_speed;
  cached_memory.memory_manufacturer = info.memory_manufacturer;
  cached_memory.memory_form_factor = info.memory_form_factor;
  cached_total_memory_mb = static_cast<std::uint32_t>(info.total_mb);
  // Set after the fields above, since readers take this flag as the sign that they are filled.
  cached_memory_valid = true;
}

// Builds the summary in layers, and a later source overrides an earlier one: operating system
// figures, cached inventory, performance counters, then the sensor client. A missing source leaves
// its fields at what the layers before it gave; a null impl gives the defaults.
MemoryInfo GetMemoryInfoFromMonitor(const HardwareMonitor::Impl* impl) {
  MemoryInfo m;
  if (!impl) return m;
  const auto status = platform::ReadMemoryStatus();
  if (status) {
    m.total_mb = static_cast<std::int32_t>(status->total_physical_bytes >> 20);
    m.available_mb = static_cast<std::int32_t>(status->available_physical_bytes >> 20);
    m.used_mb = m.total_mb - m.available_mb;
    m.utilization_percent = m.total_mb > 0 ? static_cast<double>(m.used_mb) / m.total_mb * 100.0 : 0.0;
    m.virtual_total_mb = static_cast<std::int32_t>(status->total_page_file_bytes >> 20);
    m.virtual_available_mb = static_cast<std::int32_t>(status->available_page_file_bytes >> 20);
    m.virtual_used_mb = m.virtual_total_mb - m.virtual_available_mb;
    m.data_source = DataSource::PDH;
  }
  if (impl->cached_memory_valid) {
    const CachedMemorySummary& c = impl->cached_memory;
    m.modules = c.modules;
    m.module_count = c.module_count;
    m.bank_count = c.bank_count;
    m.memory_type = c.memory_type;
    m.memory_speed = c.memory_speed;
    m.memory_manufacturer = c.memory_manufacturer;
    m.memory_form_factor = c.memory_form_factor;
    // The installed total replaces the operating system's, so use has to be worked out again. With
    // 16384 MB installed, 16300 MB reported and 8192 MB available, used becomes 8192 MB and
    // utilisation 50 percent.
    if (impl->cached_total_memory_mb > 0) {
      m.total_mb = static_cast<std::int32_t>(impl->cached_total_memory_mb);
      // Without the operating system's figures nothing is known about use:
      // used and utilisation stay 0 rather than reading as full.
      if (status) {
        m.used_mb = m.total_mb - m.available_mb;
        m.utilization_percent = static_cast<double>(m.used_mb) / m.total_mb * 100.0;
      }
    }
  }
  if (impl->pdh_monitor) {
    const PdhMemoryMetrics p = impl->pdh_monitor->GetMemoryMetrics();
    m.paged_pool_mb = static_cast<std::int32_t>(p.pool_paged_mb);
    m.nonpaged_pool_mb = static_cast<std::int32_t>(p.pool_nonpaged_mb);
    m.committed_mb = static_cast<std::int32_t>(p.committed_mb);
    m.cached_mb = static_cast<std::int32_t>(p.modified_pages_mb + p.standby_cache_mb);
  }
  if (impl->HasSensorClient()) {
    const auto sensors = impl->GetCachedSensors();
    for (const LHMSensorData& s : sensors->memory_sensors) {
      // A load reading replaces the computed percentage but not used_mb, so the two can differ
      // slightly. If several sensors match, the last one counts.
      if (s.Name == "Memory" && s.Type == "Load") m.utilization_percent = s.Value;
    }
  }
  return m;
}

}  // namespace vantorix::hardware
