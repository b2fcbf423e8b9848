// The background collector against the real machine.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Platform/utf8.h"
#include "grpc-server/service_fixture.h"
#include "proto/message_json.h"
#include "proto/telemetry.pb.h"
#include "support/wait_until.h"

namespace vantorix::service {
namespace {

using namespace std::chrono_literals;
using testing::MakeService;
using testing::PublishPollIntervals;
using testing::TestRoots;

using testing::WaitUntil;

// The minute-long poll intervals hold the service still after its first cycle, so the snapshot
// read below can only come from that cycle. The board and the network are left to later cycles,
// which the next test covers.
TEST(CollectorTest, FirstCycleHoldsOnlyProcessorMemoryAndGraphics) {
  TestRoots root;
  PublishPollIntervals(60000, 60000);  // no second cycle for a minute
  auto service = MakeService();
  ASSERT_TRUE(service->Initialize());

  ASSERT_TRUE(WaitUntil([&] { return service->CompletedCycles() >= 1; }, 20s));
  const TelemetrySnapshot first = service->GetCurrentSensors();
  // Guards the checks that follow: had a second cycle finished between the wait and the read, the
  // fields expected to be absent could already be filled.
  ASSERT_EQ(service->CompletedCycles(), 1u);
  EXPECT_TRUE(first.has_cpu());
  EXPECT_TRUE(first.has_ram());
  EXPECT_EQ(first.gpus_size(), 1);
  EXPECT_FALSE(first.has_motherboard());
  EXPECT_EQ(first.network_adapters_size(), 0);
  EXPECT_EQ(first.data_sources().count("Network"), 0u);
  EXPECT_TRUE(first.has_timestamp());
  EXPECT_GT(first.ram().total_mb(), 0u);
  EXPECT_EQ(first.data_sources().count("CPU"), 1u);
  EXPECT_EQ(first.data_sources().count("Memory"), 1u);
  service->Shutdown();
}

TEST(CollectorTest, LaterCyclesAddNetworkBoardAndDisks) {
  TestRoots root;
  PublishPollIntervals(250);
  auto service = MakeService();
  // Set before Initialize, so the collector's thread starts out with the short interval instead of
  // picking it up part way.
  service->SetActiveView("cpu");  // 200 ms cycles
  ASSERT_TRUE(service->Initialize());

  ASSERT_TRUE(WaitUntil([&] { return service->CompletedCycles() >= 3; }, 20s));
  TelemetrySnapshot later = service->GetCurrentSensors();
  EXPECT_TRUE(later.has_cpu());
  EXPECT_TRUE(later.has_motherboard());
  EXPECT_EQ(later.data_sources().count("Motherboard"), 1u);
  // A machine without network interfaces has no adapter row to show, so these checks depend on
  // what the hardware monitor itself lists.
  if (!service->GetHardwareMonitor()->GetNetworkInterfaces().empty()) {
    EXPECT_GE(later.network_adapters_size(), 1);
    EXPECT_EQ(later.data_sources().at("Network"), "Windows Network APIs");
  }
  // The cached copy never carries the engine feed's processes.
  EXPECT_EQ(later.top_processes_size(), 0);

  // Disks arrive once a disk task has finished (this machine has at least one).
  ASSERT_TRUE(WaitUntil([&] { return service->GetCurrentSensors().storage_devices_size() > 0; }, 30s));

  // The process refresh fills its own sub-snapshot.
  ASSERT_TRUE(WaitUntil([&] { return service->PeekProcessCache().top_processes_size() > 0; }, 20s));

  // Taken after the disk wait above, so the fresh snapshot has at least one storage device to
  // print.
  std::string json;
  ASSERT_TRUE(MessageToJson(service->GetCurrentSensors(), &json));
  // Device and adapter names come from the machine, and one badly encoded name would make the
  // whole JSON text invalid.
  EXPECT_TRUE(platform::IsValidUtf8(json));
  // The opening brace after the bracket matches only a list with at least one element; an empty
  // list would not pass.
  EXPECT_NE(json.find("\"storageDevices\":[{"), std::string::npos);
  service->Shutdown();
}

TEST(CollectorTest, StopReturnsWithinASecondAtTheLongestInterval) {
  TestRoots root;
  // No smartctl runs: the first cycle's disk task, which a stop waits for,
  // then ends within moments even on a loaded machine.
  Vantorix::ServiceConfig config;
  // With a minute between cycles, a stop that sat out the rest of the interval would take far
  // longer than the one second allowed below. Passing therefore shows that the collector's wait is
  // cut short.
  config.HARDWARE_POLL_MS = 60000;
  config.PROCESS_POLL_MS = 60000;
  config.ENABLE_SMARTCTL = false;
  Vantorix::ConfigManager::GetInstance().PublishForTesting(config);
  auto service = MakeService();
  ASSERT_TRUE(service->Initialize());
  // Once the first cycle is complete the collector has its long wait ahead of it, which is the
  // state the stop has to interrupt.
  ASSERT_TRUE(WaitUntil([&] { return service->CompletedCycles() >= 1; }, 20s));
  const auto start = std::chrono::steady_clock::now();
  service->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  service->Shutdown();  // a second call returns at once
}

// No collector was started, so Shutdown has nothing to wait for and must not leave a snapshot
// behind.
TEST(CollectorTest, ShutdownBeforeInitializeReturnsAtOnce) {
  TestRoots root;
  auto service = MakeService();
  const auto start = std::chrono::steady_clock::now();
  service->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(service->HasCachedSnapshot());
}

// Without Initialize no background cycle runs, so GetCurrentSensors has to answer with no cached
// snapshot to draw on. Exactly two source entries are allowed, so a further reading that came with
// its own source would fail the last check.
TEST(CollectorTest, SensorsBeforeTheFirstCycleHoldOnlyProcessorAndMemory) {
  TestRoots root;
  auto service = MakeService();
  const TelemetrySnapshot s = service->GetCurrentSensors();
  EXPECT_TRUE(s.has_timestamp());
  EXPECT_TRUE(s.has_cpu());
  EXPECT_TRUE(s.has_ram());
  EXPECT_EQ(s.gpus_size(), 0);
  EXPECT_FALSE(s.has_motherboard());
  EXPECT_EQ(s.data_sources_size(), 2);
}

// Collects on the caller's request, without Initialize. Unlike the cached copy, the result carries
// processes, at least one and at most 30, and the board is there without waiting for a later
// cycle.
TEST(CollectorTest, CurrentTelemetryIsWholeWithSecondsOnlyTimestamp) {
  TestRoots root;
  auto service = MakeService();
  const TelemetrySnapshot s = service->CollectCurrentTelemetry();
  EXPECT_EQ(s.timestamp().nanos(), 0);
  EXPECT_TRUE(s.has_cpu());
  EXPECT_TRUE(s.has_ram());
  EXPECT_TRUE(s.has_motherboard());
  EXPECT_EQ(s.gpus_size(), 1);
  EXPECT_GT(s.top_processes_size(), 0);
  EXPECT_LE(s.top_processes_size(), 30);
}

// Equal timestamps show that the second call returned the stored snapshot. Seconds alone would not
// prove it, since two separate collections can fall within the same second, so the nanoseconds are
// compared too.
TEST(CollectorTest, ProcessCacheCollectsOnceWithinItsAge) {
  TestRoots root;
  auto service = MakeService();
  const TelemetrySnapshot a = service->GetCachedProcessSnapshot();
  const TelemetrySnapshot b = service->GetCachedProcessSnapshot();
  EXPECT_EQ(a.timestamp().seconds(), b.timestamp().seconds());
  EXPECT_EQ(a.timestamp().nanos(), b.timestamp().nanos());
}

TEST(CollectorTest, ByNameViewSetterMapsUnknownNamesToDashboard) {
  TestRoots root;
  auto service = MakeService();
  // A known name goes first, so the dashboard seen after the unknown one comes from the fallback
  // and not from a starting value.
  service->SetActiveView("motherboard");
  EXPECT_EQ(service->GetActiveViewName(), "motherboard");
  service->SetActiveView("foo");
  EXPECT_EQ(service->GetActiveViewName(), "dashboard");
  service->SetActiveView("Disk");
  EXPECT_EQ(service->GetActiveViewName(), "dashboard");
}

TEST(CollectorTest, NetworkJsonPrintsEveryScalarOfAnAdapter) {
  TestRoots root;
  auto service = MakeService();
  const std::string json = service->GetNetworkTelemetryJson();
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test. It runs before the skip and so also holds on a machine without adapters.
  EXPECT_EQ(json.rfind("{", 0), 0u);
  if (service->GetHardwareMonitor()->GetNetworkInterfaces().empty()) GTEST_SKIP() << "no network adapter";
  EXPECT_NE(json.find("\"adapterName\":"), std::string::npos) << json;
  // The zero has to appear, although protobuf's JSON leaves out zero-valued fields by default. It
  // is quoted because that format writes 64-bit integers as strings.
  EXPECT_NE(json.find("\"multicastPacketsIn\":\"0\""), std::string::npos) << json;
}

}  // namespace
}  // namespace vantorix::service
