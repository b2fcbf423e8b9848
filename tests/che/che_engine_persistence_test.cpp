// The engine's learned state against a real database file: the saves (bound
// values, full precision), the restore at initialisation (counters, both
// baseline tables with their spread, cloud counters, seasonal baselines) and
// the daily clean-up with its retention setting.

#include <sys/stat.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/paths.h"
#include "support/che_db_test.h"
#include "support/wait_until.h"

namespace Vantorix::CHE {
namespace {

// The tests put rows in with SQL, start an engine on them and read its getters, or let an engine
// save and read the rows back. Writes go through a queue, so Drain has to come between a save and
// the query that checks it.
class EnginePersistenceTest : public testing::CheDbTest {
 protected:
  void TearDown() override {
    // The configuration is one object for the whole process. Publishing a default one here keeps a
    // retention setting made by one test from reaching the next.
    ConfigManager::GetInstance().PublishForTesting(ServiceConfig{});
    CheDbTest::TearDown();
  }

  // A failed ASSERT returns from this helper but not from the test that called it, so the
  // statement is put in the message to show which one failed.
  void Exec(const std::string& sql) { ASSERT_TRUE(db()->ExecuteSQL(sql).success) << sql; }
  void Drain() { ASSERT_TRUE(queue()->WaitForDrain(10000)); }

  // A fresh engine initialised against the test's database, its queued
  // writes done.
  std::unique_ptr<CHEEngine> Initialized() {
    // EXPECT is needed because the function returns a value. The drain covers the clean-up queued
    // at initialisation as well, so a test can look at its log lines and remaining rows straight
    // away.
    auto engine = CHEEngine::CreateForTesting();
    EXPECT_TRUE(engine->Initialize(nullptr, db()));
    Drain();
    return engine;
  }

  bool Logged(const std::string& fragment) const { return LogLinesWith(fragment) > 0; }

