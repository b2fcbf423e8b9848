// The che-replay tool over the real engine: learning phases and progress
// reports of a recorded stream, read back from the engine's log.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "che/che_replay_support.h"
#include "support/build_paths.h"

namespace {

using namespace vantorix::testing::replay;

// The outer object is left open on purpose: each test closes it with "}" or first adds a repeat
// count.
constexpr const char* kOneMetric =
    R"({"batch":[{"component":"CPU","id":"Overall","metric":"utilization_percent","value":12.5}])";

TEST(CheReplayTest, SixHundredOneMetricBatchesAdvanceOnePhaseWithOneDashboardPerHundred) {
  vantorix::testing::TempFolder root;
  const ReplayRun run = RunReplay(root, std::string(kOneMetric) + ",\"repeat\":600}\n");
  ASSERT_TRUE(run.result.exited) << run.result.output;
  ASSERT_EQ(run.result.exit_code, 0) << run.result.output;

  // One metric per batch makes batches and samples the same number, so the first phase ends at 500
  // samples, and the 100 that follow stay below the next bound of 2000.
  EXPECT_EQ(Occurrences(run.log, "[CHE PHASE] Next phase requires 2000 samples (total so far: 500)"), 1u);
  EXPECT_EQ(Occurrences(run.log, "[CHE PHASE]"), 1u);
  // One dashboard for each full hundred: 600 / 100 = 6. The loop below pins which totals they
  // show.
  EXPECT_EQ(Occurrences(run.log, "CHE AI SYSTEM METRICS DASHBOARD"), 6u);
  for (int total : {100, 200, 300, 400, 500, 600}) {
    EXPECT_EQ(Occurrences(run.log, "???   Samples: " + std::to_string(total) + " total"), 1u) << total;
  }
  EXPECT_EQ(Occurrences(run.log, "???   Phase: Pattern Discovery (1/4)"), 1u);  // only at 600
  // The " =" after the number keeps "Batch #2 =" from matching inside "Batch #20 =" or "Batch #200
  // =".
  for (int n : {1, 2, 20, 100, 200, 300, 400, 500, 600}) {
    EXPECT_EQ(Occurrences(run.log, "Batch #" + std::to_string(n) + " ="), 1u) << n;
  }
  // These lie just past the early batches that are logged one by one and on either side of the
  // hundreds, where no line is due.
  for (int n : {21, 99, 101, 599}) EXPECT_EQ(Occurrences(run.log, "Batch #" + std::to_string(n) + " ="), 0u) << n;
  // The closing line shows that the engine went through its orderly stop and saved, not merely
  // that the process ended.
  EXPECT_EQ(Occurrences(run.log, "[CHE] All subsystems saved. Engine stopped."), 1u);
}

TEST(CheReplayTest, SaveAndClockLinesRunInOrderAndABadLineIsNamed) {
  vantorix::testing::TempFolder root;
  // The comment and the blank line have to be skipped without error, and the clock step has to run
  // between the two batches for the second to see the gap.
  const ReplayRun ok =
      RunReplay(root, std::string("# a comment\n\n") + kOneMetric +
                          "}\n{\"advance_ms\":61000}\n{\"save\":\"STATE_HISTORY\"}\n" + kOneMetric + "}\n");
  ASSERT_EQ(ok.result.exit_code, 0) << ok.result.output;
  // The second batch saw the clock moved by a minute.
  EXPECT_EQ(Occurrences(ok.log, "[CHE BATCH] Time since last batch: 61000ms"), 1u) << ok.log;

  vantorix::testing::TempFolder other;
  const ReplayRun bad = RunReplay(other, std::string(kOneMetric) + "}\n{\"save\":\"NOT_A_TYPE\"}\n");
  EXPECT_EQ(bad.result.exit_code, 3);
  EXPECT_NE(bad.result.output.find("line 2: unknown save type"), std::string::npos) << bad.result.output;
}

TEST(CheReplayTest, AThousandOneMetricBatchesStoreTheirProgress) {
  vantorix::testing::TempFolder root;
  const ReplayRun run = RunReplay(root, std::string(kOneMetric) + ",\"repeat\":1000}\n");
  ASSERT_EQ(run.result.exit_code, 0) << run.result.output;
  // 1000 samples are past the first bound of 500 and short of 2000, hence phase 1. The phase
  // number breaks ties between rows stored at the same time.
  EXPECT_EQ(FirstRow(root,
                     "SELECT phase_number, samples_collected, samples_required FROM che_learning_progress "
                     "ORDER BY updated_at DESC, phase_number DESC LIMIT 1"),
            (std::vector<std::string>{"1", "1000", "2000"}));
}

TEST(CheReplayTest, AnIdleMachineIsStoredAsIdleByTheStateHistorySave) {
  vantorix::testing::TempFolder root;
  // All four components carry low readings, and each line gives ten batches of four metrics, so
  // both lines together make 80 samples.
  const std::string idle = R"({"batch":[{"component":"CPU","id":"Overall","metric":"utilization_percent","value":1.5},)"
                           R"({"component":"GPU","id":"GPU0","metric":"load_percent","value":0.5},)"
                           R"({"component":"Memory","id":"RAM","metric":"utilization_percent","value":22},)"
                           R"({"component":"Disk","id":"sda","metric":"read_speed","value":0.2}],"repeat":10})";
  // The save comes last, so the row it writes reflects both groups of batches and the 3.5 s
  // between them.
  const ReplayRun run = RunReplay(root, idle + "\n{\"advance_ms\":3500}\n" + idle + "\n{\"save\":\"STATE_HISTORY\"}\n");
  ASSERT_EQ(run.result.exit_code, 0) << run.result.output;
  const auto row =
      FirstRow(root, "SELECT detected_state, confidence FROM che_state_history ORDER BY history_id DESC LIMIT 1");
  // FirstRow gives an empty vector when nothing was stored; stopping here keeps row[0] and row[1]
  // valid.
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], "IDLE");
  EXPECT_DOUBLE_EQ(std::stod(row[1]), 0.8);
}

TEST(CheReplayTest, ARisingCpuTemperatureIsReportedOnceWithinItsCooldown) {
  vantorix::testing::TempFolder root;
  std::ifstream fixture(std::string(VANTORIX_FIXTURES_DIR) + "/che/cpu_temperature_rise.jsonl");
  // The extra parentheses around the first argument keep the compiler from reading the line as a
  // function declaration.
  const std::string script((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  // An unreadable fixture would give an empty script; this names that cause before the log checks
  // could fail for it.
  ASSERT_FALSE(script.empty());
  const ReplayRun run = RunReplay(root, script);
  ASSERT_EQ(run.result.exit_code, 0) << run.result.output;
  // Under 100 samples no LSTM score joins in: the thermal rule alone reports,
  // and the second reading 30 s later is inside its 60 s cooldown.
  EXPECT_EQ(Occurrences(run.log, "Anomaly 'CPU temperature elevated: 67C (11% above normal)'"), 1u) << run.log;
  // The stored side has to agree with the log: one report, one pipeline row. FirstRow returns
  // text, hence the "1" as a string.
  EXPECT_EQ(FirstRow(root, "SELECT COUNT(*) FROM che_alert_pipeline"), (std::vector<std::string>{"1"}));
}

}  // namespace
