// The save operations against a real database and model folder, with the
// fake engine: what each save writes, what it leaves alone when a value or a
// statement is bad, and the model files' atomic replacement.

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "Core/che/ai_save_manager.h"
#include "Core/shared-utils/program_data.h"
#include "fake_save_facade.h"
#include "support/che_db_test.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace Vantorix::CHE::testing {
namespace {

using namespace std::chrono_literals;
using vantorix::testing::ReadFile;
using vantorix::testing::WaitUntil;

// Returns the permission bits of a path, or 0 when stat fails, so a missing file shows up as a
// failed comparison with 0600 or 0700 and not as an exception.
unsigned Mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // st_mode also holds the file type. The mask keeps the permissions with the setuid, setgid and
  // sticky bits, so a regular file's 0100600 compares as 0600 and a stray special bit would still
  // be noticed.
  return st.st_mode & 07777;
}

// The manager is initialized but not started. A test either calls a Save method directly, which
// runs it on the test's thread and gives its result at once, or calls Start and RequestSave and
// then has to wait for a log record or a row.
class SaveOperationsTest : public CheDbTest {
 protected:
  // The base goes first because db() belongs to it. Automatic saves are off so that the rows,
  // files and log records a test counts come from its own saves.
  void SetUp() override {
    CheDbTest::SetUp();
    manager_.SetAutoSaveEnabled(false);
    manager_.Initialize(&fake_, db());
  }
  // Stop comes before the base's teardown because the manager was given db() and may still have a
  // running thread. It also works in the tests that never called Start.
  void TearDown() override {
    manager_.Stop();
    CheDbTest::TearDown();
  }

  static TemporalPatternRecord Temporal(const std::string& id) {
    TemporalPatternRecord p;
    p.pattern_id = id;
    p.hour_of_day = 14;
    p.cpu_min = 5.0;
    p.cpu_max = 80.0;
    p.cpu_typical = 35.5;
    p.memory_min = 30.0;
    p.memory_max = 60.0;
    p.memory_typical = 45.0;
    p.disk_max = 12.0;
    p.network_max = 3.0;
    p.occurrence_count = 4;
    p.confidence = 0.54;
    // The fraction shows that the conversion to seconds cuts and does not round: the row is
    // expected to hold 1700000000, where rounding would give 1700000001.
    p.created_at = 17'000'000'009'999'999;  // 100 ns units: 1700000000.9999999 s
    p.last_matched = 17'000'360'000'000'000;
    return p;
  }

  ManualClock clock_;
  FakeSaveFacade fake_;
  // Declared last, so it is destroyed first, while the clock and the fake engine it was given
  // still exist.
  AISaveManager manager_{clock_};
};

TEST_F(SaveOperationsTest, AModelSaveWritesBothFilesPrivatelyIntoTheModelFolder) {
  manager_.Start();
  manager_.RequestSave(SaveType::AI_MODELS);
  const auto folder = GetProgramDataPath("Vantorix\\che_ai");
  ASSERT_EQ(GetCheAiDirectory(), folder);
  // Only the network's record is waited for. The LSTM file and its record are then checked without
  // a wait, so the test relies on the LSTM being saved before the network.
  ASSERT_TRUE(WaitUntil([&] { return LogLinesWith("[SAVE_MANAGER] Neural network saved: 2048 bytes") == 1; }, 10s));
  EXPECT_EQ(ReadFile(folder / "lstm_model.dat"), fake_.lstm_bytes);
  EXPECT_EQ(ReadFile(folder / "neural_network.dat"), fake_.network_bytes);
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder / "lstm_model.dat"), 0600u);
  EXPECT_EQ(Mode(folder / "neural_network.dat"), 0600u);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] LSTM model saved: 4096 bytes"), 1);
}

