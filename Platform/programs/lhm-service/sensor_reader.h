#pragma once
// Reads the machine's sensors for one answer of the sensor program, named
// with the sensor kinds and hardware names the service's collectors match on.

#include <memory>
#include <string>
#include <vector>

#include "Platform/cpu_topology.h"
#include "Platform/processor_counters.h"

namespace vantorix::lhm_service {

struct Sensor {
  std::string type;  // "Temperature", "Load", "Clock", ...
  std::string name;
  std::string hardware;
  std::string identifier;
  double value = 0;
};

struct SensorSections {
  std::vector<Sensor> cpu;
  std::vector<Sensor> gpu;
  std::vector<Sensor> memory;
  std::vector<Sensor> storage;
  std::vector<Sensor> motherboard;
  std::vector<Sensor> battery;
};

class SensorReader {
 public:
  SensorReader();
  // Loads cover the time since the previous Read (or since construction).
  SensorSections Read();

 private:
  std::unique_ptr<platform::ProcessorCounterQuery> counters_;
  // Identity facts that never change while the program runs, read once:
  // the processor's name (from /proc/cpuinfo, which the kernel builds anew,
  // clock of every processor included, at each read), its topology and the
  // board's name.
  std::string cpu_name_;
  platform::CpuTopology topology_;
  std::string board_name_;
};

}  // namespace vantorix::lhm_service