  // last_training goes into the SQL without quotes, so "NULL" stores a real NULL and "900" a
  // number. The default updated_at is the same for each call, which makes rows tie on time unless
  // a test passes its own. The stored samples_required is 1, so a different figure seen later was
  // worked out by the engine.
  void InsertProgress(int phase, long long samples, const std::string& last_training,
                      const std::string& updated_at = "2026-01-01 10:00:00") {
    Exec(
        "INSERT OR REPLACE INTO che_learning_progress (phase_number, phase_name, samples_collected, "
        "samples_required, updated_at, last_lstm_training_sample) VALUES (" +
        std::to_string(phase) + ", 'p', " + std::to_string(samples) + ", 1, '" + updated_at + "', " + last_training +
        ")");
  }
};

TEST_F(EnginePersistenceTest, RestoresTheNewestProgressRow) {
  InsertProgress(2, 3000, "NULL");
  const auto engine = Initialized();
  EXPECT_EQ(engine->GetLearningPhase(), 2);
  EXPECT_EQ(engine->GetTotalSamples(), 3000);
  // Phase 0 takes 500 samples and phase 1 takes 2000, so phase 2 begins at 2500 and a total of
  // 3000 leaves 500 in the phase. The count within the phase is derived from the total; the row
  // has no column for it here.
  EXPECT_EQ(engine->GetSamplesInPhase(), 500);
  // A NULL training sample is restored as 0, and the log line about it is then left out.
  EXPECT_EQ(engine->GetLastLstmTrainingSample(), 0);
  EXPECT_TRUE(Logged("[CHE] ??? Restored from database: Phase 2 with 3000 total samples (phase progress: 500/5000)"));
  EXPECT_FALSE(Logged("Last LSTM training was at sample"));
  EXPECT_TRUE(Logged("[CHE] Engine initialized successfully with v2 enhancements"));
}

// Both rows carry the same updated_at, so time cannot choose between them and the phase number has
// to.
TEST_F(EnginePersistenceTest, HigherPhaseWinsWithinOneSecondAndTheTrainingSampleIsRestored) {
  InsertProgress(1, 1200, "900");
  InsertProgress(3, 9000, "8800");
  const auto engine = Initialized();
  EXPECT_EQ(engine->GetLearningPhase(), 3);
  EXPECT_EQ(engine->GetTotalSamples(), 9000);
  // Phases 0 to 2 take 500 + 2000 + 5000 = 7500 samples, which leaves 1500 for phase 3.
  EXPECT_EQ(engine->GetSamplesInPhase(), 9000 - 7500);
  EXPECT_EQ(engine->GetLastLstmTrainingSample(), 8800);
  EXPECT_TRUE(Logged("[CHE] Last LSTM training was at sample: 8800"));
}

// An empty table is not an error: initialisation succeeds with zero counters and its own log line.
TEST_F(EnginePersistenceTest, EmptyProgressStartsFresh) {
  const auto engine = Initialized();
  EXPECT_EQ(engine->GetLearningPhase(), 0);
  EXPECT_EQ(engine->GetTotalSamples(), 0);
  EXPECT_TRUE(Logged("[CHE] No previous learning data found - starting fresh"));
}

TEST_F(EnginePersistenceTest, ProgressSaveWritesTheCurrentPhaseRow) {
  struct Case {
    int phase;
    long long total;
    const char* required;
    const char* percent;
  };
  // The percentage is the phase's own: 1500 in all is 1000 of phase 1's 2000.
  for (const Case& c : {Case{1, 1500, "2000", "50.0"}, Case{1, 1000, "2000", "25.0"}, Case{2, 6000, "5000", "70.0"}}) {
    // The row left by the previous case would otherwise compete with the new one when the engine
    // restores its progress.
    Exec("DELETE FROM che_learning_progress");
    InsertProgress(c.phase, c.total, "42");
    const auto engine = Initialized();
    // The seeded row has done its work once the engine has read it. Removing it means that the row
    // checked below can come from the saves alone.
    Exec("DELETE FROM che_learning_progress");
    engine->SaveLearningProgressToDatabase();
    engine->SaveLearningProgressToDatabase();
    Drain();
    // The start time varies from run to run, so the query asks just whether it is set. The 42 has
    // travelled from the seeded row through the engine's counter into the new row.
    const auto rows = Rows(
        "SELECT phase_number, phase_name, samples_collected, samples_required, progress_percentage, "
        "last_lstm_training_sample, started_at IS NOT NULL FROM che_learning_progress");
    ASSERT_EQ(rows.size(), 1u) << "two saves of one phase leave one row";
    EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(c.phase), CHEEngine::PhaseName(c.phase),
                                                 std::to_string(c.total), c.required, c.percent, "42", "1"}));
    EXPECT_TRUE(
        Logged("[CHE] State saved (Phase " + std::to_string(c.phase) + ", " + std::to_string(c.total) + " samples)"));
  }
}

TEST_F(EnginePersistenceTest, TheStateAfterARestartIsTheStateAtTheStop) {
  // 400 samples of phase 0 (500) saved; 137 more cross into phase 1, far from a periodic save.
  InsertProgress(0, 400, "0");
  auto engine = Initialized();
  ASSERT_TRUE(engine->Start());
  // Each batch holds one metric and counts as one sample, so 400 + 137 = 537, which is 37 past the
  // end of phase 0. The values cycle between 20 and 26.
  for (int i = 0; i < 137; ++i) {
    CHEEngine::TelemetryBatch batch;
    batch.metrics.push_back({"CPU", "Overall", "utilization_percent", 20.0 + i % 7});
    engine->ProcessTelemetryBatch(batch);
  }
  // Waiting before the stop makes sure that all the batches have been counted, since they are
  // processed after the call that hands them in.
  ASSERT_TRUE(engine->WaitUntilDrained(std::chrono::seconds(120)));
  engine->Stop();
  // The figures are copied now because the engine is destroyed before they are compared.
  const int phase = engine->GetLearningPhase();
  const long long total = engine->GetTotalSamples();
  const long long in_phase = engine->GetSamplesInPhase();
  const long long last_training = engine->GetLastLstmTrainingSample();
  // Fixed figures are asserted first; without them two engines that both stayed at the seeded
  // state would also agree with each other.
  ASSERT_EQ(phase, 1);
  ASSERT_EQ(total, 537);
  // The stop's save is written even though the engine is gone before the writer runs.
  engine.reset();
  Drain();
  // With 37 samples in the phase the expected figure is 37 / 2000 * 100 = 1.85.
  EXPECT_DOUBLE_EQ(std::stod(Scalar("SELECT progress_percentage FROM che_learning_progress WHERE phase_number = 1")),
                   static_cast<double>(in_phase) / 2000.0 * 100.0);

  const auto restarted = Initialized();
  EXPECT_EQ(restarted->GetLearningPhase(), phase);
  EXPECT_EQ(restarted->GetTotalSamples(), total);
  EXPECT_EQ(restarted->GetSamplesInPhase(), in_phase);
  EXPECT_EQ(restarted->GetLastLstmTrainingSample(), last_training);
}