TEST_F(SaveOperationsTest, ACutOffModelWriteKeepsThePreviousFileAndTheOtherFileIsStillWritten) {
  ASSERT_TRUE(manager_.SaveAIModels());
  const auto folder = GetCheAiDirectory();
  const std::string previous = ReadFile(folder / "lstm_model.dat");
  // Nothing waits in the log for the writer's idle checkpoint while the limit holds.
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  manager()->PerformCheckpoint("TRUNCATE");

  // Twice the limit set on the next line, so the content cannot be written whole and the save has
  // to fail partway.
  fake_.lstm_bytes = std::string(65536, 'M');
  fake_.lstm_size_limit = 32768;
  fake_.network_bytes = "new network";
  // The result is false for the whole save although the network file is replaced. A failed LSTM
  // save must not keep the network from being written.
  EXPECT_FALSE(manager_.SaveAIModels());
  EXPECT_EQ(manager_.GetLastError(), "Failed to save LSTM model");
  EXPECT_EQ(ReadFile(folder / "lstm_model.dat"), previous);
  EXPECT_EQ(ReadFile(folder / "neural_network.dat"), "new network");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);  // no temporary file left

  // A training run in progress refuses the save the same way; an untrained
  // LSTM is skipped without failing.
  fake_.lstm_size_limit = 0;
  fake_.lstm_refuses = true;
  EXPECT_FALSE(manager_.SaveAIModels());
  EXPECT_EQ(manager_.GetLastError(), "Failed to save LSTM model");
  // The fake is still set to refuse, so the save can succeed only if an untrained LSTM is never
  // asked to save. The unchanged attempt count confirms it.
  fake_.lstm_trained = false;
  const int attempts = fake_.lstm_saves.load();
  EXPECT_TRUE(manager_.SaveAIModels());
  EXPECT_EQ(fake_.lstm_saves.load(), attempts);
}

