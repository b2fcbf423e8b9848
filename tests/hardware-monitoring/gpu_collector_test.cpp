/*
 * Checks how a flat list of sensor readings becomes one GPU record, and which texts describe the
 * driver. Most cases hand made-up readings straight to BuildGpuInfo, whose two trailing numbers
 * are the highest bus interface and video engine loads seen so far. The last case takes the whole
 * path: the monitor starts the sensor program, becomes ready, runs a sensor cycle and then gives
 * the record. Figures that no reading supplies are expected as -1 in many fields, so a missing
 * value can be told from a real zero.
 */
#include "Core/hardware-monitoring/gpu_collector.h"

#include <thread>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "support/test_roots.h"
#include "support/wait_until.h"

namespace vantorix::hardware {
namespace {

// Builds one reading. Identifier, Min and Max keep their defaults, so these cases can't show
// anything that depends on them.
LHMSensorData S(const std::string& hardware, const char* type, const char* name, double value) {
  LHMSensorData s;
  s.Hardware = hardware;
  s.Type = type;
  s.Name = name;
  s.Value = value;
  return s;
}

TEST(GpuRecord, DiscreteAdapterFromItsSensors) {
  const std::string hw = "NVIDIA GeForce RTX 3060";
  // "GPU Core" appears here as a temperature, a load and a clock, so a reading has to be picked by
  // type and name together.
  const GpuInfo g = BuildGpuInfo(
      {S(hw, "Temperature", "GPU Core", 55), S(hw, "Load", "GPU Core", 30), S(hw, "Clock", "GPU Core", 1800),
       S(hw, "Clock", "GPU Memory", 7000), S(hw, "SmallData", "GPU Memory Total", 8192),
       S(hw, "SmallData", "GPU Memory Used", 2048), S(hw, "Fan", "GPU Fan 1", 1200), S(hw, "Control", "GPU Fan 1", 40),
       S(hw, "Temperature", "GPU Memory Junction", 70)},
      0, 0);
  EXPECT_EQ(g.name, hw);
  EXPECT_EQ(g.temperature_celsius, 55);
  // The input has no reading named as a hot spot; the 70 comes from "GPU Memory Junction".
  EXPECT_EQ(g.hot_spot_temperature_celsius, 70);
  EXPECT_EQ(g.utilization_percent, 30);
  EXPECT_EQ(g.core_clock_mhz, 1800);
  EXPECT_EQ(g.memory_clock_mhz, 7000);
  // No memory load is given, so the share is worked out from the sizes: 2048 / 8192 = 25 percent.
  EXPECT_EQ(g.memory_usage_percent, 25);
  // The Fan and Control readings share the name "GPU Fan 1" and must join into one fan, with its
  // speed from the first and its percentage from the second. The check is an ASSERT because the
  // next lines index the list.
  ASSERT_EQ(g.fans.size(), 1u);
  EXPECT_EQ(g.fans[0].rpm, 1200);
  EXPECT_EQ(g.fans[0].percent, 40);
  EXPECT_EQ(g.fan_rpm, 1200);
  EXPECT_EQ(g.vendor_name, "NVIDIA");
  // No reading carries the memory type, bus width or PCIe figures, so a change to how adapter
  // names are matched can change them.
  EXPECT_EQ(g.vram_type, "GDDR6");
  EXPECT_EQ(g.bus_width, 128);
  EXPECT_EQ(g.pcie_generation, 4);
  EXPECT_EQ(g.pcie_lanes, 16);
  EXPECT_TRUE(g.driver_installed);
  EXPECT_EQ(g.data_source, DataSource::LHM);
}

TEST(GpuRecord, TablesAndMissingFigures) {
  struct Case {
    std::string name;
    const char* vram_type;
    int bus_width;
    int generation;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090", "GDDR6X", 384, 4},
      {"NVIDIA GeForce RTX 3080", "GDDR6", 256, 4},
      {"AMD Radeon(TM) Vega 8 Graphics", "Unknown", 256, 3},  // no "Mobile": discrete
      {"NVIDIA GeForce GTX 1060", "GDDR5", 256, 3},
  };
  for (const Case& c : cases) {
    // Each record is built from a single load reading, so the name is all that differs between
    // rows and must account for the different memory types, widths and generations.
    const GpuInfo g = BuildGpuInfo({S(c.name, "Load", "GPU Core", 5)}, 0, 0);
    EXPECT_EQ(g.vram_type, c.vram_type) << c.name;
    EXPECT_EQ(g.bus_width, c.bus_width) << c.name;
    EXPECT_EQ(g.pcie_generation, c.generation) << c.name;
    EXPECT_EQ(g.pcie_lanes, 16) << c.name;
    // No temperature, core or memory clock: reported as not available.
    EXPECT_EQ(g.temperature_celsius, -1) << c.name;
    EXPECT_EQ(g.hot_spot_temperature_celsius, -1) << c.name;
    EXPECT_EQ(g.shader_clock_mhz, -1) << c.name;
    ASSERT_EQ(g.fans.size(), 2u) << c.name;  // the two placeholder fans of a discrete adapter
    EXPECT_EQ(g.fans[0].rpm, 0);
  }
}

TEST(GpuRecord, IntegratedAdapter) {
  const std::string hw = "Intel(R) UHD Graphics 770";
  const GpuInfo g = BuildGpuInfo({S(hw, "Load", "GPU Core", 12)}, 0, 0);
  // The input is again one load reading, as in the table of discrete adapters, but this name leads
  // to shared memory, -1 for the memory sizes and bus width, and no placeholder fans.
  EXPECT_EQ(g.vram_type, "System Memory");
  EXPECT_EQ(g.vram_total_mb, -1);
  EXPECT_EQ(g.vram_used_mb, -1);
  EXPECT_EQ(g.temperature_celsius, -1);
  EXPECT_EQ(g.core_clock_mhz, -1);
  EXPECT_EQ(g.bus_width, -1);
  EXPECT_EQ(g.memory_controller_load_percent, -1);
  EXPECT_TRUE(g.fans.empty());
  EXPECT_EQ(g.vendor_name, "Intel");
}

TEST(GpuRecord, OnlyTheFirstAdaptersSensors) {
  const GpuInfo g = BuildGpuInfo(
      {S("Intel(R) UHD Graphics 770", "Clock", "GPU Core", 1450), S("AMD Radeon RX 6800", "Clock", "GPU Core", 2100),
       S("AMD Radeon RX 6800", "Temperature", "GPU Core", 52)},
      0, 0);
  // The first reading's hardware text names the record, and readings of other hardware are left
  // out. Without that filter the 2100 MHz or the 52 degrees of the second adapter could end up
  // under the first one's name.
  EXPECT_EQ(g.name, "Intel(R) UHD Graphics 770");
  EXPECT_EQ(g.core_clock_mhz, 1450);
  EXPECT_EQ(g.temperature_celsius, -1);  // the discrete adapter's temperature is not this one's
}

TEST(GpuRecord, PeaksAndNotFound) {
  const std::string hw = "NVIDIA GeForce RTX 3060";
  const GpuInfo g = BuildGpuInfo({S(hw, "Load", "GPU Bus Interface", 12), S(hw, "Load", "GPU Video Engine", 3)}, 40, 1);
  EXPECT_EQ(g.bus_interface_load_percent, 12);
  EXPECT_EQ(g.bus_interface_load_max_percent, 40);
  EXPECT_EQ(g.video_engine_load_max_percent, 3);

  const GpuInfo none = BuildGpuInfo({}, 0, 0);
  EXPECT_EQ(none.name, "GPU Not Detected");
  EXPECT_EQ(none.driver_status_message, "No GPU detected by LibreHardwareMonitor");
  EXPECT_FALSE(none.driver_installed);
  EXPECT_EQ(none.data_source, DataSource::None);
  // Without a monitor the record has an empty name, which differs from the "GPU Not Detected"
  // given for an empty list of readings.
  EXPECT_TRUE(GetGpuInfoFromMonitor(nullptr).name.empty());
}

TEST(GpuRecord, IntegratedAndDiscreteFixture) {
  testing::TestRoots roots("workstation");
  EXPECT_EQ(GetGpuDriverInfo("Intel"), "Intel 6.1.0-18-amd64");
  EXPECT_EQ(GetGpuDriverInfo("AMD"), "Advanced Micro Devices, Inc. 6.1.0-18-amd64");
  // The fixture tree yields a driver text for the Intel and AMD cards; for NVIDIA the fallback
  // text is expected.
  EXPECT_EQ(GetGpuDriverInfo("NVIDIA"), "NVIDIA Driver (version not detected)");

  HardwareMonitorOptions options;
  options.lhm.candidates = {testing::SensorProgram()};
  HardwareMonitor monitor(options);
  EXPECT_EQ(monitor.GetGpuInfo().name, "GPU Not Detected");  // before the first cycle
  ASSERT_TRUE(testing::WaitUntil([&] { return monitor.GetLHMStatus().ready; }, std::chrono::seconds(5)));
  // The cycle is started only after the status is ready. The record is read right after this call
  // with no further wait, so the cycle must have stored its readings by the time it returns.
  monitor.StartSensorCycle();
  const GpuInfo g = monitor.GetGpuInfo();
  // The discrete card is named first; the integrated one's 1450 MHz stays out.
  EXPECT_EQ(g.name, "AMD Radeon RX 6800/6800 XT / 6900 XT");
  EXPECT_EQ(g.core_clock_mhz, 2100);
  EXPECT_EQ(g.memory_clock_mhz, 1000);
  EXPECT_EQ(g.temperature_celsius, 52);
  EXPECT_EQ(g.hot_spot_temperature_celsius, 61);
  EXPECT_EQ(g.utilization_percent, 37);
  EXPECT_EQ(g.vram_total_mb, 16384);
  EXPECT_EQ(g.vram_used_mb, 2048);
  // Free memory and the usage share agree with the two sizes above: 16384 - 2048 = 14336, and 2048
  // / 16384 = 12.5 percent.
  EXPECT_EQ(g.vram_free_mb, 14336);
  EXPECT_DOUBLE_EQ(g.memory_usage_percent, 12.5);
  EXPECT_EQ(g.power_watts, 125);
  EXPECT_DOUBLE_EQ(g.voltage_volts, 0.906);
  ASSERT_EQ(g.fans.size(), 1u);
  EXPECT_EQ(g.fan_rpm, 1500);
  EXPECT_NEAR(g.fan_percent, 50.196, 1e-9);
  EXPECT_EQ(g.pcie_lanes, 16);
  EXPECT_EQ(g.pcie_generation, 4);
  EXPECT_EQ(g.vram_type, "GDDR6");
  EXPECT_EQ(g.vendor_name, "AMD");
  // The same text that GetGpuDriverInfo gave for "AMD" above, so the record's driver follows the
  // vendor of the chosen card.
  EXPECT_EQ(g.driver_version, "Advanced Micro Devices, Inc. 6.1.0-18-amd64");
}

}  // namespace
}  // namespace vantorix::hardware