// This is the opposite case to the save made by a stop: a plain progress save still waiting in the
// queue when its engine is destroyed must run harmlessly and leave no row.
TEST_F(EnginePersistenceTest, ProgressSaveQueuedBeforeTheEngineWentWritesNothing) {
  auto engine = CHEEngine::CreateForTesting();
  std::promise<void> release;
  // A shared_future can be copied into the queued closure, which a plain future cannot. The
  // closure holds its own copy.
  std::shared_future<void> released = release.get_future().share();
  // This operation blocks the writer, so the save queued next cannot run until the promise is set.
  db()->QueueWriteOperation([released] { released.wait(); }, "test");
  engine->SaveLearningProgressToDatabase();
  engine.reset();
  // The release has to follow the reset, or the save could still find its engine, and come before
  // the drain, which would otherwise wait on a blocked writer.
  release.set_value();
  Drain();
  EXPECT_EQ(Count("che_learning_progress"), 0);
}

TEST_F(EnginePersistenceTest, BaselineSaveBindsItsTextAndConfidence) {
  const auto engine = CHEEngine::CreateForTesting();
  // The apostrophe would end a string literal early if the key were pasted into the SQL text.
  // Bound as a value, it is stored as plain characters.
  const std::string hostile = "Process_x'; DROP TABLE alerts; --_cpu_percent";
  struct Case {
    std::string key;
    int count;
    const char* confidence;
  };
  // Confidence is the count divided by 1000 up to and including 1000: 5 gives 0.005, 100 gives 0.1
  // and 1000 gives 1.0. One sample more, at 1001, gives 0.9, so the two middle cases pin both
  // sides of that step.
  const std::vector<Case> cases = {{"CPU_CPU0_temperature", 100, "0.1"},
                                   {"GPU_GPU0_temperature", 1000, "1.0"},
                                   {"Disk_sda_read_speed", 1001, "0.9"},
                                   {hostile, 5, "0.005"}};
  for (const Case& c : cases) {
    // The minimum and maximum are left at their defaults on purpose; the JSON check below expects
    // those markers.
    CHEEngine::ComponentBaseline b;
    b.count = c.count;
    b.mean = 61.25;
    b.std_dev = 2.5;
    engine->SaveBaselineToDatabase(c.key, b, "GAMING");
  }
  Drain();
  // The table named inside the key must still exist after the save.
  EXPECT_EQ(Count("sqlite_master WHERE type = 'table' AND name = 'alerts'"), 1);
  for (const Case& c : cases) {
    // This query does paste the key into its text, so the apostrophe is doubled, as SQL requires
    // inside a literal.
    const auto rows = Rows(
        "SELECT machine_id, context_hash, samples_collected, confidence_score, cpu_range_json FROM "
        "che_learned_baselines WHERE component_type = '" +
        (c.key == hostile ? std::string("Process_x''; DROP TABLE alerts; --_cpu_percent") : c.key) + "'");
    ASSERT_EQ(rows.size(), 1u) << c.key;
    EXPECT_EQ(rows[0][0], "local");
    EXPECT_EQ(rows[0][1], "GAMING");
    EXPECT_EQ(rows[0][2], std::to_string(c.count));
    EXPECT_EQ(rows[0][3], c.confidence) << c.key;
    // The markers are the largest double and its negative, written with 17 significant digits so
    // that they read back exactly. The mean and the deviation are exact in binary and print short.
    EXPECT_EQ(rows[0][4],
              "{\"mean\":61.25,\"std\":2.5,\"min\":1.7976931348623157e+308,\"max\":-1.7976931348623157e+308}");
  }
}

