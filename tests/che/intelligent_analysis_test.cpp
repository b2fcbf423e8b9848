// The whole-machine analyses as rules: the confidence calculator on its
// 0-100 scale with absent figures left out, the bottleneck's choice,
// proposal and adjustments, the health report's scores and insights, and the
// cap of their texts.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/limit_hold.h"

namespace Vantorix::CHE {
namespace {

using Figures = std::array<std::optional<double>, 5>;

ComponentScores Scores(Figures figures) {
  ComponentScores s;
  s.figures = figures;
  return s;
}

TEST(ConfidenceCalculatorTest, FiveSuppliedFiguresGiveTheWeightedSumWithItsLevelAndAdvice) {
  struct Case {
    Figures figures;
    double score;
    int active;
    bool exceeds;
    const char* level;
    const char* advice;
  };
  const Case cases[] = {
      {{0.85, 0.5, 0.5, 0.0, 0.0}, 0.4125, 3, false, "Very Low", "System operating normally."},
      {{100, 100, 100, 0, 0}, 65.0, 3, false, "Medium", "Potential issue detected. Monitor closely."},
      {{100, 100, 100, 100, 0}, 80.0, 4, true, "High", "Significant anomaly detected. Investigation recommended."},
      {{95, 95, 95, 95, 95}, 95.0, 5, true, "Very High", "Critical issue detected. Immediate action recommended."},
      {{500, 0, 0, 0, 0}, 100.0, 1, true, "Very High", "Minor deviation detected. Continue monitoring."},
      {{-10, -20, -5, -1, -100}, 0.0, 0, false, "Very Low", "System operating normally."},
      {{100, 100, 0, 0, 0}, 45.0, 2, false, "Low", "Minor deviation detected. Continue monitoring."},
  };
  const ConfidenceCalculator calculator;
  for (const Case& c : cases) {
    const ConfidenceAssessment a = calculator.Assess(Scores(c.figures));
    EXPECT_NEAR(a.score, c.score, 1e-9) << c.level;
    EXPECT_EQ(a.active_components, c.active) << c.score;
    EXPECT_EQ(a.exceeds_threshold, c.exceeds) << c.score;
    EXPECT_EQ(a.risk_level, c.level) << c.score;
    EXPECT_EQ(a.recommendation, c.advice) << c.score;
  }
}

TEST(ConfidenceCalculatorTest, AbsentFiguresAreLeftOutAndTheRestWeighedAsAWhole) {
  struct Case {
    const char* what;
    Figures figures;
    double score;
    int active;
    const char* level;
  };
  const Case cases[] = {
      // The failure forecast's figures with an LSTM that predicted and pattern memory.
      {"lstm, its presence, patterns", {85.0, 50.0, 50.0, std::nullopt, std::nullopt}, 41.25 / 0.65, 3, "Medium"},
      // The bottleneck analysis' and the health report's.
      {"lstm and its presence", {85.0, 50.0, std::nullopt, std::nullopt, std::nullopt}, 31.25 / 0.45, 2, "Medium"},
      {"an LSTM before its first prediction",
       {0.0, 50.0, std::nullopt, std::nullopt, std::nullopt},
       10.0 / 0.45,
       1,
       "Very Low"},
      {"only the last figure", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 80.0}, 80.0, 1, "High"},
      {"nothing supplied", {}, 0.0, 0, "Very Low"},
      {"a figure that is not a number", {NAN, 50.0, std::nullopt, std::nullopt, std::nullopt}, 50.0, 1, "Medium"},
  };
  const ConfidenceCalculator calculator;
  for (const Case& c : cases) {
    const ConfidenceAssessment a = calculator.Assess(Scores(c.figures));
    EXPECT_NEAR(a.score, c.score, 1e-9) << c.what;
    EXPECT_EQ(a.active_components, c.active) << c.what;
    EXPECT_EQ(a.risk_level, c.level) << c.what;
  }
  // The forecast's confidence on this scale: about 0.635.
  EXPECT_NEAR(calculator.Assess(Scores({85.0, 50.0, 50.0, std::nullopt, std::nullopt})).score / 100.0, 0.635, 0.001);
}

TEST(ConfidenceCalculatorTest, TheStandingFiguresAreZerosAndTheThreshold) {
  const ConfidenceCalculator calculator;
  const CurrentConfidence c = calculator.GetCurrentConfidence();
  EXPECT_EQ(c.figures, (std::array<double, 5>{0, 0, 0, 0, 75}));
}

StateMetrics Metrics(double cpu, double memory, double gpu) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.memory_usage = memory;
  m.memory_utilization = memory;
  m.gpu_usage = gpu;
  return m;
}

