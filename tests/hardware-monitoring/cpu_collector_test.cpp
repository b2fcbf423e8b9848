/*
 * Checks how a CPU record is filled, from single steps up to a whole monitor. Sensor readings are
 * applied over a record that already holds values, so the checks cover what must stay as well as
 * what changes. Processor texts are derived from CPUID registers supplied by a function, which
 * makes them independent of the machine running the test. The closing tests build a monitor, first
 * over a fixture with a sensor program and then over the real machine without one.
 */
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/cpu_descriptors.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "support/test_roots.h"
#include "support/wait_until.h"

namespace vantorix::hardware {
namespace {

LHMSensorData S(const char* type, const char* name, double value) {
  LHMSensorData s;
  s.Type = type;
  s.Name = name;
  s.Value = value;
  return s;
}

// The base frequency becomes the highest clock given, or keeps its default when there are none.
CpuInfo WithCores(int cores, std::vector<double> usages = {}, std::vector<double> clocks = {}) {
  CpuInfo info;
  info.cores = cores;
  info.core_usages = std::move(usages);
  info.core_frequencies = std::move(clocks);
  for (double c : info.core_frequencies) info.base_frequency_mhz = std::max(info.base_frequency_mhz, c);
  return info;
}

TEST(CpuSensors, CoreNumbersMatchExactly) {
  CpuInfo info = WithCores(16);
  ApplyCpuSensors(
      info,
      {S("Temperature", "CPU Core #1", 41), S("Temperature", "CPU Core #10", 60), S("Temperature", "CPU Core #16", 66)},
      {});
  ASSERT_EQ(info.core_temperatures.size(), 16u);
  EXPECT_EQ(info.core_temperatures[0], 41);  // not overwritten by "#10" or "#16"
  EXPECT_EQ(info.core_temperatures[9], 60);
  EXPECT_EQ(info.core_temperatures[15], 66);
  EXPECT_EQ(info.temperature_celsius, 66);  // every "CPU ..." name counts; the last one wins
}

TEST(CpuSensors, Loads) {
  CpuInfo info = WithCores(4, {10, 20, 30, 40});
  ApplyCpuSensors(info,
                  {S("Load", "CPU Core #1", 37.5), S("Load", "CPU Core #2", 37.5), S("Load", "CPU Core #3", 37.5),
                   S("Load", "CPU Core #4", 37.5)},
                  {});
  // The four sensors carry the same 37.5, yet the second core is expected to keep its earlier 20.
  EXPECT_EQ(info.core_usages, (std::vector<double>{37.5, 20, 37.5, 37.5}));

  info = WithCores(2, {10, 20});
  // A load of 0 for core 1 leaves the earlier 10 in place, where 37.5 replaced it above.
  ApplyCpuSensors(info, {S("Load", "CPU Core #2", 100), S("Load", "CPU Core #1", 0)}, {});
  EXPECT_EQ(info.core_usages, (std::vector<double>{10, 20}));
}

TEST(CpuSensors, Clocks) {
  CpuInfo info = WithCores(8, {}, std::vector<double>(8, 3000));
  ApplyCpuSensors(info,
                  {S("Clock", "Core #12", 4100), S("Clock", "Core #0", 4200), S("Clock", "CPU Core #3", 4300),
                   S("Clock", "Core #99999999999", 5000)},  // does not fit: this sensor alone is skipped
                  {});
  // Sensor numbers count from 1, so #3 lands on index 2, but #0 lands on the first core too. #12
  // lies beyond the eight cores and is dropped.
  EXPECT_EQ(info.core_frequencies, (std::vector<double>{4200, 3000, 4300, 3000, 3000, 3000, 3000, 3000}));

  info = WithCores(2, {}, {3600, 3600});
  // An average clock has no core number and is copied to each core, replacing differing values as
  // well.
  ApplyCpuSensors(info, {S("Clock", "Cores (Average Effective)", 4200)}, {});
  EXPECT_EQ(info.core_frequencies, (std::vector<double>{4200, 4200}));

  info = WithCores(2, {}, {3000, 3200});
  ApplyCpuSensors(info, {S("Clock", "Core Average", 4000)}, {});
  EXPECT_EQ(info.core_frequencies, (std::vector<double>{4000, 4000}));
}

TEST(CpuSensors, VoltagePowerAndFan) {
  CpuInfo info = WithCores(1);
  ApplyCpuSensors(info, {S("Voltage", "Core (SVI2 TFN)", 1.25), S("Power", "CPU Package", 88.5)},
                  {S("Fan", "Fan #1", 900), S("Fan", "CPU Fan", 1200.7)});
  EXPECT_EQ(info.voltage_volts, 1.25);
  EXPECT_EQ(info.power_watts, 88.5);
  // Fan speeds are cut to whole numbers, 1200.7 to 1200. With no fan named CPU the fastest is
  // taken, 1100.9 over 900.
  EXPECT_EQ(info.fan_rpm, 1200);
  info = WithCores(1);
  ApplyCpuSensors(info, {}, {S("Fan", "Fan #2", 0)});
  EXPECT_EQ(info.fan_rpm, 0);
  info = WithCores(1);
  ApplyCpuSensors(info, {}, {S("Fan", "Fan #1", 900), S("Fan", "Fan #2", 1100.9)});
  EXPECT_EQ(info.fan_rpm, 1100);
}

// CPUID answers recorded from a processor, keyed by leaf and sub-leaf.
CpuidFunction Recorded(std::map<std::pair<std::uint32_t, std::uint32_t>, platform::CpuidRegisters> leaves) {
  return [leaves = std::move(leaves)](std::uint32_t leaf, std::uint32_t sub) {
    const auto it = leaves.find({leaf, sub});
    // An unrecorded leaf reads as four zeros, so a feature left out of the table looks
    // unsupported.
    return it == leaves.end() ? platform::CpuidRegisters{} : it->second;
  };
}

// Packs four ASCII characters with the first in the lowest byte, as CPUID returns its vendor
// string. The recorded rows run EAX, EBX, ECX, EDX, so Intel's name is listed as Genu, ntel, ineI
// although it is read EBX, EDX, ECX.
constexpr std::uint32_t Word(const char* four) {
  return static_cast<std::uint32_t>(four[0]) | (static_cast<std::uint32_t>(four[1]) << 8) |
         (static_cast<std::uint32_t>(four[2]) << 16) | (static_cast<std::uint32_t>(four[3]) << 24);
}

// Builds a CPUID leaf 4 answer, whose counts are stored minus one: 63 means 64-byte lines, and
// zero partition bits mean one partition. Size is ways * line * sets, so 12 ways and 64 sets give
// 12 * 64 * 64 = 49152 bytes, or 48 KB.
platform::CpuidRegisters Leaf4(std::uint32_t type, std::uint32_t level, std::uint32_t ways, std::uint32_t sets) {
  return {type | (level << 5), ((ways - 1) << 22) | 63u, sets - 1, 0};
}

TEST(CpuDescriptors, IntelTexts) {
  const auto cpuid = Recorded({
      {{0, 0}, {22, Word("Genu"), Word("ntel"), Word("ineI")}},
      {{1, 0}, {(9u << 16) | (6u << 8) | (7u << 4) | 2u, 0, 0, 0}},
      {{4, 0}, Leaf4(1, 1, 12, 64)},     // 48 KB data, listed first
      {{4, 1}, Leaf4(2, 1, 8, 64)},      // 32 KB instruction
      {{4, 2}, Leaf4(3, 2, 10, 2048)},   // 1280 KB
      {{4, 3}, Leaf4(3, 3, 10, 40960)},  // 25 MB
      {{5, 0}, {0, 0, 0b110, 0}},
      {{6, 0}, {0b11, 0, 0b1001, 0}},
  });
  CpuInfo info;
  info.name = "12th Gen Intel(R) Core(TM) i7-12700K";
  DetectCacheSizes(info, cpuid);
  EXPECT_EQ(info.l1_cache, "32 KB I + 48 KB (Data)");
  // 1280 KB is shown in whole megabytes, so the remainder is lost.
  EXPECT_EQ(info.l2_cache, "1 MB");
  EXPECT_EQ(info.l3_cache, "25 MB");
  FillCpuDescriptors(info, "", cpuid);
  // The extended model bits go above the base model: 9 * 16 + 7 = 151.
  EXPECT_EQ(info.stepping, "Family 6 Model 151 Stepping 2");
  EXPECT_EQ(info.socket_designation, "LGA1700");
  EXPECT_EQ(info.manufacturing_process, "Intel 7 (10nm)");
  EXPECT_EQ(info.die_size, "215mm\u00b2");
  DetectPowerFeatures(info, cpuid, true, true, 20);
  EXPECT_EQ(info.c_states, "C2 supported, C3 supported");
  EXPECT_EQ(info.p_states,
            "Enhanced Intel SpeedStep supported, Hardware coordination feedback, Energy performance bias, "
            "Processor throttling available, Min throttle: 20%");
  EXPECT_TRUE(info.turbo_boost_enabled);
  EXPECT_EQ(info.turbo_boost_status, "Intel Turbo Boost supported");
  // The model comes from the text passed in, not from the recorded leaf 1: 142 yields LGA1151,
  // where the recorded 151 gave LGA1700.
  EXPECT_EQ(DetectSocket("Intel64 Family 6 Model 142 Stepping 10", cpuid), "LGA1151");
}

TEST(CpuDescriptors, AmdTexts) {
  // Base family 15 has the extended family added, 15 + 10 = 25, and the model is 6 * 16 + 1 = 97.
  // Leaf 0x80000000 announces the highest extended leaf, here high enough to cover those listed
  // after it.
  const auto cpuid = Recorded({
      {{0, 0}, {16, Word("Auth"), Word("cAMD"), Word("enti")}},
      {{1, 0}, {(0xAu << 20) | (6u << 16) | (0xFu << 8) | (1u << 4) | 2u, 0, 0, 0}},  // family 25 model 97
      {{0x80000000u, 0}, {0x80000008u, 0, 0, 0}},
      {{0x80000005u, 0}, {0, 0, 32u << 24, 32u << 24}},
      {{0x80000006u, 0}, {0, 0, 1024u << 16, 64u << 18}},
      {{0x80000007u, 0}, {0, 0, 0, (1u << 9) | (1u << 10)}},
  });
  CpuInfo info;
  info.name = "AMD Ryzen 9 7950X 16-Core Processor";
  DetectCacheSizes(info, cpuid);
  EXPECT_EQ(info.l1_cache, "32 KB I + 32 KB D");
  EXPECT_EQ(info.l2_cache, "1 MB");
  // AMD reports L3 in units of 512 KB from bit 18 up: 64 * 512 KB = 32 MB.
  EXPECT_EQ(info.l3_cache, "32 MB");
  FillCpuDescriptors(info, "", cpuid);
  EXPECT_EQ(info.socket_designation, "AM4");  // the table's reading of family 25 model 97
  EXPECT_EQ(info.manufacturing_process, "5nm (TSMC)");
  EXPECT_EQ(info.die_size, "2x 71mm\u00b2");
  DetectPowerFeatures(info, cpuid, false, false, 0);
  EXPECT_EQ(info.c_states, "Basic C-states (C0, C1)");  // leaf 5 reports no C-states
  EXPECT_EQ(info.p_states, "Basic P-states available");
  EXPECT_EQ(info.turbo_boost_status, "AMD Turbo Core supported, Precision Boost available");

  CpuInfo older;
  older.name = "AMD Ryzen 5 3600 6-Core Processor";
  EXPECT_EQ(DetectManufacturingProcess(older), "14nm (GlobalFoundries)");
  EXPECT_EQ(DetectDieSize(older), "74mm\u00b2");
  EXPECT_EQ(FormatCacheSize(0), "N/A");
  EXPECT_EQ(FormatCacheSize(512), "512 KB");
  EXPECT_EQ(FormatCacheSize(1536), "1 MB");
}

TEST(CpuRecord, NullMonitor) {
  const CpuInfo info = GetCpuInfoFromMonitor(nullptr);
  // A null monitor still yields a record, but its placeholders differ by field: caches read N/A,
  // the socket Unknown, and the die size stays empty.
  EXPECT_EQ(info.l1_cache, "N/A");
  EXPECT_EQ(info.socket_designation, "Unknown");
  EXPECT_TRUE(info.die_size.empty());
  EXPECT_EQ(info.data_source, DataSource::None);
}

TEST(CpuRecord, HybridProcessorFixture) {
  // The roots are declared before the monitor because its core map is checked right after
  // construction. As locals are destroyed in reverse order, they also outlive it.
  testing::TestRoots roots("workstation");
  HardwareMonitorOptions options;
  options.lhm.candidates = {testing::SensorProgram()};
  HardwareMonitor monitor(options);
  // Each core's counters are its first logical processor: two threads for
  // the eight performance cores, one for the four efficiency cores.
  EXPECT_EQ(monitor.GetImpl()->core_counter_cpus, (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 16, 17, 18, 19}));
  // The sensor program may need time to become ready, and the LHM readings below depend on it, so
  // the wait comes before the sensor cycle and the read.
  ASSERT_TRUE(testing::WaitUntil([&] { return monitor.GetLHMStatus().ready; }, std::chrono::seconds(5)));
  monitor.StartSensorCycle();