TEST_F(EnginePersistenceTest, EveryHundredthContextualUpdateSaves) {
  // The engine is not initialised here and gets no database from the test, yet its rows reach the
  // fixture's.
  const auto engine = CHEEngine::CreateForTesting();
  // The first 99 updates stay in memory. Checking for zero rows at this point shows that the save
  // belongs to the hundredth update and not to an earlier one.
  for (int i = 0; i < 99; ++i) engine->UpdateContextualBaseline("CPU_CPU0_temperature", 60.0 + i % 3, "GAMING");
  Drain();
  EXPECT_EQ(Count("che_learned_baselines"), 0);
  engine->UpdateContextualBaseline("CPU_CPU0_temperature", 61.0, "GAMING");
  Drain();
  // The hundredth sample gives the confidence 100 / 1000 = 0.1.
  EXPECT_EQ(Scalar("SELECT samples_collected || ' ' || confidence_score FROM che_learned_baselines WHERE "
                   "component_type = 'CPU_CPU0_temperature' AND context_hash = 'GAMING'"),
            "100 0.1");
  // The lookup key is the metric's key, an underscore and the context.
  const auto entry = engine->GetContextualBaseline("CPU_CPU0_temperature_GAMING");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->min, std::numeric_limits<double>::max()) << "contextual entries keep no minimum";
  EXPECT_TRUE(entry->recent_values.empty());
}

// The three rows cover a full JSON value, one without minimum and maximum and with a space after a
// colon, and one with no JSON at all. The last is skipped, which is why the log counts two.
TEST_F(EnginePersistenceTest, ContextualBaselineReturnsToItsTableWithItsSpread) {
  Exec(
      "INSERT INTO che_learned_baselines (machine_id, context_hash, component_type, samples_collected, "
      "confidence_score, cpu_range_json) VALUES ('local', 'WORKING', 'CPU_Overall_utilization_percent', 400, 0.4, "
      "'{\"mean\":50,\"std\":5,\"min\":1.79769e+308,\"max\":-1.79769e+308}')");
  Exec(
      "INSERT INTO che_learned_baselines (machine_id, context_hash, component_type, samples_collected, "
      "cpu_range_json) VALUES ('local', 'IDLE', 'GPU_GPU0_temperature', 10, '{\"mean\": 40.5,\"std\":1}')");
  Exec(
      "INSERT INTO che_learned_baselines (machine_id, context_hash, component_type, samples_collected) "
      "VALUES ('local', 'IDLE', 'RAM_RAM_utilization_percent', 10)");
  const auto engine = Initialized();
  EXPECT_TRUE(Logged("[CHE] Loaded 2 learned baselines from database"));
  // A row with a context belongs in the contextual table, so the same key must be absent from the
  // plain metric table.
  EXPECT_FALSE(engine->GetMetricBaseline("CPU_Overall_utilization_percent_WORKING").has_value());
  EXPECT_FALSE(engine->GetContextualBaseline("RAM_RAM_utilization_percent_IDLE").has_value()) << "NULL JSON";

  const auto restored = engine->GetContextualBaseline("CPU_Overall_utilization_percent_WORKING");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->count, 400);
  EXPECT_EQ(restored->mean, 50);
  EXPECT_EQ(restored->std_dev, 5);
  EXPECT_EQ(restored->variance, 25);
  // The sum of squares is not stored. It is rebuilt from the deviation and the count as 5 * 5 *
  // (400 - 1) = 9975, and later updates continue from it.
  EXPECT_EQ(restored->m2, 25.0 * 399);
  EXPECT_EQ(restored->min, 1.79769e+308);
  EXPECT_EQ(restored->max, -1.79769e+308);

  // A value equal to the mean adds nothing to the sum of squares, so the deviation becomes the
  // root of 9975 / 400, about 4.994 and within the tolerance. Had the sum been restored as 0, the
  // deviation would fall to 0 with this update.
  engine->UpdateContextualBaseline("CPU_Overall_utilization_percent", 50.0, "WORKING");
  const auto updated = engine->GetContextualBaseline("CPU_Overall_utilization_percent_WORKING");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->count, 401);
  EXPECT_NEAR(updated->std_dev, 5.0, 0.01) << "the spread survives the restart";

  const auto partial = engine->GetContextualBaseline("GPU_GPU0_temperature_IDLE");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->mean, 40.5);
  EXPECT_EQ(partial->min, 0) << "a missing marker restores 0";
  EXPECT_EQ(partial->max, 0);
}