TEST(BottleneckRulesTest, TheLimitingResourceMustBeatItsLimitAndEveryEarlierFigure) {
  struct Case {
    const char* what;
    StateMetrics metrics;
    BottleneckType type;
    const char* component;
    double severity;
  };
  StateMetrics network = Metrics(10, 20, 10);
  network.network_in_rate = 150;
  StateMetrics disk = Metrics(10, 20, 10);
  disk.disk_write_rate = 150;
  StateMetrics disk_and_cpu = Metrics(45, 20, 10);
  disk_and_cpu.disk_read_rate = 101;
  // The disk's busy share, where the feed has it, is its figure in place
  // of the flag of a fast transfer.
  StateMetrics busy_disk = Metrics(45, 20, 10);
  busy_disk.disk_write_rate = 1500;
  busy_disk.disk_busy_percent = 97;
  StateMetrics idle_fast_disk = Metrics(10, 20, 10);
  idle_fast_disk.disk_write_rate = 150;
  idle_fast_disk.disk_busy_percent = 12;
  // A disk busy three quarters of the time with a deep queue is saturated;
  // with a tenth of a request in flight on average its busy share stands.
  StateMetrics queued_disk = Metrics(10, 20, 10);
  queued_disk.disk_busy_percent = 75;
  queued_disk.disk_queue_average = 27;
  StateMetrics short_queue = queued_disk;
  short_queue.disk_queue_average = 0.1;
  StateMetrics queue_alone = Metrics(10, 20, 10);
  queue_alone.disk_queue_average = 1.2;
  StateMetrics busy_disk_busy_cpu = busy_disk;
  busy_disk_busy_cpu.cpu_usage = 99;
  // So is the share of its link the busiest adapter takes.
  StateMetrics full_link = Metrics(45, 20, 10);
  full_link.network_in_rate = 940;
  full_link.network_busy_percent = 94;
  const Case cases[] = {
      {"all below their limits", Metrics(40, 55, 45), BottleneckType::NONE, "None", 0},
      {"all zero", Metrics(0, 0, 0), BottleneckType::NONE, "None", 0},
      {"CPU exactly at its limit", Metrics(50, 0, 0), BottleneckType::NONE, "None", 0},
      {"CPU first, memory does not beat it", Metrics(80, 70, 0), BottleneckType::CPU, "CPU", 80},
      {"memory beats a lower CPU", Metrics(55, 65, 0), BottleneckType::MEMORY, "Memory", 65},
      {"GPU beats CPU and memory", Metrics(55, 58, 60), BottleneckType::GPU, "GPU", 60},
      {"network traffic alone", network, BottleneckType::NETWORK, "Network", 30},
      {"disk I/O alone", disk, BottleneckType::DISK, "Disk", 50},
      {"disk I/O beats a CPU below its limit", disk_and_cpu, BottleneckType::DISK, "Disk", 50},
      {"a disk busy 97 % of the time", busy_disk, BottleneckType::DISK, "Disk", 97},
      {"a fast transfer on a disk busy 12 % of the time", idle_fast_disk, BottleneckType::NONE, "None", 0},
      {"a deep queue on a disk busy 75 % of the time", queued_disk, BottleneckType::DISK, "Disk", 100},
      {"a short queue leaves the busy share", short_queue, BottleneckType::DISK, "Disk", 75},
      {"a queue of 1.2 without a busy share", queue_alone, BottleneckType::DISK, "Disk", 60},
      {"a busier processor wins over a busy disk", busy_disk_busy_cpu, BottleneckType::CPU, "CPU", 99},
      {"an adapter taking 94 % of its link", full_link, BottleneckType::NETWORK, "Network", 94},
  };
  for (const Case& c : cases) {
    const BottleneckAnalysis a = FindBottleneck(c.metrics);
    EXPECT_EQ(a.bottleneck_type, static_cast<std::int32_t>(c.type)) << c.what;
    EXPECT_EQ(a.component, c.component) << c.what;
    EXPECT_DOUBLE_EQ(a.severity, c.severity) << c.what;
  }
  // Each resource past its limit has its own analysis, winner or not.
  const BottleneckAnalysis disk_beside = BottleneckOf(busy_disk_busy_cpu, BottleneckType::DISK);
  EXPECT_EQ(disk_beside.component, "Disk");
  EXPECT_DOUBLE_EQ(disk_beside.severity, 97);
  EXPECT_EQ(BottleneckOf(busy_disk_busy_cpu, BottleneckType::MEMORY).bottleneck_type, 0);
  EXPECT_EQ(BottleneckOf(busy_disk_busy_cpu, BottleneckType::NONE).component, "None");
  const BottleneckAnalysis quiet = FindBottleneck(Metrics(0, 0, 0));
  EXPECT_DOUBLE_EQ(quiet.disk_impact, 10);
  EXPECT_DOUBLE_EQ(quiet.network_impact, 5);
}

TEST(BottleneckRulesTest, TheProposalCarriesTheAnalysisSeverityAndTheGivenConfidence) {
  ManualClock clock;
  const ProposedEvent e = MakeBottleneckProposal(FindBottleneck(Metrics(80, 70, 0)), 0.62, clock);
  EXPECT_EQ(e.kind, "bottleneck");
  EXPECT_EQ(MakeDecisionKey(e), "CPU:GLOBAL:cpu_usage");
  EXPECT_EQ(e.units, "%");
  EXPECT_DOUBLE_EQ(e.value, 80);
  EXPECT_DOUBLE_EQ(e.reference, 85);
  EXPECT_EQ(e.severity, 2);
  EXPECT_DOUBLE_EQ(e.confidence, 0.62);
  EXPECT_EQ(e.summary, "CPU bottleneck \xE2\x80\x94 80.0% severity");
  EXPECT_TRUE(e.evidence.empty());
  EXPECT_EQ(e.reason_codes, std::vector<std::string>{"cpu_high"});
  EXPECT_EQ(e.source, "CHE_BottleneckAnalyzer");
  EXPECT_EQ(e.timestamp, WallTicks(clock));
  EXPECT_EQ(e.ttl_s, 600);

  struct Case {
    StateMetrics metrics;
    const char* key;
    double reference;
    int severity;
  };
  StateMetrics network = Metrics(0, 0, 0);
  network.network_out_rate = 101;
  const Case cases[] = {
      {Metrics(0, 61, 0), "Memory:GLOBAL:memory_usage", 85, 1},
      {Metrics(0, 0, 69.9), "GPU:GLOBAL:gpu_usage", 90, 1},
      {Metrics(0, 0, 70), "GPU:GLOBAL:gpu_usage", 90, 2},
      {network, "Network:GLOBAL:nic_util", 80, 0},
  };
  for (const Case& c : cases) {
    const ProposedEvent p = MakeBottleneckProposal(FindBottleneck(c.metrics), 0.5, clock);
    EXPECT_EQ(MakeDecisionKey(p), c.key);
    EXPECT_DOUBLE_EQ(p.reference, c.reference) << c.key;
    EXPECT_EQ(p.severity, c.severity) << c.key;
  }
  EXPECT_DOUBLE_EQ(MakeBottleneckProposal(FindBottleneck(Metrics(80, 0, 0)), 1.7, clock).confidence, 1.0);
  EXPECT_DOUBLE_EQ(MakeBottleneckProposal(FindBottleneck(Metrics(80, 0, 0)), -0.2, clock).confidence, 0.0);
}

