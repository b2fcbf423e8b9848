/*
 * Checks how memory modules and memory usage are reported, mostly on fixture roots that take the
 * place of the machine's system files. The first two tests drive the detector alone: one from
 * detected modules to the filled summary, one from hand-built records to their translated texts.
 * Most of the later ones ask a HardwareMonitor, which caches the modules when it is built and
 * reads the usage figures when asked. A test root must therefore be in place before the monitor is
 * constructed.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"
#include "Platform/physical_memory.h"
#include "support/test_roots.h"

namespace vantorix::hardware {
namespace {

HardwareMonitorOptions Quiet() {
  HardwareMonitorOptions options;
  options.start_sensor_program = false;
  return options;
}

TEST(MemoryModules, TwoDimmDesktop) {
  testing::TestRoots roots("workstation");
  WMIMemoryDetector detector;
  ASSERT_TRUE(detector.Initialize());
  const auto modules = detector.DetectMemoryModules();
  ASSERT_EQ(modules.size(), 2u);  // the two empty slots are no modules

  const MemoryModuleInfo& a = modules[0];
  EXPECT_EQ(a.module_number, 1);
  EXPECT_EQ(a.manufacturer, "Samsung");
  EXPECT_EQ(a.part_number, "M378A2K43EB1-CWE");
  EXPECT_EQ(a.serial_number, "0A1B2C3D");
  EXPECT_EQ(a.bank_label, "BANK 1");
  EXPECT_EQ(a.capacity, "16 GB");
  // 16 GB is 17179869184 bytes, more than 32 bits hold, so the shifted constant has to be unsigned
  // long long.
  EXPECT_EQ(a.capacity_bytes, 16ull << 30);
  EXPECT_EQ(a.memory_type, "DDR4");
  EXPECT_EQ(a.form_factor, "DIMM");
  EXPECT_EQ(a.rated_speed, "3200 MHz");
  EXPECT_EQ(a.configured_speed, "3200 MHz");
  EXPECT_EQ(a.voltage, "1.20V");

  const MemoryModuleInfo& b = modules[1];
  EXPECT_EQ(b.module_number, 2);
  EXPECT_EQ(b.manufacturer, "Kingston Fury");  // raw "Kingston", part number prefix KF
  EXPECT_EQ(b.serial_number, "N/A");           // "00000000"
  EXPECT_EQ(b.configured_speed_mhz, 3200u);    // no configured clock: the rated one
  EXPECT_EQ(b.voltage, "Unknown");
  EXPECT_EQ(b.voltage_volts, 0.0);

  MemoryInfo info;
  ASSERT_TRUE(detector.FillMemoryInfo(info));
  EXPECT_EQ(info.total_mb, 32768);
  EXPECT_EQ(info.module_count, 2);
  EXPECT_EQ(info.bank_count, 2);
  // The modules have different makers, but the summary has room for one name, here that of the
  // first module.
  EXPECT_EQ(info.memory_manufacturer, "Samsung");
}

TEST(MemoryModules, RecordTranslation) {
  platform::PhysicalMemoryRecord r;
  r.manufacturer = "  0A00000000  ";
  r.serial_number = "0";
  r.speed = 3200;
  r.smbios_memory_type = 22;  // no name for it
  r.form_factor = 24;
  // The record holds millivolts: 1350 becomes 1.35 volts.
  r.max_voltage = 1350;
  // No capacity: the module counts 0 and is still recorded.
  MemoryModuleInfo m = WMIMemoryDetector::BuildModule(r, 3);
  EXPECT_EQ(m.capacity, "Unknown");
  EXPECT_EQ(m.capacity_bytes, 0u);
  EXPECT_EQ(m.serial_number, "N/A");
  EXPECT_EQ(m.memory_type, "Unknown (22)");
  EXPECT_EQ(m.form_factor, "Unknown (24)");
  EXPECT_DOUBLE_EQ(m.voltage_volts, 1.35);
  EXPECT_EQ(m.voltage, "1.35V");
  EXPECT_EQ(m.part_number, "Unknown");
  EXPECT_EQ(m.bank_label, "Unknown");

  // Clears what the checks above set. From here fields are changed one at a time, and the part
  // number stays in place for the checks that follow.
  r = {};
  r.memory_type = 23;
  r.smbios_memory_type = 26;
  r.part_number = "F4-3200C16-8GVKB";
  EXPECT_EQ(WMIMemoryDetector::BuildModule(r, 1).memory_type, "Unknown (23)");  // neither fallback consulted
  // Zero counts as not given, so the lookup moves on from memory_type to smbios_memory_type and
  // then to the part number.
  r.memory_type = 0;
  r.smbios_memory_type = 0;
  EXPECT_EQ(WMIMemoryDetector::BuildModule(r, 1).memory_type, "DDR4");  // from the part number
  // The same part number gave DDR4 just above, so a known SMBIOS type wins over it.
  r.smbios_memory_type = 34;
  EXPECT_EQ(WMIMemoryDetector::BuildModule(r, 1).memory_type, "DDR5");
  // One nonzero digit is enough to keep a serial number; "0" and "00000000" become "N/A".
  r.serial_number = "0A000000";
  EXPECT_EQ(WMIMemoryDetector::BuildModule(r, 1).serial_number, "0A000000");

  EXPECT_EQ(WMIMemoryDetector::FormFactorToString(12), "SODIMM");
  EXPECT_EQ(WMIMemoryDetector::FormatSpeed(0), "Unknown");
}

TEST(MemoryInfoRecord, ModulesFromTheCacheAndFiguresFromTheSystem) {
  testing::TestRoots roots("workstation");
  HardwareMonitor monitor(Quiet());
  const MemoryInfo m = monitor.GetMemoryInfo();
  EXPECT_EQ(m.total_mb, 32768);      // two 16 GB modules
  EXPECT_EQ(m.available_mb, 20000);  // 20480000 kB
  // Used is total less available: 32768 - 20000.
  EXPECT_EQ(m.used_mb, 12768);
  EXPECT_DOUBLE_EQ(m.utilization_percent, 12768.0 / 32768.0 * 100.0);
  // 40000000 / 1024 is 39062.5, cut to whole MB.
  EXPECT_EQ(m.virtual_total_mb, 39062);  // commit limit 40000000 kB
  EXPECT_EQ(m.virtual_used_mb, 39062 - 27343);
  EXPECT_EQ(m.module_count, 2);
  EXPECT_EQ(m.memory_type, "DDR4");
  EXPECT_EQ(m.memory_speed, "3200 MHz");
  EXPECT_EQ(m.memory_form_factor, "DIMM");
  EXPECT_EQ(m.data_source, DataSource::PDH);
}

TEST(MemoryInfoRecord, MachineWithoutSmbiosTables) {
  testing::TestRoots roots("no-dmi");
  HardwareMonitor monitor(Quiet());
  const MemoryInfo m = monitor.GetMemoryInfo();
  EXPECT_TRUE(m.modules.empty());
  EXPECT_EQ(m.module_count, 0);
  EXPECT_EQ(m.bank_count, 0);
  EXPECT_EQ(m.memory_type, "Unknown");
  EXPECT_EQ(m.memory_manufacturer, "Unknown");
  EXPECT_EQ(m.total_mb, 8192);  // the system's own figure
  EXPECT_EQ(m.used_mb, 8192 - 6144);
}

TEST(MemoryInfoRecord, UnreadableSystemFiguresAreNotFullMemory) {
  testing::TestRoots roots("workstation");
  HardwareMonitor monitor(Quiet());                 // modules cached from the tables
  platform::SetSystemRoot(roots.Root() / "empty");  // meminfo now unreadable
  const MemoryInfo m = monitor.GetMemoryInfo();
  EXPECT_EQ(m.total_mb, 32768);
  // Counting the missing available figure as 0 would give 32768 - 0 MB used, or 100 percent, so
  // the usage stays at 0 instead.
  EXPECT_EQ(m.used_mb, 0);
  EXPECT_EQ(m.utilization_percent, 0.0);
  EXPECT_EQ(m.data_source, DataSource::None);
}

TEST(MemoryInfoRecord, NullMonitor) {
  const MemoryInfo m = GetMemoryInfoFromMonitor(nullptr);
  EXPECT_EQ(m.total_mb, 0);
  EXPECT_EQ(m.memory_type, "Unknown");
  EXPECT_EQ(m.memory_speed, "Unknown");
  EXPECT_EQ(m.data_source, DataSource::None);
}

TEST(MemoryInfoRecord, ThisMachineMatchesMeminfo) {
  testing::TestRoots roots;  // system root "/"
  HardwareMonitor monitor(Quiet());
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long kb = 0;
  in >> key >> kb;
  ASSERT_EQ(key, "MemTotal:");
  const MemoryInfo m = monitor.GetMemoryInfo();
  // The kernel's MemTotal leaves out memory reserved at boot, so it can be smaller than the sum of
  // the modules. The two totals are compared only when no module was found and the system's figure
  // is used.
  if (m.modules.empty()) {
    EXPECT_EQ(m.total_mb, kb >> 10);
  }
  EXPECT_GT(m.available_mb, 0);
  EXPECT_LE(m.available_mb, m.total_mb);
}

}  // namespace
}  // namespace vantorix::hardware
