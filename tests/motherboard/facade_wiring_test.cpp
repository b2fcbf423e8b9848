// The facade hands out the network and motherboard records of its own
// monitors.

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Platform/paths.h"
#include "support/build_paths.h"

namespace {

using namespace vantorix::hardware;

// Adapter data comes from the lambdas in the options and board data from the fixture root, so
// nothing here depends on the machine that runs the test.
TEST(HardwareMonitorFacade, NetworkAndMotherboardRecords) {
  HardwareMonitorOptions options;
  options.start_sensor_program = false;
  options.network.measure_latency = false;  // no echo leaves this test
  options.network.list_adapters = [] {
    vantorix::platform::NetworkAdapterAddresses adapter;
    adapter.if_index = 7;
    adapter.name = "eth7";
    adapter.if_type = vantorix::platform::kIfTypeEthernet;
    adapter.oper_status = vantorix::platform::IfOperStatus::kUp;
    return std::optional(std::vector{adapter});
  };
  // The empty optional means no counters for the interface, yet the adapter must still be listed
  // under its name.
  options.network.read_interface_row = [](std::uint32_t) { return std::optional<vantorix::platform::InterfaceRow>(); };
  HardwareMonitor monitor(options);

  const auto adapters = monitor.GetNetworkInterfaces();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].adapter_name, "eth7");
  EXPECT_EQ(adapters[0].latency_host, "Unavailable");

  // The root changes before the caches are reset, so the next read takes its values from the
  // fixture instead of reusing earlier ones.
  vantorix::platform::SetSystemRoot(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "motherboard" / "laptop");
  ResetMotherboardCaches();
  const MotherboardInfo board = monitor.GetMotherboardInfo();
  // Restored before the checks because a failing ASSERT_EQ returns at once, and a plain TEST has
  // no TearDown to do it.
  vantorix::platform::SetSystemRoot("/");
  ResetMotherboardCaches();
  EXPECT_EQ(board.manufacturer, "LENOVO");
  EXPECT_EQ(board.superio_chip, "Unknown");  // no sensor program
  EXPECT_TRUE(board.batteries.empty());
  // Thermal zones stand in for the missing sensor program.
  ASSERT_EQ(board.temperature_sensors.size(), 2u);
  EXPECT_EQ(board.temperature_sensors[0].name, "Thermal Zone 0");
  EXPECT_FALSE(monitor.IsDcmAvailable());
}

}  // namespace