struct AdjustCase {
  const char* what;
  StateMetrics metrics;
  BottleneckInputs inputs;
  double severity;
  std::string recommendation;
};

BottleneckInputs State(SystemState state, const char* culprit = "") {
  BottleneckInputs in;
  in.state = state;
  in.culprit = culprit;
  return in;
}

TEST(BottleneckRulesTest, TheStateThresholdsLearningAndConfidenceSoftenTheSeverity) {
  const std::string cpu_advice = "Consider closing CPU-intensive applications or upgrading CPU";
  const std::string idle_advice = "Unexpected resource usage during idle state - investigate background processes";
  StateMetrics network = Metrics(0, 0, 0);
  network.network_in_rate = 200;
  StateMetrics disk = Metrics(0, 0, 0);
  disk.disk_read_rate = 200;

  BottleneckInputs cpu_threshold = State(SystemState::WORKING);
  cpu_threshold.cpu_warning = 90;
  BottleneckInputs memory_threshold = State(SystemState::WORKING);
  memory_threshold.memory_warning = 95;
  BottleneckInputs zero_thresholds = State(SystemState::WORKING);
  zero_thresholds.cpu_warning = 0;
  zero_thresholds.memory_warning = 0;
  BottleneckInputs ensemble = State(SystemState::WORKING);
  ensemble.ensemble_figure = 0.0;
  BottleneckInputs history = State(SystemState::WORKING);
  history.has_pattern_memory = true;
  history.total_samples = 1001;
  history.anomaly_count = 4;
  BottleneckInputs young = history;
  young.total_samples = 1000;
  BottleneckInputs anomalous = history;
  anomalous.anomaly_count = 5;
  BottleneckInputs unsure = State(SystemState::WORKING);
  unsure.assessment_score = 10.0 / 0.45;
  BottleneckInputs sure = State(SystemState::WORKING);
  sure.assessment_score = 31.25 / 0.45;
  // The complete engine once its LSTM predicted: nothing halves a CPU at 90 %.
  BottleneckInputs engine = State(SystemState::WORKING);
  engine.cpu_warning = 0;
  engine.memory_warning = 0;
  engine.has_pattern_memory = true;
  engine.total_samples = 5000;
  engine.assessment_score = 31.25 / 0.45;

  const AdjustCase cases[] = {
      {"working CPU", Metrics(80, 0, 0), State(SystemState::WORKING), 80, cpu_advice},
      {"idle CPU, capped", Metrics(80, 0, 0), State(SystemState::IDLE), 100, idle_advice},
      {"idle CPU", Metrics(60, 0, 0), State(SystemState::IDLE), 90, idle_advice},
      {"idle, nothing found", Metrics(10, 0, 0), State(SystemState::IDLE), 0, ""},
      {"gaming GPU at 95", Metrics(0, 0, 95), State(SystemState::GAMING), 95,
       "Reduce graphics quality settings or upgrade GPU"},
      {"gaming GPU at 60", Metrics(0, 0, 60), State(SystemState::GAMING), 30, "GPU usage normal for gaming workload"},
      {"gaming CPU at 84", Metrics(84, 0, 0), State(SystemState::GAMING), 84 * 0.6, "CPU usage expected during gaming"},
      {"gaming CPU at 85", Metrics(85, 0, 0), State(SystemState::GAMING), 85, cpu_advice},
      {"streaming network", network, State(SystemState::STREAMING), 15, "Network usage normal for streaming"},
      {"compiling CPU", Metrics(80, 0, 0), State(SystemState::COMPILING), 32, "CPU usage expected during compilation"},
      {"compiling disk", disk, State(SystemState::COMPILING), 25, "Disk I/O normal for compilation"},
      // The workload that explains a load is the culprit's own.
      {"the compiler took it", Metrics(80, 0, 0), State(SystemState::COMPILING, "cc1plus"), 32,
       "CPU usage expected during compilation"},
      {"a linker took it, compiling unrecognised", Metrics(80, 0, 0), State(SystemState::UNKNOWN, "ld"), 32,
       "CPU usage expected during compilation"},
      {"a program beside the compile took it", Metrics(80, 0, 0), State(SystemState::COMPILING, "stress-ng-cpu"), 80,
       cpu_advice},
      {"a game took it while compiling", Metrics(84, 0, 0), State(SystemState::COMPILING, "csgo"), 84 * 0.6,
       "CPU usage expected during gaming"},
      {"a culprit outside the detected workload's programs", Metrics(80, 0, 0),
       State(SystemState::WORKING, "stress-ng-cpu"), 80, cpu_advice},
      {"idle stays idle", Metrics(60, 0, 0), State(SystemState::IDLE, "cc1plus"), 90, idle_advice},
      {"CPU within its threshold", Metrics(80, 0, 0), cpu_threshold, 24, "CPU usage within adaptive thresholds"},
      {"memory within its threshold", Metrics(0, 90, 0), memory_threshold, 36,
       "Memory usage within adaptive thresholds"},
      {"the default 0/0 thresholds soften nothing", Metrics(80, 90, 0), zero_thresholds, 90,
       "Close unused applications or add more RAM"},
      {"an ensemble figure of 0", Metrics(80, 0, 0), ensemble, 40, cpu_advice + " (ML confidence: 0%)"},
      {"a quiet history", Metrics(60, 0, 0), history, 42, cpu_advice + " (Historical data shows this is normal)"},
      {"a history of 1000 samples", Metrics(60, 0, 0), young, 60, cpu_advice},
      {"a history with five anomalies", Metrics(60, 0, 0), anomalous, 60, cpu_advice},
      {"a history at 70", Metrics(70, 0, 0), history, 70, cpu_advice},
      {"low model confidence", Metrics(80, 0, 0), unsure, 40, cpu_advice + " (Low confidence - monitoring)"},
      {"model confidence", Metrics(80, 0, 0), sure, 80, cpu_advice},
      {"low confidence, nothing found", Metrics(10, 0, 0), unsure, 0, ""},
      {"the complete engine", Metrics(90, 0, 0), engine, 90, cpu_advice},
  };
  for (const AdjustCase& c : cases) {
    BottleneckAnalysis a = FindBottleneck(c.metrics);
    AdjustBottleneck(a, c.inputs);
    EXPECT_NEAR(a.severity, c.severity, 1e-9) << c.what;
    EXPECT_EQ(a.recommendation, c.recommendation) << c.what;
  }
}

