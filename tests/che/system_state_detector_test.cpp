// The workload-state detector: profile scores at and around their acceptance
// limits, the winner among equal scores, confidence, the switching rule, the
// histories, and the classify-only call that records nothing.

#include "Core/che/system_state_detector.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Vantorix::CHE {
namespace {

using std::chrono::seconds;

StateMetrics M(const ManualClock& clock, double cpu, double gpu, double disk, double memory = 0.0, double network = 0.0,
               std::vector<std::string> processes = {}) {
  StateMetrics m(clock);
  m.cpu_usage = cpu;
  m.gpu_usage = gpu;
  m.disk_io_rate = disk;
  m.memory_usage = memory;
  m.memory_utilization = memory;
  m.network_rate = network;
  m.running_processes = std::move(processes);
  return m;
}

// One call on the detector: DetectState, or ClassifyState when classify is set,
// after the clock moved on by the given milliseconds.
struct Call {
  int advance_ms;
  bool classify;
  double cpu, gpu, disk, memory, network;
  std::vector<std::string> processes;
};

struct Case {
  const char* name;
  std::vector<Call> calls;  // the last one is checked
  SystemState result;       // what the last call returned
  double confidence;        // what it wrote
  SystemState current;      // GetCurrentState afterwards
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr SystemState IDLE = SystemState::IDLE;
constexpr SystemState UNKNOWN = SystemState::UNKNOWN;
const std::vector<std::string> kAllGames = {"game.exe",     "GTA5.exe",      "csgo.exe",
                                            "valorant.exe", "minecraft.exe", "fortnite.exe"};

TEST(SystemStateDetectorTest, ScoresConfidenceAndSwitching) {
  const std::vector<Case> cases = {
      {"an all-zero record is IDLE with confidence 0.8, but no switch before 3 s",
       {{2999, false, 0, 0, 0, 0, 0, {}}},
       UNKNOWN,
       0.8,
       UNKNOWN},
      {"the same record 3 s after construction switches to IDLE", {{3000, false, 0, 0, 0, 0, 0, {}}}, IDLE, 0.8, IDLE},
      {"2.999 s after construction nothing switches, even at confidence 1",
       {{0, false, 75, 80, 50, 0, 0, kAllGames}, {2999, false, 75, 80, 50, 0, 0, kAllGames}},
       UNKNOWN,
       1.0,
       UNKNOWN},
      {"at 3 s the confident winner takes over",
       {{0, false, 75, 80, 50, 0, 0, kAllGames}, {3000, false, 75, 80, 50, 0, 0, kAllGames}},
       SystemState::GAMING,
       1.0,
       SystemState::GAMING},
      // After IDLE, unrest on every count: INFECTED 1.0 with confidence 0.65.
      {"2.999 s after a switch an idle state the record does not fit is left at once",
       {{3000, false, 0, 0, 0, 0, 0, {}}, {2999, false, 85, 0, 5, 40, 6, {}}},
       SystemState::INFECTED,
       0.65,
       SystemState::INFECTED},
      {"3 s after a switch the next winner switches",
       {{3000, false, 0, 0, 0, 0, 0, {}}, {3000, false, 85, 0, 5, 40, 6, {}}},
       SystemState::INFECTED,
       0.65,
       SystemState::INFECTED},
      // cpu 3 in range and steady (0.3 + 0.2), nothing else: IDLE stops at 0.5.
      {"IDLE at exactly 0.5 is rejected",
       {{0, false, 3, 0, 0, 50, 0, {}}, {0, false, 3, 0, 0, 51, 0, {}}, {0, true, 3, 50, 50, 0, 0, {}}},
       UNKNOWN,
       0.0,
       UNKNOWN},
      // cpu and gpu in range and steady (0.25 + 0.15 + 0.1), disk outside.
      {"WORKING at exactly 0.5 is rejected",
       {{0, false, 20, 0, 0, 0, 0, {}}, {0, true, 20, 5, 60, 0, 0, {}}},
       UNKNOWN,
       0.0,
       UNKNOWN},
      // both ranges and the disk (0.6 + 0.1); a CPU variance of 4 and a
      // memory change of 1 are not steady.
      {"CRYPTO_MINING at exactly 0.7 is rejected",
       {{0, false, 93, 0, 0, 50, 0, {}}, {0, false, 97, 0, 0, 51, 0, {}}, {0, true, 97, 97, 5, 51, 0, {}}},
       UNKNOWN,
       0.0,
       UNKNOWN},
      // variance above 30, busy CPU with little disk, network 6 with few
      // processes: 0.3 + 0.3 + 0.1.
      {"INFECTED at 0.7 wins with confidence 0.65",
       {{0, false, 70, 0, 0, 40, 0, {}}, {0, false, 85, 0, 5, 40, 6, {}}, {0, true, 85, 0, 5, 40, 6, {}}},
       SystemState::INFECTED,
       0.65,
       UNKNOWN},
      {"INFECTED with two of its 0.3 terms (0.6) is rejected",
       {{0, false, 70, 0, 0, 40, 0, {}}, {0, false, 85, 0, 5, 40, 0, {}}, {0, true, 85, 0, 5, 40, 0, {}}},
       UNKNOWN,
       0.0,
       UNKNOWN},
      // cpu 0.25 + one process 0.175 + steady 0.1 = 0.525.
      {"one matching process gives WORKING half of its process weight",
       {{0, false, 20, 0, 0, 0, 0, {}}, {0, true, 20, 50, 60, 0, 0, {"chrome.exe"}}},
       SystemState::WORKING,
       0.4 / 7 + 0.6 * 0.5,
       UNKNOWN},
      {"without the process the same record is rejected",
       {{0, false, 20, 0, 0, 0, 0, {}}, {0, true, 20, 50, 60, 0, 0, {}}},
       UNKNOWN,
       0.0,
       UNKNOWN},
      // disk 0.15 + steady 0.1 + two processes 0.35 = 0.6; one would give 0.425.
      {"two matching processes give WORKING the full process weight",
       {{0, false, 50, 0, 0, 0, 0, {}}, {0, true, 50, 50, 20, 0, 0, {"chrome.exe", "code.exe"}}},
       SystemState::WORKING,
       0.4 * 2 / 7 + 0.6 * 0.5,
       UNKNOWN},
      {"one process of two is not enough there",
       {{0, false, 50, 0, 0, 0, 0, {}}, {0, true, 50, 50, 20, 0, 0, {"chrome.exe"}}},
       UNKNOWN,
       0.0,
       UNKNOWN},
      // GAMING (gpu, process, steady) and MAINTENANCE (disk, process, steady)
      // both score 0.75; GAMING comes first. Its confidence is 1/6 of the
      // processes and half of the range tests; MAINTENANCE's would be 0.38.
      {"of two equal scores the one scored first wins",
       {{0, false, 95, 0, 0, 0, 0, {}}, {0, true, 95, 80, 200, 0, 0, {"game.exe", "svchost.exe"}}},
       SystemState::GAMING,
       0.4 / 6 + 0.6 * 0.5,
       UNKNOWN},
      // After IDLE, a record that WORKING accepts without processes and with
      // an unsteady CPU: three of four range tests, confidence 0.45.
      {"a winner below confidence 0.5 leaves an idle state the record does not fit",
       {{3000, false, 0, 0, 0, 0, 0, {}},
        {10000, false, 0, 0, 0, 0, 0, {}},
        {0, false, 0, 0, 0, 0, 0, {}},
        {0, false, 20, 5, 20, 0, 0, {}}},
       SystemState::WORKING,
       0.45,
       SystemState::WORKING},
      // With a NaN in the history the CPU is steady for no profile either.
      {"a NaN figure satisfies no test",
       {{0, false, 0, 0, 0, 0, 0, {}}, {3000, false, kNaN, 0, 0, 0, 0, {}}},
       UNKNOWN,
       0.0,
       UNKNOWN},
      {"classifying records nothing and never switches", {{3000, true, 0, 0, 0, 0, 0, {}}}, IDLE, 0.8, UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    SystemStateDetector detector(clock);
    SystemState result = UNKNOWN;
    double confidence = -1.0;
    for (const Call& call : c.calls) {
      clock.Advance(std::chrono::milliseconds(call.advance_ms));
      const StateMetrics m = M(clock, call.cpu, call.gpu, call.disk, call.memory, call.network, call.processes);
      result = call.classify ? detector.ClassifyState(m, confidence) : detector.DetectState(m, confidence);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_NEAR(confidence, c.confidence, 1e-12);
    EXPECT_EQ(detector.GetCurrentState(), c.current);
  }
}

TEST(SystemStateDetectorTest, StartsUnknownWithConfidenceZero) {
  ManualClock clock;
  SystemStateDetector detector(clock);
  EXPECT_EQ(detector.GetCurrentState(), UNKNOWN);
  EXPECT_EQ(detector.GetConfidence(), 0.0);
}

TEST(SystemStateDetectorTest, StoresTheLastConfidenceWithoutASwitch) {
  ManualClock clock;
  SystemStateDetector detector(clock);
  double confidence = 0.0;
  clock.Advance(seconds(3));
  ASSERT_EQ(detector.DetectState(M(clock, 0, 0, 0), confidence), IDLE);
  // No profile accepts this record: the state stays, the stored confidence is 0.
  EXPECT_EQ(detector.DetectState(M(clock, 2, 50, 60, 90), confidence), IDLE);
  EXPECT_EQ(confidence, 0.0);
  EXPECT_EQ(detector.GetConfidence(), 0.0);
  clock.Advance(seconds(60));
  EXPECT_EQ(detector.DetectState(M(clock, 2, 50, 60, 10), confidence), IDLE);
  // Save the idle state with its processor busy: no longer idle, and no
  // profile takes the record.
  EXPECT_EQ(detector.DetectState(M(clock, 50, 50, 60, 10), confidence), UNKNOWN);
}

TEST(SystemStateDetectorTest, HistoriesKeepTheLastSixtyValues) {
  ManualClock clock;
  SystemStateDetector detector(clock);
  double confidence = 0.0;
  for (int i = 1; i <= 61; ++i) detector.DetectState(M(clock, i, 0, 0, 100 + i), confidence);
  const auto cpu = detector.CpuHistory();
  const auto memory = detector.MemoryHistory();
  ASSERT_EQ(cpu.size(), 60u);
  ASSERT_EQ(memory.size(), 60u);
  EXPECT_EQ(cpu.front(), 2);
  EXPECT_EQ(cpu.back(), 61);
  EXPECT_EQ(memory.front(), 102);
  EXPECT_EQ(memory.back(), 161);
}

TEST(SystemStateDetectorTest, PartialRecordsClassifiedAloneKeepAWorkingState) {
  // A working machine: the state step's full records switch to WORKING. The
  // per-metric records hold one figure each and look idle; classified, they
  // leave the state and the histories alone, detected they would pull the
  // state away from WORKING.
  for (const bool classify : {true, false}) {
    SCOPED_TRACE(classify ? "classified" : "detected");
    ManualClock clock;
    SystemStateDetector detector(clock);
    double confidence = 0.0;
    clock.Advance(seconds(5));
    for (int i = 0; i < 5; ++i) {
      detector.DetectState(M(clock, 25, 5, 20, 60, 0, {"code.exe", "firefox.exe"}), confidence);
    }
    ASSERT_EQ(detector.GetCurrentState(), SystemState::WORKING);
    const auto history = detector.CpuHistory();
    for (int i = 0; i < 30; ++i) {
      clock.Advance(seconds(1));
      StateMetrics partial(clock);
      if (i % 3 == 0) partial.cpu_usage = 25;
      if (i % 3 == 1) partial.memory_usage = partial.memory_utilization = 60;
      if (classify) {
        // Idle only with the processor at rest.
        if (i % 3 == 0) {
          EXPECT_NE(detector.ClassifyState(partial, confidence), IDLE) << i;
        } else {
          EXPECT_EQ(detector.ClassifyState(partial, confidence), IDLE) << i;
        }
      } else {
        detector.DetectState(partial, confidence);
      }
    }
    if (classify) {
      EXPECT_EQ(detector.GetCurrentState(), SystemState::WORKING);
      EXPECT_EQ(detector.CpuHistory(), history);
    } else {
      EXPECT_NE(detector.GetCurrentState(), SystemState::WORKING);
    }
  }
}

TEST(SystemStateDetectorTest, ProcessMatchesIgnoreCaseAndCountEachProcessOnce) {
  struct Match {
    std::vector<std::string> processes;
    std::vector<std::string> keys;
    int hits;
  };
  const std::vector<Match> matches = {
      {{"MSBuild.exe"}, {"msbuild.exe"}, 1},
      {{"my-obs64.exe.bak"}, {"obs64.exe"}, 1},
      {{"obs64.exe"}, {"obs.exe"}, 0},
      {{"teams.exe"}, {"teams.exe", "eams.exe"}, 1},
      {{"chrome.exe", "CHROME.EXE", "bash"}, {"chrome.exe"}, 2},
      {{}, {"chrome.exe"}, 0},
      {{"chrome.exe"}, {}, 0},
      // Linux names carry no extension: each is the key's own program.
      {{"chrome", "gcc", "make"}, {"chrome.exe", "gcc.exe", "make.exe"}, 3},
      {{"Code"}, {"code.exe"}, 1},
      {{"clang", "gcc-12"}, {"cl.exe", "gcc.exe"}, 0},
  };
  for (const Match& m : matches) {
    EXPECT_EQ(SystemStateDetector::CountProcessMatches(m.processes, m.keys), m.hits) << m.processes.size();
  }
}

TEST(SystemStateDetectorTest, APeggedProcessorIsNeverIdleAndABuildsCompilersMakeItCompiling) {
  ManualClock clock;
  SystemStateDetector detector(clock);
  double confidence = 0.0;
  // Steady at 100 % with nothing else busy: every other idle test passes.
  for (int i = 0; i < 5; ++i) detector.DetectState(M(clock, 100, 0, 0, 40), confidence);
  EXPECT_NE(detector.ClassifyState(M(clock, 100, 0, 0, 40), confidence), SystemState::IDLE);
  EXPECT_EQ(detector.ClassifyState(M(clock, 0, 0, 0, 40), confidence), SystemState::IDLE);
  // The compilers of a Linux build name the workload.
  EXPECT_NE(detector.ClassifyState(M(clock, 95, 5, 0, 40), confidence), SystemState::COMPILING);
  EXPECT_EQ(detector.ClassifyState(M(clock, 95, 5, 0, 40, 0, {"cc1plus", "ninja"}), confidence),
            SystemState::COMPILING);
}

TEST(SystemStateDetectorTest, ExtraProcessesCountAsRunningOnes) {
  ManualClock clock;
  SystemStateDetector detector(clock);
  double confidence = 0.0;
  StateMetrics m = M(clock, 20, 50, 60);
  detector.DetectState(m, confidence);
  m.extra_processes = {"chrome.exe"};
  EXPECT_EQ(detector.ClassifyState(m, confidence), SystemState::WORKING);
}

TEST(SystemStateDetectorTest, ProfilesExistForEveryStateButUnknown) {
  for (int i = 0; i <= 7; ++i) {
    const StateProfile* p = SystemStateDetector::FindProfile(static_cast<SystemState>(i));
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p->state_name, SystemStateName(static_cast<SystemState>(i)));
  }
  EXPECT_EQ(SystemStateDetector::FindProfile(UNKNOWN), nullptr);
  EXPECT_EQ(SystemStateDetector::FindProfile(static_cast<SystemState>(42)), nullptr);
}

}  // namespace
}  // namespace Vantorix::CHE