  const CpuInfo info = monitor.GetCpuInfo();
  EXPECT_EQ(info.name, "12th Gen Intel(R) Core(TM) i7-12700K");
  EXPECT_EQ(info.cores, 12);
  EXPECT_EQ(info.threads, 20);
  EXPECT_EQ(info.core_frequencies,
            (std::vector<double>{4700, 4700, 4700, 4700, 4700, 4700, 4700, 4700, 3600, 3600, 3600, 3600}));
  // The base frequency is the highest core clock, not a mean over the two kinds of core.
  EXPECT_EQ(info.base_frequency_mhz, 4700);
  ASSERT_EQ(info.core_temperatures.size(), 12u);
  EXPECT_EQ(info.core_temperatures[0], 40);  // "CPU Core #1", untouched by #10..#12
  EXPECT_EQ(info.core_temperatures[9], 49);
  EXPECT_EQ(info.core_temperatures[11], 51);
  EXPECT_EQ(info.temperature_celsius, 45);  // the package
  EXPECT_EQ(info.fan_rpm, 1180);            // no fan named CPU: the fastest
  EXPECT_EQ(info.manufacturing_process, "Intel 7 (10nm)");
  EXPECT_EQ(info.core_usages.size(), 12u);
  EXPECT_EQ(info.data_source, DataSource::LHM);
}

TEST(CpuRecord, ThisMachine) {
  testing::TestRoots roots;
  HardwareMonitorOptions options;
  // Without the sensor program, the expected values can be read from the operating system by the
  // test itself.
  options.start_sensor_program = false;
  HardwareMonitor monitor(options);
  const CpuInfo info = monitor.GetCpuInfo();
  EXPECT_EQ(info.threads, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::string model;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  while (!model.empty() && (model.back() == ' ' || model.back() == '\t')) model.pop_back();
  // Some systems' cpuinfo has no model name line; the name is then left unchecked.
  if (!model.empty()) {
    EXPECT_EQ(info.name, model);
  }
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu = 0; cpu < info.threads; ++cpu) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::ifstream package(base + "physical_package_id");
    std::ifstream core(base + "core_id");
    std::string p, c;
    // Core ids can repeat between packages, so only the pair identifies a core. The set merges
    // hardware threads that share one.
    if (package >> p && core >> c) cores.insert({p, c});
  }
  // Where the topology files cannot be read, there is no count to compare with.
  if (!cores.empty()) {
    EXPECT_EQ(info.cores, static_cast<int>(cores.size()));
  }
  EXPECT_EQ(static_cast<int>(info.core_usages.size()), info.cores);
  EXPECT_GE(info.usage_percent, 0.0);
  EXPECT_LE(info.usage_percent, 100.0);
}

}  // namespace
}  // namespace vantorix::hardware