TEST(BottleneckRulesTest, TheConfidenceIsTheEvidenceAndAFreshEngineIsNotMuted) {
  BottleneckInputs compiling = State(SystemState::COMPILING);
  BottleneckInputs within = State(SystemState::WORKING);
  within.cpu_warning = 101;  // a learnt threshold above the figure
  StateMetrics busy_disk = Metrics(0, 0, 0);
  busy_disk.disk_busy_percent = 80;
  struct Case {
    const char* what;
    StateMetrics metrics;
    BottleneckInputs inputs;
    std::chrono::seconds held;
    double learning;
    double confidence;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"pegged CPU, first sighting", Metrics(100, 0, 0), State(SystemState::WORKING), seconds(0), 0.0, 0.5},
      {"pegged CPU for a minute", Metrics(100, 0, 0), State(SystemState::WORKING), seconds(60), 0.0, 0.75},
      {"pegged CPU for two minutes", Metrics(100, 0, 0), State(SystemState::WORKING), seconds(120), 0.0, 1.0},
      {"pegged CPU for an hour", Metrics(100, 0, 0), State(SystemState::WORKING), seconds(3600), 0.0, 1.0},
      {"CPU halfway to its reference", Metrics(67.5, 0, 0), State(SystemState::WORKING), seconds(120), 0.0, 0.5},
      {"memory at 80 for two minutes", Metrics(0, 80, 0), State(SystemState::WORKING), seconds(120), 0.0, 0.8},
      {"a disk busy 80 % of the time, its reference", busy_disk, State(SystemState::WORKING), seconds(120), 0.0, 1.0},
      {"idle makes no more of the evidence", Metrics(100, 0, 0), State(SystemState::IDLE), seconds(60), 0.0, 0.75},
      {"a compile explains the CPU", Metrics(100, 0, 0), compiling, seconds(120), 0.0, 0.4},
      {"a fresh engine's thresholds mute nothing", Metrics(100, 0, 0), within, seconds(120), 0.0, 1.0},
      {"a learnt engine's thresholds lower it", Metrics(100, 0, 0), within, seconds(120), 1.0, 0.3},
      {"half learnt, half lowered", Metrics(100, 0, 0), within, seconds(120), 0.5, 0.65},
      {"nothing found", Metrics(10, 0, 0), State(SystemState::WORKING), seconds(120), 0.0, 0.0},
  };
  for (const Case& c : cases) {
    BottleneckAnalysis a = FindBottleneck(c.metrics);
    AdjustBottleneck(a, c.inputs);
    EXPECT_NEAR(BottleneckConfidence(a, c.held, c.learning), c.confidence, 1e-9) << c.what;
  }
  // The memory's rise past what the machine usually holds is evidence of
  // its own, the stronger of the two; the processor takes none from a band.
  struct BandCase {
    const char* what;
    StateMetrics metrics;
    UsualBand usual;
    std::chrono::seconds held;
    double confidence;
    bool rests_on_band;
  };
  const BandCase band_cases[] = {
      {"memory at 75 where the machine holds 9", Metrics(0, 75, 0), {9, 1, 30}, seconds(120), 1.0, true},
      {"the same, first sighting", Metrics(0, 75, 0), {9, 1, 30}, seconds(0), 0.5, true},
      {"memory at 75 within what the machine holds", Metrics(0, 75, 0), {70, 3, 30}, seconds(120), 0.6, false},
      {"half past a band whose top is 48", Metrics(0, 72, 0), {30, 6, 30}, seconds(120), 0.5, true},
      {"the limit speaks louder near the reference", Metrics(0, 84, 0), {60, 10, 30}, seconds(120), 0.96, false},
      {"the processor takes nothing from its band", Metrics(67.5, 0, 0), {9, 1, 30}, seconds(120), 0.5, false},
  };
  for (const BandCase& c : band_cases) {
    BottleneckAnalysis a = FindBottleneck(c.metrics);
    AdjustBottleneck(a, State(SystemState::WORKING));
    a.usual = c.usual;
    EXPECT_NEAR(BottleneckConfidence(a, c.held, 0.0), c.confidence, 1e-9) << c.what;
    EXPECT_EQ(RestsOnUsualBand(a), c.rests_on_band) << c.what;
    const ProposedEvent e = MakeBottleneckProposal(a, 0.9, ManualClock());
    EXPECT_DOUBLE_EQ(e.reference, c.rests_on_band ? c.usual.Top() : 85.0) << c.what;
    EXPECT_EQ(std::count(e.reason_codes.begin(), e.reason_codes.end(), "memory_above_usual"), c.rests_on_band ? 1 : 0)
        << c.what;
  }
  // The learning clock alone never decides: the same evidence gives the same
  // confidence in every phase without a learnt threshold below it.
  BottleneckAnalysis a = FindBottleneck(Metrics(100, 0, 0));
  AdjustBottleneck(a, State(SystemState::WORKING));
  EXPECT_DOUBLE_EQ(BottleneckConfidence(a, seconds(90), 0.002), BottleneckConfidence(a, seconds(90), 0.9));
}

