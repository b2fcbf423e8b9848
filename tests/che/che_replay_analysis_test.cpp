// The periodic whole-machine runs over recorded telemetry: a busy, hot CPU
// on an engine well into its learning raises a bottleneck early warning, an
// idle CPU at 95 C a failure-risk early warning, and a moderate load no
// bottleneck.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/che/lstm_autoencoder.h"
#include "che/che_replay_support.h"
#include "che/lstm_test_support.h"
#include "support/build_paths.h"

namespace {

using namespace vantorix::testing::replay;

std::string Fixture(const char* name) {
  std::ifstream in(std::string(VANTORIX_FIXTURES_DIR) + "/che/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The end of the log, for a failure's message.
std::string Tail(const std::string& log) { return log.substr(log.size() > 20000 ? log.size() - 20000 : 0); }

// A first run creates the database; the learning progress is then set to
// phase 3 with 7600 samples (learning confidence 0.6), which the next run
// restores.
void StartInPhaseThree(const vantorix::testing::TempFolder& root) {
  const ReplayRun first = RunReplay(root, "# nothing\n");
  ASSERT_EQ(first.result.exit_code, 0) << first.result.output;
  ASSERT_TRUE(ExecSql(root,
                      "DELETE FROM che_learning_progress; INSERT INTO che_learning_progress (phase_number, phase_name, "
                      "samples_collected, samples_required, updated_at, last_lstm_training_sample) VALUES (3, "
                      "'Behavior Modeling', 7600, 10000, datetime('now', '+1 day'), 7600)"));
}

// A trained LSTM model in the engine's model folder, as a first training run
// leaves it.
void PlaceTrainedLstm(const vantorix::testing::TempFolder& root) {
  Vantorix::CHE::LSTMAutoencoder model(Vantorix::CHE::CHEEngine::LstmConfig(), 7);
  model.Train(Vantorix::CHE::testing::PeriodicSequences(40, 20, 42, 7));
  const std::filesystem::path folder = root.path() / "ProgramData" / "Vantorix" / "che_ai";
  std::filesystem::create_directories(folder);
  vantorix::testing::WriteFile(folder / "lstm_model.dat", model.SerializeModel());
}

long long Rows(const vantorix::testing::TempFolder& root, const char* sql) {
  const auto row = FirstRow(root, sql);
  return row.empty() ? -1 : std::stoll(row[0]);
}

TEST(CheReplayAnalysisTest, ABusyHotCpuHeldPastItsLimitForMinutesRaisesABottleneckAlarm) {
  vantorix::testing::TempFolder root;
  StartInPhaseThree(root);
  const ReplayRun run = RunReplay(root, Fixture("cpu_busy_hot_runs.jsonl"));
  ASSERT_EQ(run.result.exit_code, 0) << run.result.output;
  ASSERT_NE(run.log.find("Restored from database: Phase 3 with 7600 total samples"), std::string::npos);
  EXPECT_EQ(Occurrences(run.log, "[CHE INTELLIGENT ANALYSIS] Running system analysis..."), 4u);
  EXPECT_EQ(Occurrences(run.log, "[CHE INTELLIGENT ANALYSIS] Analysis complete"), 4u);
  // 90 % is 0.8 of the way from the limit to the top: a first sighting
  // counts half (0.4), 100 s of it 0.73, 200 s 0.8, the alarm's bound.
  EXPECT_EQ(FirstRow(root, "SELECT tier, proposal_key, source FROM alerts WHERE proposal_key = 'CPU:GLOBAL:cpu_usage'"),
            (std::vector<std::string>{"alarm", "CPU:GLOBAL:cpu_usage", "CHE_BottleneckAnalyzer"}))
      << Tail(run.log);
}

TEST(CheReplayAnalysisTest, AModerateCpuRaisesNoBottleneck) {
  vantorix::testing::TempFolder root;
  StartInPhaseThree(root);
  const ReplayRun run = RunReplay(root, Fixture("cpu_moderate_runs.jsonl"));
  ASSERT_EQ(run.result.exit_code, 0) << run.result.output;
  EXPECT_EQ(Occurrences(run.log, "[CHE INTELLIGENT ANALYSIS] Running system analysis..."), 4u);
  EXPECT_EQ(Rows(root, "SELECT COUNT(*) FROM alerts WHERE source = 'CHE_BottleneckAnalyzer'"), 0) << Tail(run.log);
}

TEST(CheReplayAnalysisTest, AnIdleCpuAt95CAlarmsOnceTheReadingLasts) {
  // The first run's pipeline halves the fresh reading; from the next run on
  // the confidence its reading measured carries the failure run's strong
  // branch and the proposal's alarm.
  vantorix::testing::TempFolder root;
  StartInPhaseThree(root);
  PlaceTrainedLstm(root);
  const ReplayRun run = RunReplay(root, Fixture("cpu_idle_hot_runs.jsonl"));
  ASSERT_EQ(run.result.exit_code, 0) << run.result.output;
  ASSERT_NE(run.log.find("[CHE] LSTM model loaded from che_ai folder"), std::string::npos) << Tail(run.log);
  const auto row =
      FirstRow(root, "SELECT tier, source, description FROM alerts WHERE proposal_key = 'CPU:CPU:failure_probability'");
  ASSERT_EQ(row.size(), 3u) << Tail(run.log);
  EXPECT_EQ(row[0], "alarm");
  EXPECT_EQ(row[1], "CHE_FailurePredictor");
  // The proposal's evidence names its risk factor, the effect the reader's words.
  EXPECT_NE(row[2].find("High temperature during idle state"), std::string::npos) << row[2];
  EXPECT_NE(row[2].find("Effect: CPU failure risk is "), std::string::npos) << row[2];
}

}  // namespace
