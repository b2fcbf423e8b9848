// The collectors' once-a-process inventory store against the real machine:
// while one collector stores it (smartctl may take long), the others' cycles
// still take the process-wide collector state and go on.

#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/database/db_schema.h"
#include "Core/shared-utils/clock.h"
#include "grpc-server/service_fixture.h"
#include "support/call_latch.h"
#include "support/facade_test.h"
#include "support/wait_until.h"

namespace vantorix::service {
namespace {

using namespace std::chrono_literals;

class CollectorInventoryTest : public Vantorix::Database::testing::FacadeTest {};

TEST_F(CollectorInventoryTest, AStoreThatHangsHoldsUpNoOtherCollector) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);  // the store waits for a database
  ASSERT_TRUE(Vantorix::Database::DatabaseSchema::CreateAllTables());
  testing::PublishPollIntervals(250);

  // The storing collector's minutes pass on a clock of the test's own, far
  // ahead of the machine's: the other collector's checks then always find
  // the last check in their future and never store.
  Vantorix::ManualClock clock;
  clock.Advance(100000h);
  vantorix::testing::CallLatch latch(true);  // holds every inventory store
  CollectorOptions storing;
  storing.clock = &clock;
  storing.inventory_store = [&latch](const std::function<void()>& store) {
    latch.Pass();
    store();
  };
  auto store_owner = std::make_unique<HardwareMonitorServiceImpl>(testing::QuietMonitorOptions(), storing);
  auto other = testing::MakeService();
  store_owner->SetActiveView("cpu");  // cycles of 200 ms
  other->SetActiveView("cpu");
  // Destroyed before the services, whose collectors may wait on the latch.
  struct ReleaseFirst {
    vantorix::testing::CallLatch& latch;
    ~ReleaseFirst() { latch.Release(); }
  } release_first{latch};
  ASSERT_TRUE(store_owner->Initialize());
  ASSERT_TRUE(other->Initialize());

  // A minute passes before every check until the store begins (a machine
  // without a graphics adapter waits three checks for one).
  ASSERT_TRUE(vantorix::testing::WaitUntil(
      [&] {
        clock.Advance(61s);
        return latch.Held() > 0;
      },
      30s));

  // The store hangs; the other collector's cycles go on.
  const std::uint64_t cycles = other->CompletedCycles();
  const bool going_on = vantorix::testing::WaitUntil([&] { return other->CompletedCycles() >= cycles + 2; }, 15s);
  EXPECT_TRUE(going_on) << "a collector waited on another's inventory store";

  latch.Release();
  const std::uint64_t owner_cycles = store_owner->CompletedCycles();
  EXPECT_TRUE(vantorix::testing::WaitUntil([&] { return store_owner->CompletedCycles() > owner_cycles; }, 30s));
  other->Shutdown();
  store_owner->Shutdown();
}

}  // namespace
}  // namespace vantorix::service