TEST(BottleneckRulesTest, TheLimitHoldCountsOnlyTheTimeItsReadingsCover) {
  using std::chrono::seconds;
  ManualClock clock;
  LimitHold hold;
  const auto held = [&](BottleneckType type) { return hold.Held(type, clock.SteadyNow()); };
  // A reading every 5 s: the processor past its limit for a minute, the
  // memory from its 40th second.
  for (int t = 0; t <= 60; t += 5) {
    hold.Observe(Metrics(100, t >= 40 ? 95 : 30, 0), clock.SteadyNow());
    if (t < 60) clock.Advance(seconds(5));
  }
  EXPECT_EQ(held(BottleneckType::CPU), seconds(60));
  EXPECT_EQ(held(BottleneckType::MEMORY), seconds(20));
  EXPECT_EQ(held(BottleneckType::GPU), seconds(0));
  EXPECT_EQ(held(BottleneckType::NONE), seconds(0));
  // Time without a reading adds nothing, and a hold whose newest reading is
  // too old counts nothing.
  clock.Advance(LimitHold::kMaxReadingGap);
  EXPECT_EQ(held(BottleneckType::CPU), seconds(60));
  clock.Advance(seconds(1));
  EXPECT_EQ(held(BottleneckType::CPU), seconds(0));
  // After such a gap the next reading past the limit starts a new hold.
  hold.Observe(Metrics(100, 30, 0), clock.SteadyNow());
  clock.Advance(seconds(5));
  hold.Observe(Metrics(100, 30, 0), clock.SteadyNow());
  EXPECT_EQ(held(BottleneckType::CPU), seconds(5));
  // The first fresh reading within the limit ends it (at the limit is not
  // past it).
  hold.Observe(Metrics(50, 30, 0), clock.SteadyNow());
  EXPECT_EQ(held(BottleneckType::CPU), seconds(0));
}

TEST(BottleneckRulesTest, ASampleWithoutAReadingOfAResourceNeitherHoldsNorEndsIt) {
  using std::chrono::seconds;
  ManualClock clock;
  LimitHold hold;
  StateMetrics burst = Metrics(10, 5, 0);
  burst.disk_busy_percent = 100.0;
  StateMetrics calm = Metrics(10, 5, 0);  // no disk reading at all
  ResourceReadings without_disk = EveryResourceRead();
  without_disk.reset(static_cast<std::size_t>(BottleneckType::DISK));
  // One 5-second burst, then samples that carry no disk reading: one
  // reading is a hold of nothing, however long the next reading takes.
  hold.Observe(burst, clock.SteadyNow());
  for (int i = 0; i < 6; ++i) {
    clock.Advance(seconds(5));
    hold.Observe(calm, without_disk, clock.SteadyNow());
  }
  EXPECT_EQ(hold.Held(BottleneckType::DISK, clock.SteadyNow()), seconds(0));
  // A held disk keeps its hold through a sample that did not read it, and
  // the first reading within the limit ends the hold at once.
  hold.Observe(burst, clock.SteadyNow());
  clock.Advance(seconds(5));
  hold.Observe(burst, clock.SteadyNow());
  clock.Advance(seconds(5));
  hold.Observe(calm, without_disk, clock.SteadyNow());
  EXPECT_EQ(hold.Held(BottleneckType::DISK, clock.SteadyNow()), seconds(5));
  StateMetrics quiet = calm;
  quiet.disk_busy_percent = 3.0;
  hold.Observe(quiet, clock.SteadyNow());
  EXPECT_EQ(hold.Held(BottleneckType::DISK, clock.SteadyNow()), seconds(0));
  // Rows name the resource they read.
  EXPECT_EQ(ResourceOfRow("Disk"), BottleneckType::DISK);
  EXPECT_EQ(ResourceOfRow("Memory"), BottleneckType::MEMORY);
  EXPECT_EQ(ResourceOfRow("Process"), BottleneckType::NONE);
}

