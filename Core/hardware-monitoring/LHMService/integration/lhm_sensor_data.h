#pragma once
// One answer of the hardware-sensor program: six lists of readings.

#include <string>
#include <vector>

namespace vantorix::hardware {

// One sensor reading. The texts are kept exactly as the program sent them;
// collectors match on Type ("Temperature", "Load", "Clock", "Voltage", "Fan",
// "Power", "Control", "SmallData", "Data", "Level", "Energy", "Current", ...)
// and on Hardware (the device the sensor belongs to).
struct LHMSensorData {
  std::string Name;
  std::string Identifier;
  std::string Hardware;
  std::string Type;
  double Value = 0.0;
  double Min = 0.0;  // never sent; always 0
  double Max = 0.0;  // never sent; always 0
};

// The six sections of one answer, each in the order of its JSON array.
struct AllSensorData {
  std::vector<LHMSensorData> cpu_sensors;
  std::vector<LHMSensorData> gpu_sensors;
  std::vector<LHMSensorData> memory_sensors;
  std::vector<LHMSensorData> storage_sensors;
  std::vector<LHMSensorData> motherboard_sensors;
  std::vector<LHMSensorData> battery_sensors;
};

}  // namespace vantorix::hardware
