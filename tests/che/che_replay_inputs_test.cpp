// che-replay over the engine's side inputs: a drive's SMART reading past the
// first learning phase and the warm-up becomes an alarm row, the same reading
// in the first phase changes nothing; process samples become one signature
// row each, which the next start loads.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "che/che_replay_support.h"

namespace {

namespace fs = std::filesystem;
using vantorix::testing::TempFolder;
using vantorix::testing::replay::FirstRow;
using vantorix::testing::replay::Occurrences;
using vantorix::testing::replay::ReplayRun;
using vantorix::testing::replay::RunReplay;

// A platform root whose cloud endpoint is a closed loopback port, so the
// priors fetch that the clock's advance triggers fails at once.
void OfflineConfig(const TempFolder& root) {
  const fs::path config = root.path() / "ProgramData" / "Vantorix" / "config";
  fs::create_directories(config);
  std::ofstream(config / "vantorix.conf") << "CLOUD_BASE_URL=http://127.0.0.1:1\n";
}

std::string One(const TempFolder& root, const char* sql) {
  const auto row = FirstRow(root, sql);
  return row.empty() ? "<none>" : row[0];
}

constexpr const char* kPastPhaseZero =
    R"({"batch":[{"component":"CPU","id":"Overall","metric":"utilization_percent","value":12.5}],"repeat":600})"
    "\n";
constexpr const char* kPastWarmUp = "{\"advance_ms\":91000}\n";
constexpr const char* kFailingDrive =
    R"({"smart":{"drive":"sda","reallocated":60,"pending":0,"uncorrectable":0,"crc":0,"hours":0,"cycles":0,"temperature":30}})"
    "\n";

TEST(CheReplayInputsTest, AFailingDriveBecomesAnAlarmOnlyPastTheFirstPhase) {
  TempFolder early;
  OfflineConfig(early);
  const ReplayRun first = RunReplay(early, std::string(kPastWarmUp) + kFailingDrive);
  ASSERT_EQ(first.result.exit_code, 0) << first.result.output;
  EXPECT_EQ(Occurrences(first.log, "SMART values:"), 0u);
  EXPECT_EQ(One(early, "SELECT COUNT(*) FROM alerts"), "0");

  TempFolder late;
  OfflineConfig(late);
  const ReplayRun second = RunReplay(late, std::string(kPastPhaseZero) + kPastWarmUp + kFailingDrive);
  ASSERT_EQ(second.result.exit_code, 0) << second.result.output;
  EXPECT_EQ(Occurrences(second.log, "[CHE DEBUG] Disk sda SMART values:"), 1u) << second.log;
  EXPECT_EQ(Occurrences(second.log, "[CHE ALERT] Created disk health alert for sda with 70% failure risk"), 1u);
  EXPECT_EQ(One(late,
                "SELECT COUNT(*) FROM alerts WHERE component_type = 'Disk sda' AND tier = 'alarm' AND "
                "source = 'CHE'"),
            "1")
      << One(late, "SELECT group_concat(component_type || '/' || tier || '/' || source, ', ') FROM alerts");
}

TEST(CheReplayInputsTest, AStepWithoutADriveOrWithABadFigureIsNamed) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"smart":{"reallocated":1}})", "\"smart\" needs a drive"},
      {R"({"smart":{"drive":"sda","hours":1.5}})", "\"smart\" hours is not a 32-bit integer"},
      {R"({"smart":{"drive":"sda","pending":4294967296}})", "\"smart\" pending is not a 32-bit integer"},
  };
  for (const auto& c : cases) {
    TempFolder root;
    const ReplayRun run = RunReplay(root, std::string(c.line) + "\n");
    EXPECT_EQ(run.result.exit_code, 3) << c.line;
    EXPECT_NE(run.result.output.find(std::string("line 1: ") + c.error), std::string::npos) << run.result.output;
  }
}

TEST(CheReplayInputsTest, ProcessSignaturesAreSavedOnceEachAndLoadAtTheNextStart) {
  TempFolder root;
  std::string script;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) {
      for (const char* name : {"O'Brien.exe", "chrome", "game.exe"}) {
        script += std::string(R"({"process":{"name":")") + name + R"(","cpu":)" + std::to_string(10 + 20 * round) +
                  R"(,"memory":1.5}})" + "\n";
      }
    }
    script += "{\"save\":\"BEHAVIORAL_SIGS\"}\n";
  }
  // A state row, so the next start skips the daily clean-up: what it loads
  // is what this replay saved.
  script += "{\"save\":\"STATE_HISTORY\"}\n";
  const ReplayRun run = RunReplay(root, script);
  ASSERT_EQ(run.result.exit_code, 0) << run.result.output;
  constexpr const char* kRows =
      "SELECT group_concat(process_name || '|' || n, ',') FROM (SELECT process_name, COUNT(*) AS n FROM "
      "che_behavioral_signatures GROUP BY 1 ORDER BY 1)";
  EXPECT_EQ(One(root, kRows), "O'Brien.exe|1,chrome|1,game.exe|1");
  constexpr const char* kObrienCpu =
      "SELECT avg_cpu_usage FROM che_behavioral_signatures WHERE process_name = 'O''Brien.exe'";
  EXPECT_EQ(One(root, kObrienCpu), "20.0");

  // The next start loads the three; its own saves keep one row each.
  const ReplayRun again = RunReplay(root, "{\"save\":\"BEHAVIORAL_SIGS\"}\n");
  ASSERT_EQ(again.result.exit_code, 0) << again.result.output;
  // The log file holds both runs: the second ran no clean-up.
  EXPECT_EQ(Occurrences(again.log, "[CHE] Running daily database cleanup..."),
            Occurrences(run.log, "[CHE] Running daily database cleanup..."));
  EXPECT_EQ(Occurrences(run.log, "[CHE] Loaded 3 behavioral signatures from database."), 0u);
  EXPECT_GE(Occurrences(again.log, "[CHE] Loaded 3 behavioral signatures from database."), 1u) << again.log;
  EXPECT_EQ(One(root, kRows), "O'Brien.exe|1,chrome|1,game.exe|1");
  EXPECT_EQ(One(root, kObrienCpu), "20.0");
}

}  // namespace