TEST(BottleneckRulesTest, TheUsualBandLearnsOnlyFiguresWithinTheLimit) {
  ManualClock clock;
  LimitHold hold;
  const auto observe = [&](double memory, int times) {
    for (int i = 0; i < times; ++i) hold.Observe(Metrics(30, memory, 0), clock.SteadyNow());
  };
  const int needed = LimitHold::kMinBandSamples + static_cast<int>(LimitHold::kBandDelay);
  for (int i = 0; i < needed - 1; ++i) observe(i % 2 ? 11 : 7, 1);
  EXPECT_FALSE(hold.Usual(BottleneckType::MEMORY)) << "too few samples to say what is usual";
  observe(9, 1);
  auto usual = hold.Usual(BottleneckType::MEMORY);
  ASSERT_TRUE(usual);
  EXPECT_NEAR(usual->mean, 9.0, 0.1);
  EXPECT_NEAR(usual->spread, 2.0, 0.1);
  EXPECT_DOUBLE_EQ(usual->Top(), usual->mean + 3 * usual->spread);
  // Neither the rise to the limit nor a fault that lasts teaches the band
  // that it is normal.
  observe(30, 2);
  observe(55, 3);
  observe(80, 100);
  observe(9, static_cast<int>(LimitHold::kBandDelay));
  usual = hold.Usual(BottleneckType::MEMORY);
  EXPECT_NEAR(usual->mean, 9.0, 0.1);
  EXPECT_NEAR(usual->spread, 2.0, 0.1);
  EXPECT_FALSE(hold.Usual(BottleneckType::NONE));
  // Half the memory where the machine holds a tenth is a finding within the
  // limit, held as a resource past its limit is; below the floor, or for a
  // resource that takes no evidence from its band, it is neither.
  EXPECT_EQ(BottleneckOf(Metrics(30, 55, 0), BottleneckType::MEMORY).component, "None");
  EXPECT_EQ(BottleneckOf(Metrics(30, 55, 0), BottleneckType::MEMORY, usual).component, "Memory");
  EXPECT_EQ(BottleneckOf(Metrics(30, 45, 0), BottleneckType::MEMORY, usual).component, "None");
  EXPECT_FALSE(PastUsualBand(BottleneckType::DISK, 70, usual));
  hold.Observe(Metrics(30, 55, 0), clock.SteadyNow());
  clock.Advance(std::chrono::seconds(15));
  hold.Observe(Metrics(30, 57, 0), clock.SteadyNow());
  EXPECT_EQ(hold.Held(BottleneckType::MEMORY, clock.SteadyNow()), std::chrono::seconds(15));
  observe(45, 1);
  EXPECT_EQ(hold.Held(BottleneckType::MEMORY, clock.SteadyNow()), std::chrono::seconds(0));
  // A flat band keeps a width of its own; over hours the newest figures
  // outweigh the oldest, so the band follows a machine whose use changes.
  observe(40, LimitHold::kSlowBandWindow * 3);
  usual = hold.Usual(BottleneckType::MEMORY);
  EXPECT_NEAR(usual->mean, 40.0, 0.1);
  EXPECT_NEAR(usual->Top(), 40.0 + UsualBand::kMinBandWidth, 0.1);
  EXPECT_EQ(usual->samples, LimitHold::kBandWindow);
}

// One memory reading every 5 s, as the collector gives them.
class MemoryReadings {
 public:
  // Each reading of a climb from `from` to `to` over `minutes` (none past
  // the end), or of a level held that long (from == to), with a little noise.
  // Calls `each` with whether the reading was a finding past the band.
  template <typename Each>
  void Run(double from, double to, double minutes, Each each) {
    const int readings = static_cast<int>(minutes * 12);
    for (int i = 1; i <= readings; ++i) {
      const double memory = from + (to - from) * i / readings + (i % 2 ? 0.3 : -0.3);
      hold_.Observe(Metrics(5, memory, 0), clock_.SteadyNow());
      clock_.Advance(std::chrono::seconds(5));
      each(memory, PastUsualBand(BottleneckType::MEMORY, memory, Usual()));
    }
  }
  void Run(double from, double to, double minutes) {
    Run(from, to, minutes, [](double, bool) {});
  }
  std::optional<UsualBand> Usual() const { return hold_.Usual(BottleneckType::MEMORY); }

 private:
  ManualClock clock_;
  LimitHold hold_;
};

TEST(BottleneckRulesTest, TheUsualBandIsWhatTheMachineHeldBeforeAClimb) {
  // A leak climbs in steps that each stay near the last; the band must not
  // follow it, however young it is, so the climb is a finding from the
  // first reading at half the memory, as the same figure reached at once.
  struct Case {
    const char* what;
    double calm_minutes;
    double climb_minutes;
  };
  const Case cases[] = {
      {"five calm minutes after the start, eight to climb", 5, 8},
      {"five calm minutes after the start, forty to climb", 5, 40},
      {"two calm hours, an hour to climb", 120, 60},
  };
  for (const Case& c : cases) {
    MemoryReadings readings;
    readings.Run(2, 2, c.calm_minutes);
    bool past_half = false;
    int missed = 0;
    readings.Run(2, 82, c.climb_minutes, [&](double memory, bool finding) {
      if (memory < 50) return;
      past_half = true;
      if (!finding) ++missed;
    });
    ASSERT_TRUE(past_half) << c.what;
    EXPECT_EQ(missed, 0) << c.what;
    const std::optional<UsualBand> usual = readings.Usual();
    ASSERT_TRUE(usual) << c.what;
    EXPECT_LT(usual->Top(), 15.0) << c.what;
    // At its top the finding rests on the band, and its proposal counts at
    // the decision window's limit.
    BottleneckAnalysis a = BottleneckOf(Metrics(5, 82, 0), BottleneckType::MEMORY, usual);
    a.usual = usual;
    EXPECT_TRUE(RestsOnUsualBand(a)) << c.what;
    const ProposedEvent e = MakeBottleneckProposal(a, 0.9, ManualClock());
    EXPECT_GE(e.value, CheDecisionManager::kAtLimitFactor * e.reference) << c.what;
  }
}

