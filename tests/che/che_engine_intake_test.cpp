// The engine's intake and lifecycle: the plausibility check, batches into
// queued items, the worker's counters, the queue's bound and Start/Stop.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "support/che_db_test.h"
#include "support/wait_until.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;
using vantorix::testing::WaitUntil;

// Follows telemetry from the plausibility check through the queue to the worker that turns each
// batch into one engine sample. The validation tests call the check directly on an engine that is
// not started. The fixture tests send whole batches, and wait for the queue to drain before they
// read counters or logs, because the worker runs on its own thread. Where the length of the queue
// matters, the worker is held first so that nothing leaves it. The manual clock decides when a new
// warning interval begins.
CHEEngine::TelemetryData Sample(std::string type, std::string id, std::string metric, double value) {
  CHEEngine::TelemetryData d;
  d.component_type = std::move(type);
  d.component_id = std::move(id);
  d.metric_name = std::move(metric);
  d.value = value;
  return d;
}

// The items of a batch are identical and plausible, so the results depend only on how many items
// and batches were sent.
CHEEngine::TelemetryBatch Batch(std::size_t metrics, const std::string& metric = "utilization_percent") {
  CHEEngine::TelemetryBatch batch;
  for (std::size_t i = 0; i < metrics; ++i) batch.metrics.push_back({"CPU", "Overall", metric, 10.0});
  return batch;
}