TEST_F(EnginePersistenceTest, SavedBaselineReadsBackExactly) {
  {
    // The first engine lives in its own block and is gone before the second one starts, so the
    // restored figures can come from the database alone.
    const auto engine = CHEEngine::CreateForTesting();
    CHEEngine::ComponentBaseline b;
    b.count = 250;
    b.mean = 12345678901.234567;
    // The sum is 0.30000000000000004 and not 0.3, so a save that printed fewer digits would fail
    // the exact comparison below.
    b.std_dev = 0.1 + 0.2;
    engine->SaveBaselineToDatabase("Disk_nvme0n1_used_bytes", b, "IDLE");
    Drain();
  }
  const auto engine = Initialized();
  const auto restored = engine->GetContextualBaseline("Disk_nvme0n1_used_bytes_IDLE");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->mean, 12345678901.234567);
  EXPECT_EQ(restored->std_dev, 0.1 + 0.2);
  EXPECT_EQ(restored->min, std::numeric_limits<double>::max());
  EXPECT_EQ(restored->max, -std::numeric_limits<double>::max());
  EXPECT_EQ(restored->count, 250);
}

TEST_F(EnginePersistenceTest, SignatureFiguresAndCountsAreRestored) {
  // The average CPU, I/O rate and trust are given different values so that the checks below show
  // which column ends up in which field.
  Exec(
      "INSERT INTO che_behavioral_signatures (machine_id, process_name, avg_cpu_usage, avg_memory_mb, avg_io_mbps, "
      "trust_score, execution_count) VALUES ('local', 'steam', 12, 500, 3, 0.9, 10)");
  Exec("INSERT INTO che_temporal_patterns (pattern_type) VALUES ('daily')");
  Exec(
      "INSERT INTO che_anomaly_memory (machine_id, anomaly_vector, context_state, confidence_score) "
      "VALUES ('local', '[]', 'IDLE', 0.5)");
  const auto engine = Initialized();
  EXPECT_EQ(engine->GetSignaturesLearned(), 1);
  EXPECT_EQ(engine->GetPatternsLearned(), 1);
  EXPECT_EQ(engine->GetAnomaliesDetected(), 1);
  EXPECT_TRUE(Logged("[CHE] Loaded 1 patterns, 1 signatures, 1 anomalies from database"));
  const auto process = engine->GetMetricBaseline("process_steam");
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->mean, 12);
  EXPECT_EQ(process->std_dev, 5);
  // A process entry reuses the baseline's fields: the minimum holds the average I/O rate and the
  // maximum the trust score. They are not a range, and here the maximum is the smaller of the two.
  EXPECT_EQ(process->min, 3);
  EXPECT_EQ(process->max, 0.9);
  EXPECT_EQ(process->count, 10);
  // The sum of squares is rebuilt as for the contextual entries, 5 * 5 * (10 - 1) = 225.
  EXPECT_EQ(process->m2, 25.0 * 9);
}

TEST_F(EnginePersistenceTest, CloudCountersStayWhole) {
  // The figures are chosen to overflow 32 bits: 3000000000 is above the signed limit of
  // 2147483647, and 4294967297 is 2^32 + 1, which would be cut down to 1. The statement is an
  // UPDATE, so it relies on the row with id 1 being there already.
  Exec(
      "UPDATE che_cloud_stats SET advice_success = 3000000000, advice_failure = 7, advice_cache_hits = 5, "
      "advice_total_ms = 9000000000, rollup_flushes = 4294967297, rollup_states = 12, rollup_samples = 99 "
      "WHERE id = 1");
  const auto engine = Initialized();
  const CHEEngine::CloudCounters c = engine->GetCloudCounters();
  EXPECT_EQ(c.advice_success, 3000000000LL);
  EXPECT_EQ(c.advice_failure, 7);
  EXPECT_EQ(c.advice_cache_hits, 5);
  EXPECT_EQ(c.advice_total_ms, 9000000000LL);
  EXPECT_EQ(c.rollup_flushes, 4294967297LL);
  EXPECT_EQ(c.rollup_states, 12);
  EXPECT_EQ(c.rollup_samples, 99);
  EXPECT_EQ(c.last_success_ms, 0) << "times are not stored";
}