TEST(BottleneckRulesTest, WhatTheMachineHoldsForHoursBecomesUsualAndACompileDoesNot) {
  // Started beside a program that holds 57 %: that is the usual, never a
  // finding.
  MemoryReadings high;
  int findings = 0;
  high.Run(57, 57, 30, [&](double, bool finding) { findings += finding ? 1 : 0; });
  EXPECT_EQ(findings, 0);
  ASSERT_TRUE(high.Usual());
  EXPECT_NEAR(high.Usual()->mean, 57.0, 1.0);
  // A virtual machine taking 55 % of a machine whose programs held 5 %: a
  // finding at first, no longer one within hours, and the band then centres
  // on it.
  MemoryReadings vm;
  vm.Run(5, 5, 60);
  bool first = false;
  int last_finding = -1;
  int reading = 0;
  vm.Run(55, 55, 12 * 60, [&](double, bool finding) {
    if (reading == 0) first = finding;
    if (finding) last_finding = reading / 12;  // minutes
    ++reading;
  });
  EXPECT_TRUE(first);
  EXPECT_GT(last_finding, 30) << "learnt within minutes";
  EXPECT_LT(last_finding, 180) << "never learnt";
  EXPECT_NEAR(vm.Usual()->mean, 55.0, 1.0);
  // A compile that holds 20 to 40 % for ten minutes is no finding, and the
  // band does not take it for the machine's usual.
  MemoryReadings compile;
  compile.Run(5, 5, 60);
  findings = 0;
  for (int i = 0; i < 5; ++i) {
    compile.Run(20, 40, 1, [&](double, bool finding) { findings += finding ? 1 : 0; });
    compile.Run(40, 20, 1, [&](double, bool finding) { findings += finding ? 1 : 0; });
  }
  EXPECT_EQ(findings, 0);
  EXPECT_LT(compile.Usual()->Top(), 15.0);
}

TEST(BottleneckRulesTest, AMemoryFindingWhoseConfidenceSaysAlarmPassesTheDecisionWindow) {
  // Whatever the machine usually holds, a memory finding held two minutes
  // whose confidence reaches the alarm's counts at the window's limit: its
  // reference is the band's top wherever the limit's own would keep it out.
  int alarms = 0;
  for (const double mean : {2.0, 20.0, 35.0, 45.0, 55.0}) {
    for (const double spread : {1.0, 3.0}) {
      const UsualBand usual{mean, spread, 720};
      for (double memory = 61; memory < 100; memory += 1) {
        BottleneckAnalysis a = BottleneckOf(Metrics(5, memory, 0), BottleneckType::MEMORY, usual);
        AdjustBottleneck(a, State(SystemState::WORKING));
        a.usual = usual;
        const double confidence = BottleneckConfidence(a, std::chrono::seconds(120), 0.0);
        if (confidence < CheDecisionManager::kAlarmConfidence) continue;
        ++alarms;
        const ProposedEvent e = MakeBottleneckProposal(a, confidence, ManualClock());
        EXPECT_GE(e.value, CheDecisionManager::kAtLimitFactor * e.reference)
            << "memory " << memory << " where the machine holds " << mean << " +- " << spread;
      }
    }
  }
  EXPECT_GT(alarms, 0);
}

TEST(BottleneckRulesTest, AFoundBottleneckNamesItsDefaultCauseAndNothingElseDoes) {
  BottleneckAnalysis cpu = FindBottleneck(Metrics(80, 0, 0));
  AdjustBottleneck(cpu, State(SystemState::WORKING));
  EXPECT_EQ(cpu.contributing_factors, std::vector<std::string>{"High CPU utilization"});
  BottleneckAnalysis none = FindBottleneck(Metrics(40, 55, 45));
  AdjustBottleneck(none, State(SystemState::WORKING));
  EXPECT_TRUE(none.contributing_factors.empty());
  EXPECT_TRUE(none.recommendation.empty());
}