TEST(CheValidationTest, RangesLengthsAndBytes) {
  const auto engine = CHEEngine::CreateForTesting();
  struct Case {
    const char* what;
    CHEEngine::TelemetryData data;
    bool accepted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The metric name selects the range. Temperature takes both of its ends, -50 and 150, and
  // refuses the next whole degree on either side; utilization_percent is held to 0-100, although
  // load_percent accepts -10 and 105. The text rows fix the other rules: 1 to 100 bytes per field,
  // with TAB, LF, CR and 0x7E accepted, and the other control bytes tried, DEL and bytes from 0x80
  // up refused.
  const std::vector<Case> cases = {
      {"utilization 100", Sample("CPU", "Overall", "utilization_percent", 100), true},
      {"utilization 0", Sample("CPU", "Overall", "utilization_percent", 0), true},
      {"utilization 101", Sample("CPU", "Overall", "utilization_percent", 101), false},
      {"utilization -1 (inside the first range, outside 0-100)", Sample("CPU", "Overall", "utilization_percent", -1),
       false},
      {"load 105", Sample("GPU", "GPU0", "load_percent", 105), true},
      {"load -10", Sample("GPU", "GPU0", "load_percent", -10), true},
      {"load 110.5", Sample("GPU", "GPU0", "load_percent", 110.5), false},
      {"temperature -50", Sample("CPU", "Overall", "temperature", -50), true},
      {"temperature 150", Sample("CPU", "Overall", "temperature", 150), true},
      {"temperature 151", Sample("CPU", "Overall", "temperature", 151), false},
      {"temperature -51", Sample("CPU", "Overall", "temperature", -51), false},
      {"used_bytes 1e14", Sample("Memory", "RAM", "used_bytes", 1e14), true},
      {"used_bytes 2e15", Sample("Memory", "RAM", "used_bytes", 2e15), false},
      {"frequency_hz -1e15", Sample("CPU", "Overall", "frequency_hz", -1e15), true},
      {"fan_rpm 1e12", Sample("Motherboard", "Board", "fan_rpm", 1e12), true},
      {"fan_rpm 2e12", Sample("Motherboard", "Board", "fan_rpm", 2e12), false},
      {"NaN", Sample("CPU", "Overall", "fan_rpm", nan), false},
      {"infinity", Sample("CPU", "Overall", "fan_rpm", inf), false},
      {"minus infinity", Sample("CPU", "Overall", "fan_rpm", -inf), false},
      {"empty type", Sample("", "Overall", "x", 1), false},
      {"empty id", Sample("CPU", "", "x", 1), false},
      {"empty metric", Sample("CPU", "Overall", "", 1), false},
      {"100-byte id", Sample("CPU", std::string(100, 'a'), "x", 1), true},
      {"101-byte id", Sample("CPU", std::string(101, 'a'), "x", 1), false},
      {"TAB in type", Sample("CP\tU", "Overall", "x", 1), true},
      {"LF and CR in id", Sample("CPU", "a\nb\r", "x", 1), true},
      {"0x7E", Sample("CPU", "a~", "x", 1), true},
      {"DEL 0x7F", Sample("CPU", "a\x7f", "x", 1), false},
      {"0x01", Sample("CPU", "Overall", "x\x01", 1), false},
      {"accented letter (bytes above 0x7E)", Sample("C\xc3\xa9PU", "Overall", "x", 1), false},
      {"byte 0x80", Sample("CPU", "\x80", "x", 1), false},
  };
  // The row's text is added to the failure message, since a failed EXPECT does not end the loop
  // and several rows may fail in one run.
  for (const Case& c : cases) EXPECT_EQ(engine->ValidateTelemetryData(c.data), c.accepted) << c.what;
}

TEST(CheValidationTest, RangeRefusalComesBeforeTheByteCheck) {
  const auto engine = CHEEngine::CreateForTesting();
  ::testing::internal::CaptureStderr();
  // This sample breaks both rules, a value of 151 and bytes above 0x7E. The silent stderr shows
  // that the range check returned before the text was looked at.
  EXPECT_FALSE(engine->ValidateTelemetryData(Sample("C\xc3\xa9PU", "Overall", "temperature", 151)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  // With the value back in range only the bytes are wrong, and now the message is written.
  EXPECT_FALSE(engine->ValidateTelemetryData(Sample("C\xc3\xa9PU", "Overall", "temperature", 50)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[CHE] Corrupted string detected in telemetry data\n");
}

class CheIntakeTest : public testing::CheDbTest {
 protected:
  void TearDown() override {
    // Stop comes before the base tear-down so that the worker has ended and the final saves are
    // issued while the test database is still there. It also runs after tests that stopped the
    // engine themselves, so a repeated Stop must do no harm.
    engine_->Stop();
    engine_.reset();
    CheDbTest::TearDown();
  }
  // Whether the fragments appear in the engine's log in this order.
  bool InOrderLog(const std::vector<std::string>& fragments) const {
    const auto lines = CheLog();
    // The position carries over from one fragment to the next, so the log is walked once,
    // forwards; a fragment that appears only before an earlier match is not found.
    std::size_t at = 0;
    for (const auto& fragment : fragments) {
      while (at < lines.size() && lines[at].find(fragment) == std::string::npos) ++at;
      if (at == lines.size()) return false;
      // Steps past the matched line, so that one line cannot count for two fragments.
      ++at;
    }
    return true;
  }

  // The clock must stay declared before the engine: members are initialised in this order, and the
  // engine's initialiser uses the clock. Destruction runs the other way, so the clock also
  // outlives the engine.
  ManualClock clock_;
  std::unique_ptr<CHEEngine> engine_ = CHEEngine::CreateForTesting(clock_);
};

TEST_F(CheIntakeTest, StoppedEngineAndEmptyBatchesQueueAndCountNothing) {
  engine_->ProcessTelemetryBatch(Batch(3));
  EXPECT_EQ(engine_->QueuedItems(), 0u);
  ASSERT_TRUE(engine_->Start());
  // A free worker could take items before the count is read; held, it leaves exactly the five that
  // were sent.
  engine_->HoldWorkerForTesting(true);
  engine_->ProcessTelemetryBatch(CHEEngine::TelemetryBatch{});
  EXPECT_EQ(engine_->QueuedItems(), 0u);
  engine_->ProcessTelemetryBatch(Batch(5));
  EXPECT_EQ(engine_->QueuedItems(), 5u);
  engine_->HoldWorkerForTesting(false);
  ASSERT_TRUE(engine_->WaitUntilDrained(30s));
  // Five items of one batch: one engine sample. The stopped engine's batch
  // took no number: this batch was the first.
  EXPECT_EQ(engine_->GetTotalSamples(), 1);
  EXPECT_EQ(LogLinesWith("Batch #1 ="), 1);
  EXPECT_EQ(LogLinesWith("Batch #2 ="), 0);
  EXPECT_EQ(LogLinesWith("[CHE BATCH] Metrics count: 5"), 1);
  EXPECT_EQ(LogLinesWith("[CHE BATCH] Time since last batch: 0ms"), 1);
  // The first batch has no predecessor, so its interval is 0 ms and the rate is printed as inf.
  EXPECT_EQ(LogLinesWith("[CHE BATCH] Processing rate: inf batches/sec"), 1);
  EXPECT_EQ(LogLinesWith("  - CPU: 5 metrics"), 1);
}

TEST_F(CheIntakeTest, SkippedAndRejectedLastItemsStillEndTheirBatch) {
  ASSERT_TRUE(engine_->Start());
  CHEEngine::TelemetryBatch batch;
  // An empty id is caught by the worker's own check, which skips the item with a warning before it
  // gets as far as a rejection.
  batch.metrics.push_back({"CPU", "", "utilization_percent", 1});
  ::testing::internal::CaptureStderr();
  engine_->ProcessTelemetryBatch(batch);
  ASSERT_TRUE(engine_->WaitUntilDrained(30s));
  // This id is not empty, so it passes the first check and is refused by the validation for its
  // control byte.
  batch.metrics[0] = {"CPU", "Core\x01", "utilization_percent", 1};
  engine_->ProcessTelemetryBatch(batch);
  ASSERT_TRUE(engine_->WaitUntilDrained(30s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine_->GetTotalSamples(), 2);  // each batch is a sample; only its row is lost
  EXPECT_NE(err.find("[CHE WORKER] WARNING: Received empty telemetry data, skipping\n"), std::string::npos) << err;
  // The refused control byte is not written raw.
  EXPECT_NE(err.find("[CHE] Invalid metric rejected: CPU/utilization_percent value=1\n"), std::string::npos) << err;

  batch.metrics[0] = {"CPU\x01", "Overall", "x\x02", 3.5};
  ::testing::internal::CaptureStderr();
  engine_->ProcessTelemetryBatch(batch);
  ASSERT_TRUE(engine_->WaitUntilDrained(30s));
  const std::string escaped = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(escaped.find("[CHE] Invalid metric rejected: CPU\\u0001/x\\u0002 value=3.5\n"), std::string::npos)
      << escaped;

  // A 150-character metric name is cut to 100 and then accepted.
  batch.metrics[0] = {"CPU", "Overall", std::string(150, 'm'), 3.5};
  engine_->ProcessTelemetryBatch(batch);
  ASSERT_TRUE(engine_->WaitUntilDrained(30s));
  // Four batches were sent and four samples counted, although only the last one had an item that
  // was accepted.
  EXPECT_EQ(engine_->GetTotalSamples(), 4);
  // The baseline key joins type, id and the shortened metric name with underscores, so names that
  // differ only after the hundredth character would share a key.
  EXPECT_TRUE(engine_->GetMetricBaseline("CPU_Overall_" + std::string(100, 'm')).has_value());
}

TEST_F(CheIntakeTest, TheFirstTwentyBatchesAndEveryHundredthCarryTheReport) {
  ASSERT_TRUE(engine_->Start());
  for (int i = 0; i < 200; ++i) engine_->ProcessTelemetryBatch(Batch(1));
  ASSERT_TRUE(engine_->WaitUntilDrained(60s));
  // The equals sign after the number is part of the search: without it, Batch #2 would also match
  // the lines of #20 and #200.
  for (int n : {1, 2, 19, 20, 100, 200}) EXPECT_EQ(LogLinesWith(fmt::format("Batch #{} =", n)), 1) << n;
  for (int n : {21, 22, 99, 101, 199}) EXPECT_EQ(LogLinesWith(fmt::format("Batch #{} =", n)), 0) << n;
  EXPECT_EQ(engine_->GetTotalSamples(), 200);
}

TEST_F(CheIntakeTest, AFullQueueDropsWholeOldestBatchesWithOneWarningPerInterval) {
  ASSERT_TRUE(engine_->Start());
  engine_->HoldWorkerForTesting(true);
  // 300,000 items in batches of 70 (the last batch partly beyond the bound).
  const auto batch = Batch(70);
  // 300,000 / 70 is 4285 in whole numbers, and one more batch brings the total to 4286 batches or
  // 300,020 items.
  for (int i = 0; i < 300'000 / 70 + 1; ++i) engine_->ProcessTelemetryBatch(batch);
  EXPECT_LE(engine_->QueuedItems(), CHEEngine::kMaxQueuedItems);
  // Dropping stops as soon as the rest fits, so the queue ends less than one batch below its
  // bound.
  EXPECT_GT(engine_->QueuedItems(), CHEEngine::kMaxQueuedItems - 70);
  EXPECT_EQ(engine_->QueuedItems() % 70, 0u);  // only whole batches went
  EXPECT_GT(engine_->DroppedBatches(), 0);
  // A batch is dropped as a whole, so the two counters keep the fixed ratio of 70 items to one
  // batch.
  EXPECT_EQ(engine_->DroppedItems(), engine_->DroppedBatches() * 70);
  // Many batches were dropped, but the manual clock has not moved, so they all fall into one
  // warning interval.
  EXPECT_EQ(LogLinesWith("Telemetry queue full"), 1);

  // The next interval reports the drops since the last report, once.
  clock_.Advance(61s);
  // The first of these two batches opens the new interval and writes the second warning; the other
  // one falls into the same interval and adds none.
  engine_->ProcessTelemetryBatch(batch);
  engine_->ProcessTelemetryBatch(batch);
  EXPECT_EQ(LogLinesWith("Telemetry queue full"), 2);
  EXPECT_LE(engine_->QueuedItems(), CHEEngine::kMaxQueuedItems);

  // Worked through, the backlog is cut by the critical fixes at sample 30 to
  // its newest whole batches within 1000 items: 14, the rest counted as dropped.
  const std::int64_t dropped = engine_->DroppedBatches();
  engine_->HoldWorkerForTesting(false);
  ASSERT_TRUE(engine_->WaitUntilDrained(120s));
  // Fourteen batches hold 980 items and a fifteenth would make 1050, over the limit of 1000. So 30
  // samples before the cut and 14 after it give 44.
  EXPECT_EQ(engine_->GetTotalSamples(), 30 + 14);
  EXPECT_EQ(engine_->DroppedItems(), engine_->DroppedBatches() * 70);
  EXPECT_GT(engine_->DroppedBatches(), dropped);
}

TEST_F(CheIntakeTest, StartTwiceKeepsOneWorkerAndStopLogsOnce) {
  EXPECT_TRUE(engine_->Start());
  // A second Start on a running engine reports success but starts nothing, as the single log line
  // below shows.
  EXPECT_TRUE(engine_->Start());
  EXPECT_TRUE(engine_->IsRunning());
  EXPECT_EQ(LogLinesWith("[CHE] Engine started in phase Initial Learning"), 1);
  // The worker writes this line from its own thread, possibly after Start has returned, so the
  // test waits for it.
  EXPECT_TRUE(WaitUntil([&] { return LogLinesWith("[CHE WORKER] Thread started") == 1; }, 10s));
  engine_->Stop();
  // Counted again after Stop, because a second worker that was slow to begin would have passed the
  // first count unseen.
  EXPECT_EQ(LogLinesWith("[CHE WORKER] Thread started"), 1);
  EXPECT_FALSE(engine_->IsRunning());
  engine_->Stop();
  EXPECT_EQ(LogLinesWith("[CHE] All subsystems saved. Engine stopped."), 1);
  EXPECT_EQ(LogLinesWith("[CHE WORKER] Thread stopping..."), 1);
  // Stopped, it can start again; the batches go on being numbered.
  ASSERT_TRUE(engine_->Start());
  engine_->ProcessTelemetryBatch(Batch(2));
  ASSERT_TRUE(engine_->WaitUntilDrained(30s));
  EXPECT_EQ(engine_->GetTotalSamples(), 1);
}

TEST_F(CheIntakeTest, StopRunsTheFinalSavesWhileTheDatabaseRuns) {
  // The other tests of this fixture run without Initialize; here the engine is given the database,
  // so that its final saves have somewhere to go.
  ASSERT_TRUE(engine_->Initialize(nullptr, db()));
  ASSERT_TRUE(engine_->Start());
  for (int i = 0; i < 1000; ++i) engine_->ProcessTelemetryBatch(Batch(1));
  ASSERT_TRUE(engine_->WaitUntilDrained(60s));
  engine_->Stop();
  // The order matters as much as the lines: the save manager has to finish before the engine
  // reports that everything is saved.
  EXPECT_TRUE(InOrderLog({"[CHE] Saving all subsystems before shutdown...", "[SAVE_MANAGER] Stopped",
                          "[CHE] All subsystems saved. Engine stopped."}));
  // Stop leaves its last writes in the database queue, so the rows can be read only after the
  // drain.
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  // One sample per batch: all 1000 are in the stored row, half of the 2000 it requires.
  EXPECT_EQ(Scalar("SELECT samples_collected FROM che_learning_progress WHERE phase_number = 1"), "1000");
  EXPECT_EQ(Scalar("SELECT samples_required FROM che_learning_progress WHERE phase_number = 1"), "2000");
}

}  // namespace
}  // namespace Vantorix::CHE
