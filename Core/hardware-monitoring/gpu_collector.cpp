/*
 * Builds one graphics record from the sensor program's flat list of readings. The first reading
 * picks the adapter, the readings of that adapter are sorted into fields by type and name, gaps
 * are then filled from the adapter's name or marked -1, and the driver text is looked up by
 * vendor. GetGpuInfoFromMonitor supplies the cached sensors and carries the load peaks from one
 * call to the next under a mutex.
 */
#include "Core/hardware-monitoring/gpu_collector.h"

#include <algorithm>
#include <map>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Platform/ascii_text.h"
#include "Platform/display_adapters.h"

namespace vantorix::hardware {
namespace {

using platform::Contains;

// True when the text contains at least one of the parts.
template <typename... Parts>
bool Any(const std::string& text, Parts... parts) {
  return (Contains(text, parts) || ...);
}

}  // namespace

// Takes the first of at most ten adapters that matches the vendor and has a version. An empty
// vendor accepts any provider. When nothing fits, a given vendor yields "<vendor> Driver (version
// not detected)" and an empty one "Unknown Driver".
std::string GetGpuDriverInfo(const std::string& vendor) {
  std::string result = "Unknown Driver";
  const auto adapters = platform::ReadDisplayAdapters();
  for (std::size_t i = 0; i < adapters.size() && i < 10; ++i) {
    const std::string& provider = adapters[i].provider;
    if (!vendor.empty()) {
      const bool belongs = (vendor == "NVIDIA" && Contains(provider, "NVIDIA")) ||
                           (vendor == "AMD" && Any(provider, "AMD", "Advanced Micro Devices")) ||
                           (vendor == "Intel" && Contains(provider, "Intel"));
      if (!belongs) continue;
    }
    if (adapters[i].driver_version.empty()) continue;
    std::string name = provider;
    // " Corporation" has 12 characters, so a shorter provider cannot contain it. "NVIDIA
    // Corporation" becomes "NVIDIA" before the version is added.
    if (name.size() > 11) {
      const auto cut = name.find(" Corporation");
      if (cut != std::string::npos) name.resize(cut);
    }
    result = name + " " + adapters[i].driver_version;
    break;
  }
  if (result == "Unknown Driver" && !vendor.empty()) result = vendor + " Driver (version not detected)";
  return result;
}

// bus_peak and video_peak are the highest loads seen so far; the record returns them raised where
// the present loads are higher. An empty list returns early with only the name and status message
// set.
GpuInfo BuildGpuInfo(const std::vector<LHMSensorData>& sensors, double bus_peak, double video_peak) {
  GpuInfo g;
  if (sensors.empty()) {
    g.name = "GPU Not Detected";
    g.driver_status_message = "No GPU detected by LibreHardwareMonitor";
    return g;
  }
  g.name = sensors.front().Hardware;
  // Decides which way gaps are filled below: discrete adapters get defaults, integrated ones
  // mostly -1.
  const bool integrated = (Contains(g.name, "Intel") && Any(g.name, "Iris", "UHD", "HD Graphics")) ||
                          (Contains(g.name, "AMD") && Contains(g.name, "Vega") && Contains(g.name, "Mobile"));
  // Speed and duty arrive as separate "Fan" and "Control" sensors, and the shared name joins them
  // into one reading. Byte order puts "GPU Fan 10" before "GPU Fan 2".
  std::map<std::string, GpuFanReading> fans;  // by name, in byte order
  for (const LHMSensorData& s : sensors) {
    // Only the chosen adapter's sensors: a second adapter must not mix its
    // figures into this record.
    if (s.Hardware != g.name) continue;
    const std::string& n = s.Name;
    const double v = s.Value;
    if (s.Type == "Temperature") {
      if (Contains(n, "Core"))
        g.temperature_celsius = v;
      else if (Any(n, "Hot Spot", "HotSpot", "Junction"))
        g.hot_spot_temperature_celsius = v;
    } else if (s.Type == "Load") {
      // The branches are tried in order, and when several sensors match the same field the last
      // one in the list stays.
      if (n == "GPU Core" || Contains(n, "D3D 3D"))
        g.utilization_percent = v;
      else if (Contains(n, "Memory"))
        g.memory_usage_percent = v;
      else if (Any(n, "Video Engine", "Video Decode"))
        g.video_engine_load_percent = v;
      else if (Any(n, "Bus Interface", "PCIe"))
        g.bus_interface_load_percent = v;
    } else if (s.Type == "Fan") {
      if (Contains(n, "Fan")) fans[n].rpm = static_cast<std::int32_t>(v);
    } else if (s.Type == "Control") {
      if (Contains(n, "Fan")) fans[n].percent = v;
    } else if (s.Type == "Power") {
      if (Any(n, "Total", "Package", "GPU")) g.power_watts = v;
    } else if (s.Type == "Voltage") {
      if (Contains(n, "Core")) g.voltage_volts = v;
    } else if (s.Type == "Clock") {
      if (Contains(n, "Core"))
        g.core_clock_mhz = v;
      else if (Contains(n, "Memory"))
        g.memory_clock_mhz = v;
      else if (Contains(n, "Shader"))
        g.shader_clock_mhz = v;
    } else if (s.Type == "SmallData") {
      if (Contains(n, "Memory Free"))
        g.vram_free_mb = static_cast<std::int32_t>(v);
      else if (Contains(n, "Memory Used"))
        g.vram_used_mb = static_cast<std::int32_t>(v);
      else if (Contains(n, "Memory Total"))
        g.vram_total_mb = static_cast<std::int32_t>(v);
    } else if (s.Type == "Data") {
      if (Contains(n, "PCIe Link Width"))
        g.pcie_lanes = static_cast<std::int32_t>(v);
      else if (Any(n, "PCIe Link Generation", "PCIe Generation"))
        g.pcie_generation = static_cast<std::int32_t>(v);
      else if (Any(n, "Memory Bus Width", "Bus Width"))
        g.bus_width = static_cast<std::int32_t>(v);
    }
  }
  // A discrete adapter without fan sensors still gets two entries with default readings; naming a
  // key is enough to insert it.
  if (!integrated && fans.empty()) {
    fans["GPU Fan 1"];
    fans["GPU Fan 2"];
  }
  // Only names containing "GPU Fan" reach the record, and the first of them also fills the single
  // fan fields.
  for (const auto& [name, fan] : fans)
    if (Contains(name, "GPU Fan")) g.fans.push_back(fan);
  if (!g.fans.empty()) {
    g.fan_rpm = g.fans.front().rpm;
    g.fan_percent = g.fans.front().percent;
  }
  if (!integrated) {
    const std::string& n = g.name;
    if (Contains(n, "RTX 40") || Contains(n, "RX 7"))
      g.vram_type = "GDDR6X";
    else if (Any(n, "RTX 30", "RTX 20", "RX 6"))
      g.vram_type = "GDDR6";
    else if (Any(n, "GTX 16", "GTX 10", "RX 5"))
      g.vram_type = "GDDR5";
    else
      g.vram_type = "Unknown";
    if (g.bus_width == 0) {
      if (Any(n, "RTX 4090", "RX 7900"))
        g.bus_width = 384;
      else if (Any(n, "RTX 4080", "RTX 4070", "RX 7800"))
        g.bus_width = 256;
      else if (Any(n, "RTX 4060", "RTX 3060", "RX 7600"))
        g.bus_width = 128;
      else
        g.bus_width = 256;
    }
    // Zero means that no sensor supplied the value, so a reported generation or lane count is
    // kept.
    if (g.pcie_generation == 0) g.pcie_generation = Any(n, "RTX 40", "RTX 30", "RX 7", "RX 6") ? 4 : 3;
    if (g.pcie_lanes == 0) g.pcie_lanes = 16;
    // All three at zero is taken as no live data, and the five figures become -1. One non-zero
    // value among the three leaves them all as they are.
    if (g.temperature_celsius == 0 && g.core_clock_mhz == 0 && g.memory_clock_mhz == 0) {
      g.temperature_celsius = g.core_clock_mhz = g.memory_clock_mhz = -1;
      g.hot_spot_temperature_celsius = g.shader_clock_mhz = -1;
    }
  } else {
    g.vram_type = "System Memory";
    // Without a total, the used and free amounts are marked unknown too, which also keeps the
    // percentage below from being computed.
    if (g.vram_total_mb == 0) g.vram_total_mb = g.vram_used_mb = g.vram_free_mb = -1;
    for (std::int32_t* f : {&g.bus_width, &g.pcie_generation, &g.pcie_lanes})
      if (*f == 0) *f = -1;
    // A reading of exactly 0 cannot be told from an absent one here, so both become -1.
    for (double* f : {&g.temperature_celsius, &g.hot_spot_temperature_celsius, &g.core_clock_mhz, &g.memory_clock_mhz,
                      &g.shader_clock_mhz, &g.voltage_volts, &g.memory_controller_load_percent,
                      &g.bus_interface_load_percent, &g.video_engine_load_percent})
      if (*f == 0) *f = -1;
  }
  // Replaces the percentage from the load sensors when both amounts are known: 6144 of 8192 MB
  // gives 75. The cast comes first to avoid integer division.
  if (g.vram_total_mb > 0 && g.vram_used_mb > 0) {
    g.memory_usage_percent = static_cast<double>(g.vram_used_mb) / g.vram_total_mb * 100.0;
  }
  // The vendor texts passed on must be spelled as GetGpuDriverInfo compares them, or no adapter
  // would match.
  if (Any(g.name, "NVIDIA", "RTX", "GTX")) {
    g.vendor_name = "NVIDIA";
    g.driver_version = GetGpuDriverInfo("NVIDIA");
  } else if (Any(g.name, "AMD", "Radeon", "RX")) {
    g.vendor_name = "AMD";
    g.driver_version = GetGpuDriverInfo("AMD");
  } else if (Any(g.name, "Intel", "Arc", "UHD", "Iris")) {
    g.vendor_name = "Intel";
    g.driver_version = GetGpuDriverInfo("Intel");
  } else {
    g.vendor_name = "Other GPU";
    g.driver_version = GetGpuDriverInfo("");
  }
  // With a stored peak of 0, a load marked -1 leaves the peak at 0.
  g.bus_interface_load_max_percent = std::max(bus_peak, g.bus_interface_load_percent);
  g.video_engine_load_max_percent = std::max(video_peak, g.video_engine_load_percent);
  g.data_source = DataSource::LHM;
  g.driver_installed = true;
  return g;
}

GpuInfo GetGpuInfoFromMonitor(HardwareMonitor::Impl* impl) {
  if (!impl) return GpuInfo{};
  // Holding the shared pointer keeps the sensor snapshot alive while list refers into it; kNone is
  // static for the same reason.
  std::shared_ptr<const AllSensorData> sensors;
  if (impl->HasSensorClient()) sensors = impl->GetCachedSensors();
  static const std::vector<LHMSensorData> kNone;
  const auto& list = sensors ? sensors->gpu_sensors : kNone;
  // Returns before the lock and leaves the stored peaks alone, so they survive a moment without
  // sensors.
  if (list.empty()) return BuildGpuInfo(kNone, 0, 0);
  // Held from reading the peaks to writing them back, so two callers cannot overwrite each other's
  // maximum. From a stored peak of 40, loads of 25 and then 60 give 40 and then 60.
  std::lock_guard lock(impl->gpu_mutex);
  GpuInfo g = BuildGpuInfo(list, impl->gpu_bus_load_peak, impl->gpu_video_load_peak);
  impl->gpu_bus_load_peak = g.bus_interface_load_max_percent;
  impl->gpu_video_load_peak = g.video_engine_load_max_percent;
  return g;
}

}  // namespace vantorix::hardware