TEST(BottleneckRulesTest, LongTextsAreCutOnACharacterBoundaryAndSuffixesNeedRoom) {
  EXPECT_EQ(CapAnalysisText(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(CapAnalysisText(std::string(256, 'a')), std::string(252, 'a') + "...");
  std::string greek;
  for (int i = 0; i < 200; ++i) greek += "\xCE\xB1";  // 400 bytes of two-byte characters
  const std::string even = CapAnalysisText(greek);
  EXPECT_EQ(even, greek.substr(0, 252) + "...");
  const std::string odd = CapAnalysisText("a" + greek);
  EXPECT_EQ(odd, "a" + greek.substr(0, 250) + "...");  // 251 bytes: the next character would not fit whole
  EXPECT_LE(odd.size(), 255u);

  // A long cause is capped too.
  BottleneckAnalysis a = FindBottleneck(Metrics(80, 0, 0));
  a.contributing_factors = {std::string(300, 'x')};
  AdjustBottleneck(a, State(SystemState::WORKING));
  EXPECT_EQ(a.contributing_factors.front(), std::string(252, 'x') + "...");
}

TEST(HealthRulesTest, ComponentScoresBandsAndTheDegradingAndCriticalLists) {
  struct Case {
    const char* what;
    StateMetrics metrics;
    double cpu;
    double thermal;
    double overall;
    int status;
    std::vector<std::string> degrading;
    std::vector<std::string> critical;
  };
  StateMetrics hot = Metrics(100, 0, 0);
  hot.cpu_temperature = 90;
  StateMetrics hotter = Metrics(100, 0, 0);
  hotter.cpu_temperature = 95;
  StateMetrics hottest = Metrics(100, 0, 0);
  hottest.cpu_temperature = 120;
  StateMetrics warm = Metrics(0, 0, 0);
  warm.gpu_temperature = 65;
  const Case cases[] = {
      {"all zero", Metrics(0, 0, 0), 100, 95, 98.5, 0, {}, {}},
      {"CPU 100 at 90 C", hot, 30, 30, 0.25 * 30 + 20 + 20 + 15 + 9 + 3, 1, {"CPU", "Thermal"}, {}},
      {"CPU 100 at 95 C", hotter, 20, 30, 0.25 * 20 + 20 + 20 + 15 + 9 + 3, 1, {"CPU", "Thermal"}, {"CPU"}},
      {"CPU 100 at 120 C: not clamped",
       hottest,
       -30,
       30,
       0.25 * -30 + 20 + 20 + 15 + 9 + 3,
       2,
       {"CPU", "Thermal"},
       {"CPU"}},
      {"a warm GPU", warm, 100, 80, 25 + 20 + 20 + 15 + 9 + 8, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const SystemHealthReport r = ScoreComponentHealth(c.metrics);
    EXPECT_DOUBLE_EQ(r.cpu_health, c.cpu) << c.what;
    EXPECT_DOUBLE_EQ(r.thermal_health, c.thermal) << c.what;
    EXPECT_NEAR(r.overall_health, c.overall, 1e-9) << c.what;
    EXPECT_EQ(r.system_status, c.status) << c.what;
    EXPECT_NEAR(r.degradation_rate, (100 - c.overall) / 100, 1e-12) << c.what;
    EXPECT_EQ(r.degrading_components, c.degrading) << c.what;
    EXPECT_EQ(r.critical_components, c.critical) << c.what;
  }
  const SystemHealthReport zero = ScoreComponentHealth(Metrics(0, 0, 0));
  EXPECT_DOUBLE_EQ(zero.memory_health, 100);
  EXPECT_DOUBLE_EQ(zero.gpu_health, 100);
  EXPECT_DOUBLE_EQ(zero.storage_health, 100);
  EXPECT_DOUBLE_EQ(zero.network_health, 90);
  EXPECT_TRUE(zero.insights.empty());
  const SystemHealthReport hot_report = ScoreComponentHealth(hotter);
  EXPECT_EQ(hot_report.insights, (std::vector<std::string>{"CRITICAL: Immediate attention needed for CPU",
                                                           "WARNING: Monitor degradation in CPU",
                                                           "WARNING: Monitor degradation in Thermal"}));
}

TEST(HealthRulesTest, InsightsOfLearningStateForecastsBottleneckAndAssessment) {
  SystemHealthReport r = ScoreComponentHealth(Metrics(0, 0, 0));
  HealthInputs in;
  in.learning_progress = 0.5;
  in.learning_confidence = 0.5;
  in.pattern_count = 7;
  in.state = SystemState::GAMING;
  in.forecasts = {{"CPU", 0.65, 0.635, "Check cooling"},
                  {"Memory", 0.5, 0.4, "Close applications"},
                  {"GPU", 0.3, 0.9, "never shown"}};
  BottleneckAnalysis b = FindBottleneck(Metrics(80, 0, 0));
  AdjustBottleneck(b, State(SystemState::WORKING));
  in.bottleneck = b;
  in.assessment_score = 31.25 / 0.45;
  AddHealthInsights(r, in);
  EXPECT_EQ(r.insights, (std::vector<std::string>{
                            "Learning Progress: 50%",
                            "Patterns Learned: 7",
                            "False Positive Rate: 50%",
                            "Current State: GAMING",
                            "CPU: Check cooling (Risk: 65%, Confidence: 63%)",
                            "Memory: Close applications (Risk: 50%, Confidence: 40%)",
                            "Bottleneck: CPU (80% severity)",
                            "Consider closing CPU-intensive applications or upgrading CPU",
                            "Assessment confidence: 69%",
                        }));
  EXPECT_EQ(r.critical_components, std::vector<std::string>{"CPU"});
  EXPECT_EQ(r.degrading_components, std::vector<std::string>{"Memory"});
  EXPECT_DOUBLE_EQ(r.overall_health, 98.5);  // no ensemble figure: unchanged

  struct Case {
    double progress;
    const char* first;
  };
  for (const Case& c : {Case{0.1, "AI system still learning - assessment improving over time"},
                        Case{0.8, "AI models well-trained - high confidence in assessment"},
                        Case{0.25, "Learning Progress: 25%"}, Case{0.75, "Learning Progress: 75%"}}) {
    SystemHealthReport q = ScoreComponentHealth(Metrics(0, 0, 0));
    HealthInputs learning;
    learning.learning_progress = c.progress;
    AddHealthInsights(q, learning);
    ASSERT_FALSE(q.insights.empty());
    EXPECT_EQ(q.insights.front(), c.first) << c.progress;
  }
}

TEST(HealthRulesTest, AnEnsembleFigureMovesTheOverallHealthTowardItsComplement) {
  for (const auto& [progress, weight] : {std::pair{0.5, 0.2}, std::pair{0.51, 0.4}}) {
    SystemHealthReport r = ScoreComponentHealth(Metrics(100, 0, 0));  // overall 91
    HealthInputs in;
    in.learning_progress = progress;
    in.ensemble_figure = 0.0;
    AddHealthInsights(r, in);
    EXPECT_NEAR(r.overall_health, (1 - weight) * 91.0 + weight * 100.0, 1e-9) << progress;
    EXPECT_EQ(r.system_status, 0) << progress;
    EXPECT_NE(std::find(r.insights.begin(), r.insights.end(), "Ensemble confidence: 0%"), r.insights.end());
  }
}

}  // namespace
}  // namespace Vantorix::CHE
