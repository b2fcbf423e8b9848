#pragma once
// Where the figures of a hardware record came from. Stored and sent as a
// signed 32-bit number; the telemetry collector shows it by DataSourceName.

#include <cstdint>
#include <string_view>

namespace vantorix::hardware {

enum class DataSource : std::int32_t {
  None = 0,
  LHM = 1,  // the hardware-sensor program
  PDH = 2,  // performance counters, also every WMI-class reading
  D3DKMT = 3,
  Direct = 4,
  Smartctl = 5,
};

// "LHM", "PDH", "D3DKMT", "Direct", "Smartctl"; "Unknown" for any other value
// (0 included).
constexpr std::string_view DataSourceName(DataSource source) {
  switch (source) {
    case DataSource::LHM:
      return "LHM";
    case DataSource::PDH:
      return "PDH";
    case DataSource::D3DKMT:
      return "D3DKMT";
    case DataSource::Direct:
      return "Direct";
    case DataSource::Smartctl:
      return "Smartctl";
    default:
      return "Unknown";
  }
}

}  // namespace vantorix::hardware
