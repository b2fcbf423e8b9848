#pragma once
// The graphics record's pieces: the sensor rules and tables, and the driver
// lookup in the display-adapter class.

#include <string>
#include <vector>

#include "Core/hardware-monitoring/LHMService/integration/lhm_sensor_data.h"
#include "Core/hardware-monitoring/gpu_info.h"

namespace vantorix::hardware {

// Builds the record of the adapter the first GPU sensor names, from that
// adapter's sensors only. Peaks are the running peaks before this call;
// the caller stores the record's max fields back. No sensors: the
// not-found record.
GpuInfo BuildGpuInfo(const std::vector<LHMSensorData>& gpu_sensors, double bus_load_peak, double video_load_peak);

// "NVIDIA", "AMD", "Intel" or "" -> "<provider> <version>", or the fallbacks.
std::string GetGpuDriverInfo(const std::string& vendor);

}  // namespace vantorix::hardware