TEST_F(SaveOperationsTest, BaselinePatternAndAnomalySavesLandInTheirTables) {
  fake_.temporal = {Temporal("daily_14")};
  // The last two values are the first and last sighting in 100 ns units: 17'000'000'100'000'000 is
  // stored as 1700000010 seconds. The second activity's zeros stay 0.
  fake_.activity = {{"act-1", "O'Brien's build", 90.0, 60.0, 20.0, 600, 12, 0.7, true, 17'000'000'000'000'000,
                     17'000'000'100'000'000},
                    {"act-2", "'); DELETE FROM alerts; --", 10.0, 5.0, 1.0, 60, 2, 0.5, false, 0, 0}};
  fake_.anomalies = {
      {1'700'000'100, "CPU", "cpu0", "WORKING", 2, 0.75, "Anomaly detected in WORKING context: it's hot", false},
      {1'700'000'200, "Memory", "ram", "IDLE", 1, 0.75, "Anomaly detected in IDLE context: x", false}};
  fake_.baseline.cpu = 1.5e6;
  manager_.Start();
  manager_.RequestSaves({SaveType::BASELINES, SaveType::PATTERNS, SaveType::ANOMALIES}, true);
  // All three requests are critical and so keep their order. Once the anomalies, requested last,
  // are recorded, the baselines and patterns can be checked without another wait.
  ASSERT_TRUE(WaitUntil([&] { return LogLinesWith("[SAVE_MANAGER] Anomalies saved: 2 records") == 1; }, 10s));

  // Baselines: the GPU row is left out at 0; doubles keep their precision.
  EXPECT_EQ(Rows("SELECT metric_name, baseline_value, std_deviation, samples_count, confidence_score, last_updated "
                 "FROM che_baselines WHERE state_name = 'NORMAL' ORDER BY metric_name"),
            (Database::DbRows{{"cpu_usage", "1500000.0", "5.0", "10", "0.8", "1700000000"},
                              {"disk_io_rate", "3.0", "10.0", "10", "0.8", "1700000000"},
                              {"memory_usage", "40.0", "5.0", "10", "0.8", "1700000000"},
                              {"network_usage", "1.5", "10.0", "10", "0.8", "1700000000"}}));
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Component baselines saved (5 components)"), 1);

  // Temporal patterns on the table's own columns.
  EXPECT_EQ(Rows("SELECT pattern_id, pattern_type, hour_of_day, day_of_week, occurrence_count, confidence_score, "
                 "created_at, last_matched, typical_cpu_range FROM che_temporal_patterns"),
            (Database::DbRows{{"daily_14", "daily", "14", "-1", "4", "0.54", "1700000000", "1700036000",
                               "{\"min\":5,\"max\":80,\"typical\":35.5}"}}));
  EXPECT_EQ(Scalar("SELECT json_extract(resource_patterns, '$.memory.typical') FROM che_temporal_patterns"), "45");
  // json_extract gives a JSON true back as the integer 1, which Rows and Scalar show as text.
  EXPECT_EQ(Scalar("SELECT json_extract(resource_patterns, '$.enabled') FROM che_temporal_patterns"), "1");

  // Activity names are data, whatever they hold.
  EXPECT_EQ(Rows("SELECT activity_name, peak_cpu, typical_duration_seconds, sample_count, user_labeled, first_seen, "
                 "last_seen FROM che_activity_patterns ORDER BY pattern_id"),
            (Database::DbRows{{"O'Brien's build", "90.0", "600", "12", "1", "1700000000", "1700000010"},
                              {"'); DELETE FROM alerts; --", "10.0", "60", "2", "0", "0", "0"}}));
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Patterns saved: 1 temporal, 2 activity"), 1);

  // Anomalies carry this machine's identity.
  const std::string machine = Scalar("SELECT machine_id FROM machine_identity");
  // The state fills both context_state and anomaly_type. Component id, severity and description
  // have no columns in this query and are read out of the JSON in anomaly_vector.
  EXPECT_EQ(Rows("SELECT machine_id, timestamp, context_state, anomaly_type, confidence_score, primary_component, "
                 "json_extract(anomaly_vector, '$.component_id'), json_extract(anomaly_vector, '$.severity'), "
                 "json_extract(anomaly_vector, '$.description') FROM che_anomaly_memory ORDER BY timestamp"),
            (Database::DbRows{{machine, "1700000100", "WORKING", "WORKING", "0.75", "CPU", "cpu0", "2",
                               "Anomaly detected in WORKING context: it's hot"},
                              {machine, "1700000200", "IDLE", "IDLE", "0.75", "Memory", "ram", "1",
                               "Anomaly detected in IDLE context: x"}}));

  // The engine hands over its recent anomalies at every save: none twice.
  EXPECT_TRUE(manager_.SaveAnomalies());
  // Skipping anomalies that are already stored counts as success, so the save above returns true
  // without adding a row.
  EXPECT_EQ(Count("che_anomaly_memory"), 2);
}

TEST_F(SaveOperationsTest, ANaNBaselineIsLeftOutWhileTheOtherRowsOfTheSaveLand) {
  // This first save stores the cpu_usage row with 12.5, which the second save must leave as it is.
  ASSERT_TRUE(manager_.SaveBaselines());
  fake_.baseline.cpu = std::numeric_limits<double>::quiet_NaN();
  fake_.baseline.memory = 41.25;
  // A bad confidence is treated differently from a bad mean: the row is still written, with NULL
  // in confidence_score, while a mean that is not finite leaves the whole row out.
  fake_.baseline.confidence = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(manager_.SaveBaselines());
  EXPECT_EQ(Scalar("SELECT baseline_value FROM che_baselines WHERE metric_name = 'cpu_usage'"), "12.5");
  EXPECT_EQ(
      Rows("SELECT baseline_value, confidence_score IS NULL FROM che_baselines WHERE metric_name = 'memory_usage'"),
      (Database::DbRows{{"41.25", "1"}}));
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Baseline cpu_usage left out: its mean is not a finite number"), 1);
}

TEST_F(SaveOperationsTest, AStatementFailingMidTransactionRollsBackAndTheNextSaveCommits) {
  // RAISE(ABORT) undoes only the statement that hit the trigger and leaves the transaction open.
  // The table can therefore be empty afterwards only if the save itself rolls back.
  ASSERT_TRUE(
      db()->ExecuteSQL("CREATE TRIGGER fail_network BEFORE INSERT ON che_baselines "
                       "WHEN NEW.metric_name = 'network_usage' BEGIN SELECT RAISE(ABORT, 'forced failure'); END;")
          .success);
  EXPECT_FALSE(manager_.SaveBaselines());
  EXPECT_NE(manager_.GetLastError().find("forced failure"), std::string::npos) << manager_.GetLastError();
  EXPECT_EQ(Count("che_baselines"), 0);  // the rows before the failing one went back too

  ASSERT_TRUE(db()->ExecuteSQL("DROP TRIGGER fail_network;").success);
  EXPECT_TRUE(manager_.SaveBaselines());
  // Committed: a second connection's view (no transaction was left open).
  Database::DbRows rows;
  sqlite3* other = nullptr;
  // A separate connection sees committed data only. Counting through db() could also show rows of
  // a transaction that is still open.
  ASSERT_EQ(sqlite3_open_v2(DbFile().c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM che_baselines", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Four rows, not five, because the GPU baseline is 0 and gets no row.
  EXPECT_EQ(sqlite3_column_int(st, 0), 4);
  // The statement is finalized first because sqlite3_close_v2 keeps a connection alive while it
  // still has open statements.
  sqlite3_finalize(st);
  sqlite3_close_v2(other);
}

TEST_F(SaveOperationsTest, ADatabaseSaveRunsItsStatementsInlineOnTheWriterThread) {
  // Each number is different so that swapped columns show: 9 is stored as the anomalies and 5 as
  // the patterns, although the table query names patterns first.
  fake_.statistics = {1200, 9, 5, 0.875, 0.125};
  fake_.learning_confidence = 0.46;
  manager_.Start();
  manager_.RequestSave(SaveType::LEARNING_METRICS, true);
  ASSERT_TRUE(WaitUntil([&] { return Count("che_learning_metrics") == 1; }, 10s));
  EXPECT_EQ(Rows("SELECT timestamp, total_samples_processed, total_patterns_learned, total_anomalies_detected, "
                 "overall_accuracy, lstm_loss, state_detection_accuracy FROM che_learning_metrics"),
            (Database::DbRows{{"1700000000", "1200", "5", "9", "0.875", "0.125", "0.46"}}));
  // The row can be visible before the batch is recorded as completed, so the record needs a wait
  // of its own.
  ASSERT_TRUE(WaitUntil([&] { return LogLinesWith("Batch save completed: 1 operations") == 1; }, 10s));
}

TEST_F(SaveOperationsTest, EmptyAndMissingPartsOfTheEngine) {
  EXPECT_TRUE(manager_.SaveAnomalies());  // nothing to save, no record
  EXPECT_EQ(LogLinesWith("Anomalies saved"), 0);
  EXPECT_TRUE(manager_.SavePatterns());
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Patterns saved: 0 temporal, 0 activity"), 1);

  // A missing pattern memory is an error, unlike the empty one above, which succeeds and records
  // zero patterns.
  fake_.has_pattern_memory = false;
  EXPECT_FALSE(manager_.SavePatterns());
  EXPECT_EQ(manager_.GetLastError(), "Pattern memory not initialized");
  fake_.has_collector = false;
  EXPECT_FALSE(manager_.SaveBehavioralSignatures());
  EXPECT_EQ(manager_.GetLastError(), "Behavioral collector not initialized");

  // A full checkpoint runs all eight saves; one failure means no checkpoint.
  fake_.has_pattern_memory = true;
  // The collector is still missing here, so one of the saves fails. The state history and
  // threshold counts show that other saves run all the same.
  EXPECT_FALSE(manager_.SaveFullCheckpoint());
  EXPECT_EQ(fake_.state_history_saves.load(), 1);
  EXPECT_EQ(fake_.threshold_saves.load(), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Full checkpoint failed: Behavioral collector not initialized"), 1);
  EXPECT_EQ(LogLinesWith("Executing WAL checkpoint"), 0);
  fake_.has_collector = true;
  EXPECT_TRUE(manager_.SaveFullCheckpoint());
  // The log covers the whole test, so a count of 1 means that this run made the checkpoint and the
  // failed one did not.
  EXPECT_EQ(LogLinesWith("Executing WAL checkpoint"), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Full checkpoint completed successfully"), 1);

  // With neither engine nor database, the messages show what each save asks for: the model save
  // only the engine, the baseline save both.
  AISaveManager bare(clock_);
  bare.Initialize(nullptr, nullptr);
  EXPECT_FALSE(bare.SaveAIModels());
  EXPECT_EQ(bare.GetLastError(), "CHE engine not initialized");
  EXPECT_FALSE(bare.SaveBaselines());
  EXPECT_EQ(bare.GetLastError(), "CHE engine or DB handler not initialized");
}

}  // namespace
}  // namespace Vantorix::CHE::testing