TEST_F(EnginePersistenceTest, SeasonalBaselinesAreKeyedByHourAndBand) {
  {
    // An engine started on the empty table sets the base case: no rows, no baselines.
    const auto engine = Initialized();
    EXPECT_EQ(engine->SeasonalBaselineCount(), 0u);
  }
  Exec(
      "INSERT INTO che_seasonal_temp_baselines (component_type, hour_of_day, load_band, mean_temp, sample_count) "
      "VALUES ('CPU', 9, 2, 55.0, 40), ('GPU', 23, 5, 71.5, 3)");
  const auto engine = Initialized();
  EXPECT_EQ(engine->SeasonalBaselineCount(), 2u);
  // The key is built from the component, the hour padded to two digits and the load band, so hour
  // 9 and band 2 become h09_b2.
  const auto cpu = engine->GetSeasonalBaseline("CPU_h09_b2");
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ(cpu->mean_temp, 55.0);
  EXPECT_EQ(cpu->count, 40);
  ASSERT_TRUE(engine->GetSeasonalBaseline("GPU_h23_b5").has_value());
}

TEST_F(EnginePersistenceTest, InitializationHandsOverTheDatabaseAndPreparesThePrivateModelFolder) {
  const auto engine = CHEEngine::CreateForTesting();
  // The database argument is null here, unlike in the other tests, so the engine has to find the
  // handler itself.
  EXPECT_TRUE(engine->Initialize(std::make_shared<int>(1), nullptr));
  Drain();
  EXPECT_EQ(engine->DbHandler(), db()) << "a null handler means the process's one";
  const auto che_ai = GetProgramDataPath("Vantorix\\che_ai");
  struct stat info {};
  ASSERT_EQ(::stat(che_ai.c_str(), &info), 0);
  // Mode 0700 lets the owner list and enter the folder and gives others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // rfind with position 0 can match at the start alone, so this checks that the folder's path
  // begins with the platform root.
  EXPECT_EQ(che_ai.string().rfind(vantorix::platform::PlatformRoot().string(), 0), 0u);
}

TEST_F(EnginePersistenceTest, StateHistoryRowsCarryTheStoredStateName) {
  const auto engine = CHEEngine::CreateForTesting();
  // The detector has seen no metrics, so the row records UNKNOWN with confidence 0.
  engine->SaveStateHistoryToDatabase();
  Drain();
  ASSERT_EQ(Count("che_state_history"), 1);
  EXPECT_EQ(Scalar("SELECT detected_state || ' ' || confidence FROM che_state_history"), "UNKNOWN 0.0")
      << "the detector before its first switch";
  engine->QueueStateHistoryRow(SystemState::GAMING, 0.75);
  engine->QueueStateHistoryRow(SystemState::CRYPTO_MINING, 0.5);
  Drain();
  // Ordering by history_id returns the rows in the order they were queued, so the first one is the
  // detector's row from above.
  const auto rows = Rows(
      "SELECT detected_state, confidence, cpu_usage, gpu_usage, memory_usage, disk_io_rate FROM che_state_history "
      "ORDER BY history_id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"GAMING", "0.75", "0.0", "0.0", "0.0", "0.0"}));
  // CRYPTO_MINING has no stored name of its own and is written as UNKNOWN.
  EXPECT_EQ(rows[2][0], "UNKNOWN");
}

TEST_F(EnginePersistenceTest, SaveManagerStartsWithAutoSaveOffAndTurnsItOnAMinuteLater) {
  // The start-up delay runs on the engine's clock, so the test can pass it without waiting a
  // minute. The clock is declared before the engine and so outlives it.
  ManualClock clock;
  auto engine = CHEEngine::CreateForTesting(clock);
  ASSERT_TRUE(engine->Initialize(nullptr, db()));
  const auto manager = engine->SaveManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->IsReady());
  EXPECT_TRUE(Logged("[CHE] ??? Centralized save manager initialized (auto-save disabled for startup)"));
  EXPECT_TRUE(Logged("[CHE] ??? Alert pipeline initialized"));
  EXPECT_TRUE(Logged("[CHE] ??? Ensemble voter initialized"));
  EXPECT_FALSE(Logged("[CHE] Auto-save enabled after startup delay"));
  clock.Advance(std::chrono::seconds(61));
  // The line is logged by another thread some time after the clock moves, so the test polls for it
  // instead of checking once.
  EXPECT_TRUE(vantorix::testing::WaitUntil([&] { return Logged("[CHE] Auto-save enabled after startup delay"); },
                                           std::chrono::seconds(10)));
  ASSERT_TRUE(engine->Initialize(nullptr, db())) << "a second initialisation reuses the save manager";
  EXPECT_EQ(engine->SaveManager(), manager);
  engine.reset();
  Drain();
}

TEST_F(EnginePersistenceTest, AutoSaveStaysOffOnceTheEngineStopped) {
  ManualClock clock;
  auto engine = CHEEngine::CreateForTesting(clock);
  ASSERT_TRUE(engine->Initialize(nullptr, db()));
  engine->Stop();  // returns once the enabler has ended
  // Two minutes is well past the delay, so the line would appear if the stop had left the enabler
  // waiting. It is looked for again after the engine is gone and the queue is empty.
  clock.Advance(std::chrono::seconds(120));
  EXPECT_FALSE(Logged("[CHE] Auto-save enabled after startup delay"));
  engine.reset();
  Drain();
  EXPECT_FALSE(Logged("[CHE] Auto-save enabled after startup delay"));
}

// The clean-up runs during initialisation, so each test prepares its settings and rows first and
// then reads what is left.
class EngineCleanupTest : public EnginePersistenceTest {
 protected:
  // The rows lie on both sides of each limit. The pipeline rows are three hours and one hour old,
  // so a retention of two hours parts them. Of the anomalies aged 91 days the confirmed one is
  // kept and the false positive goes, and the ten-day one without feedback stays. Of the
  // signatures aged 61 days the one with trust 0.9 stays and the one with 0.5 goes.
  void InsertAged() {
    for (const auto& [id, age] : std::vector<std::pair<const char*, int>>{{"old", 3 * 3600}, {"new", 3600}}) {
      Exec(std::string("INSERT INTO che_alert_pipeline (timestamp, anomaly_id) VALUES (strftime('%s','now') - ") +
           std::to_string(age) + ", '" + id + "')");
    }
    const long long day = 86400;
    Exec(
        "INSERT INTO che_anomaly_memory (machine_id, timestamp, anomaly_vector, context_state, confidence_score, "
        "user_feedback) VALUES ('local', strftime('%s','now') - " +
        std::to_string(91 * day) + ", '[]', 'IDLE', 0.5, 'confirmed'), ('local', strftime('%s','now') - " +
        std::to_string(91 * day) + ", '[]', 'IDLE', 0.5, 'false_positive'), ('local', strftime('%s','now') - " +
        std::to_string(10 * day) + ", '[]', 'IDLE', 0.5, NULL)");
    Exec(
        "INSERT INTO che_behavioral_signatures (machine_id, process_name, trust_score, last_seen) VALUES "
        "('local', 'stale', 0.5, strftime('%s','now') - " +
        std::to_string(61 * day) + "), ('local', 'trusted', 0.9, strftime('%s','now') - " + std::to_string(61 * day) +
        ")");
  }
  // The ids come back in alphabetical order with a space after each, so both rows together read
  // "new old " whatever their age.
  std::string Pipeline() {
    std::string ids;
    for (const auto& row : Rows("SELECT anomaly_id FROM che_alert_pipeline ORDER BY anomaly_id")) ids += row[0] + " ";
    return ids;
  }
};

TEST_F(EngineCleanupTest, EmptyStateHistoryCleansUpWithTheRetentionSetting) {
  ServiceConfig config;
  config.DB_RETAIN_CHE_PIPELINE_HOURS = 2;
  // The setting has to be published before the engine starts, because the clean-up reads it during
  // initialisation.
  ConfigManager::GetInstance().PublishForTesting(config);
  InsertAged();
  const auto engine = Initialized();
  EXPECT_TRUE(Logged("[CHE] Running daily database cleanup..."));
  EXPECT_TRUE(Logged("[CHE] Database cleanup completed"));
  EXPECT_EQ(Pipeline(), "new ");
  // group_concat leaves NULLs out, so missing feedback is first turned into the word none;
  // otherwise the kept ten-day row would not show.
  EXPECT_EQ(Scalar("SELECT group_concat(f, ',') FROM (SELECT IFNULL(user_feedback, 'none') AS f FROM "
                   "che_anomaly_memory ORDER BY f)"),
            "confirmed,none");
  EXPECT_EQ(Scalar("SELECT group_concat(process_name) FROM che_behavioral_signatures"), "trusted");
}

TEST_F(EngineCleanupTest, RetentionZeroKeepsEveryPipelineRow) {
  ServiceConfig config;
  // Zero turns the pipeline's age limit off. It must not be taken as an age of zero hours, which
  // would delete both rows.
  config.DB_RETAIN_CHE_PIPELINE_HOURS = 0;
  ConfigManager::GetInstance().PublishForTesting(config);
  InsertAged();
  const auto engine = Initialized();
  EXPECT_TRUE(Logged("[CHE] Database cleanup completed"));
  EXPECT_EQ(Pipeline(), "new old ");
}

TEST_F(EngineCleanupTest, RecentStateSkipsTheCleanup) {
  // The newest state row decides whether the clean-up is due. One that is an hour old makes it
  // skip, so even the three-hour pipeline row survives.
  Exec(
      "INSERT INTO che_state_history (timestamp, detected_state, confidence) VALUES "
      "(strftime('%s','now') - 3600, 'IDLE', 0.9)");
  InsertAged();
  const auto engine = Initialized();
  EXPECT_TRUE(Logged("[CHE] Skipping cleanup (ran recently)"));
  EXPECT_FALSE(Logged("[CHE] Running daily database cleanup..."));
  EXPECT_EQ(Pipeline(), "new old ");
}

TEST_F(EngineCleanupTest, RowsQueuedBeforeTheCleanupRunsAreAgedOnTheEnginesClock) {
  ServiceConfig config;
  config.DB_RETAIN_CHE_PIPELINE_HOURS = 2;
  ConfigManager::GetInstance().PublishForTesting(config);
  // Years behind the database's clock, the engine's rows are new on its own.
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  // A busy writer: the clean-up queued at initialisation runs only after the
  // engine's first findings were queued, and queues its deletions behind them.
  queue()->Pause();
  // Initialisation returns although the writer is paused, so the clean-up is still waiting in the
  // queue when the findings below are stored.
  ASSERT_TRUE(engine->Initialize(nullptr, db()));
  CHEEngine::PotentialAnomaly a;
  a.source = "Thermal";
  a.component_type = "CPU";
  // The time is the engine's own. A limit of two hours counted back from the database's clock
  // would find these rows years old and delete all three.
  a.timestamp = clock.UnixSeconds();
  // Different component ids make these three separate findings, each expected to have its own row.
  for (const char* id : {"A", "B", "C"}) {
    a.component_id = id;
    engine->StorePotentialAnomaly(a);
  }
  queue()->Resume();
  Drain();
  EXPECT_TRUE(Logged("[CHE] Database cleanup completed"));
  EXPECT_EQ(Count("che_alert_pipeline"), 3);
}

TEST_F(EngineCleanupTest, StateRowsOlderThanThirtyDaysGo) {
  // The newer row is two days old, too old to make the clean-up skip and well inside the thirty
  // days, so it stays while the one of 31 days goes.
  Exec(
      "INSERT INTO che_state_history (timestamp, detected_state, confidence) VALUES "
      "(strftime('%s','now') - 31 * 86400, 'IDLE', 0.9), (strftime('%s','now') - 2 * 86400, 'GAMING', 0.8)");
  const auto engine = Initialized();
  EXPECT_EQ(Scalar("SELECT group_concat(detected_state) FROM che_state_history"), "GAMING");
}

}  // namespace
}  // namespace Vantorix::CHE
