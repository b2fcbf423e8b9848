// The engine's alert identity and context: anomaly ids, the alert record and
// its cooldown, the persistence tracker, process names and the culprit, and
// the culprit in the decision manager's alarm rows.

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/che/process_load_baselines.h"
#include "Core/che/system_state_detector.h"
#include "support/che_db_test.h"

namespace Vantorix::CHE {
namespace {

using std::chrono::seconds;

// Gives a complete report in which only the description, the time and the signals vary. The
// component type and id stay fixed, so two reports with the same first signal describe one
// condition in the cooldown tests. The confidence of 0.85 lies above the critical bound of 0.8 and
// gives level 3.
CHEEngine::AnomalyReport Report(const std::string& description, std::int64_t timestamp,
                                const std::vector<std::string>& signals = {"cpu_usage", "lstm"}) {
  CHEEngine::AnomalyReport report;
  report.anomaly_id = "CHE_0123456789abcdef";
  report.component_type = "CPU";
  report.component_id = "GLOBAL";
  report.score = 0.9;
  report.confidence = 0.85;
  report.description = description;
  report.recommendation = "Close something";
  report.signals = signals;
  report.recommendations = {"Close something", "Check cooling"};
  report.timestamp = timestamp;
  return report;
}

// The time is in ticks of 100 ns, the unit of WallTicks, not in the seconds that reports use. The
// disk rate and the graphics load stay at their defaults, so a test that ranks by them must set
// them on the returned sample.
CHEEngine::ProcessSample Sample(const std::string& name, double cpu, std::int64_t time, double memory = 0) {
  CHEEngine::ProcessSample sample;
  sample.process_name = name;
  sample.cpu_percent = cpu;
  sample.memory = memory;
  sample.time = time;
  return sample;
}

TEST(CheEngineAlertsTest, AnomalyIdsAreRandomAndShaped) {
  const std::string a = CHEEngine::GenerateAnomalyId();
  const std::string b = CHEEngine::GenerateAnomalyId();
  for (const std::string& id : {a, b}) {
    // Four characters of prefix and sixteen hexadecimal digits.
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.rfind("CHE_", 0), 0u);
    // The search starts at index 4, past the prefix, whose capitals and underscore are not in the
    // allowed set.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
}

TEST(CheEngineAlertsTest, AlertRecordFromAReport) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  const CHEEngine::EngineAlert alert = engine->BuildEngineAlert(Report("CPU usage 91.2%", 1234));
  EXPECT_EQ(alert.id, "CHE_0123456789abcdef");
  EXPECT_EQ(alert.title, "CHE: CPU usage 91.2%");
  EXPECT_EQ(alert.description, "CPU usage 91.2%");
  EXPECT_EQ(alert.recommendation, "Close something");
  EXPECT_EQ(alert.recommendations, (std::vector<std::string>{"Close something", "Check cooling"}));
  EXPECT_EQ(alert.signals, (std::vector<std::string>{"cpu_usage", "lstm"}));
  // The report's single component id becomes a list of one element.
  EXPECT_EQ(alert.affected_components, std::vector<std::string>{"GLOBAL"});
  EXPECT_EQ(alert.component_type, "CPU");
  EXPECT_EQ(alert.timestamp, 1234);
  EXPECT_FALSE(alert.acknowledged);
  EXPECT_EQ(alert.state, "UNKNOWN");  // the detector has not settled on a state yet
  // The state is read when an alert is built, so the same engine gives another state for the next
  // alert without being created anew.
  engine->StateDetector()->SetStateForTesting(SystemState::GAMING);
  EXPECT_EQ(engine->BuildEngineAlert(Report("x", 0)).state, "GAMING");

  // The bounds are strict: 0.95 stays at level 3, 0.8 at level 2 and 0.6 at level 1. Each bound is
  // paired with a value just above it, so a change from > to >= shows up here.
  const std::pair<double, std::int32_t> levels[] = {{0.96, 4}, {0.95, 3}, {0.81, 3}, {0.8, 2},
                                                    {0.61, 2}, {0.6, 1},  {0.0, 1}};
  for (const auto& [confidence, level] : levels) {
    CHEEngine::AnomalyReport report = Report("x", 0);
    report.confidence = confidence;
    const CHEEngine::EngineAlert a = engine->BuildEngineAlert(report);
    EXPECT_EQ(a.level, level) << confidence;
    // Critical goes with levels 3 and 4: 0.81 is critical at level 3, while exactly 0.8 is not and
    // has level 2.
    EXPECT_EQ(a.critical, confidence > 0.8) << confidence;
  }
}

// IsInAlertCooldown both asks and records. A false answer lets the alert pass and starts its
// window, so the order of the calls in this test matters and repeating one changes what follows.
TEST(CheEngineAlertsTest, CooldownHoldsOneConditionWhateverItsMeasuredValue) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  const std::int64_t t0 = clock.UnixSeconds();
  // Titles carry the value; the condition is the same.
  EXPECT_FALSE(engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("CPU usage 91.2%", t0))));
  clock.Advance(seconds(200));
  // 200 s after the first alert is inside the window of 300 s, and the new figure in the title
  // does not make it another condition.
  EXPECT_TRUE(engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("CPU usage 93.7%", clock.UnixSeconds()))));
  // A held-back alert does not restart the window.
  clock.Advance(seconds(101));
  // This is 301 s after the alert that passed but only 101 s after the one held back. It passes
  // because the window is counted from the former.
  EXPECT_FALSE(engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("CPU usage 95.0%", clock.UnixSeconds()))));

  // Another component, another first signal, or no signal: other conditions.
  CHEEngine::AnomalyReport gpu = Report("GPU load 99%", clock.UnixSeconds());
  gpu.component_type = "GPU";
  // The first signal is still cpu_usage, so only the component type sets this apart from the alert
  // that passed just before.
  EXPECT_FALSE(engine->IsInAlertCooldown(engine->BuildEngineAlert(gpu)));
  EXPECT_FALSE(engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("x", clock.UnixSeconds(), {"memory"}))));
  EXPECT_FALSE(engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("y", clock.UnixSeconds(), {}))));
  // Nothing with the signal anomaly_score was sent before, yet this one is held: the alert without
  // signals was recorded under that name. The second signal plays no part. The check depends on
  // the call just above it.
  EXPECT_TRUE(engine->IsInAlertCooldown(
      engine->BuildEngineAlert(Report("z", clock.UnixSeconds(), {"anomaly_score", "other"}))));
}

TEST(CheEngineAlertsTest, CooldownWindowsAndPruning) {
  // The title chooses the length of the window: 300 s in general, 1800 s when it speaks of
  // temperature or thermal limits. Each case tests the last second held and the first second that
  // passes.
  struct Case {
    const char* title;
    std::int64_t held_at_s;
    std::int64_t passes_at_s;
  };
  const Case cases[] = {{"CPU busy", 299, 300}, {"CPU Temperature 91C", 1799, 1800}, {"Thermal limit", 1799, 1800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ManualClock clock;
    // All cases share the component and the first signal, so with one common engine the first case
    // would hold back the next.
    const auto engine = CHEEngine::CreateForTesting(clock);
    const std::int64_t t0 = clock.UnixSeconds();
    EXPECT_FALSE(engine->IsInAlertCooldown(engine->BuildEngineAlert(Report(c.title, t0))));
    // The clock stands still here; the age comes from the timestamps in the alerts. As a held
    // alert does not move the start, the next line is still measured from t0.
    EXPECT_TRUE(engine->IsInAlertCooldown(engine->BuildEngineAlert(Report(c.title, t0 + c.held_at_s))));
    EXPECT_FALSE(engine->IsInAlertCooldown(engine->BuildEngineAlert(Report(c.title, t0 + c.passes_at_s))));
  }

  // Entries older than their window go when a new condition comes.
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  const std::int64_t t0 = clock.UnixSeconds();
  // The answers are ignored because these calls only fill the table. Different first signals make
  // separate entries although the component is the same.
  engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("a", t0, {"s1"})));
  engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("Temperature", t0, {"s2"})));
  EXPECT_EQ(engine->AlertCooldownCount(), 2u);
  engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("b", t0 + 300, {"s3"})));
  EXPECT_EQ(engine->AlertCooldownCount(), 2u);  // s1 went, the thermal s2 stays
  // Now s2 is 1800 s old and s3 is 1500 s old. Each has reached the end of its own window, 1800 s
  // and 300 s, so only the new s4 remains.
  engine->IsInAlertCooldown(engine->BuildEngineAlert(Report("c", t0 + 1800, {"s4"})));
  EXPECT_EQ(engine->AlertCooldownCount(), 1u);
}

TEST(CheEngineAlertsTest, PersistenceRunsAndTheirGap) {
  // The tracker returns how long the present run has lasted, in seconds. A gap of up to 30 s
  // continues the run and a gap of 31 s starts a new one at 0: from 10 to 40 the run goes on, from
  // 10 to 41 it begins again.
  struct Case {
    std::vector<std::int64_t> at_s;
    std::vector<std::int32_t> seconds_lasted;
  };
  const Case cases[] = {{{0, 10, 40}, {0, 10, 40}}, {{0, 10, 41}, {0, 10, 0}}, {{0, 30, 45, 75}, {0, 30, 45, 75}}};
  for (const Case& c : cases) {
    ManualClock clock;
    const auto engine = CHEEngine::CreateForTesting(clock);
    std::int64_t now = 0;
    for (std::size_t i = 0; i < c.at_s.size(); ++i) {
      // The times in a case are offsets from its start, while the clock moves by steps, so it
      // advances by the difference: 0, 10 and 40 become steps of 0, 10 and 30.
      clock.Advance(seconds(c.at_s[i] - now));
      now = c.at_s[i];
      EXPECT_EQ(engine->TrackAnomalyPersistence("CPU_HIGH", "GLOBAL", 0.7), c.seconds_lasted[i]) << "at " << now;
    }
  }
  // Runs idle for 31 s or more go when a new key comes.
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  engine->TrackAnomalyPersistence("CPU_HIGH", "GLOBAL", 0.7);
  engine->TrackAnomalyPersistence("MEMORY_HIGH", "GLOBAL", 0.7);
  clock.Advance(seconds(30));
  // The first two runs have been idle for exactly 30 s, which is still within the gap, so this new
  // key removes nothing.
  engine->TrackAnomalyPersistence("DISK_HIGH", "sda", 0.7);
  EXPECT_EQ(engine->AnomalyTrackCount(), 3u);
  clock.Advance(seconds(1));
  engine->TrackAnomalyPersistence("GPU_HIGH", "GPU0", 0.7);
  // At 31 s the CPU and memory runs go. The disk run, idle for 1 s, and the new graphics run
  // remain.
  EXPECT_EQ(engine->AnomalyTrackCount(), 2u);
}

TEST(CheEngineAlertsTest, ProcessNames) {
  // The name is put in lower case and loses one trailing .exe, whatever its case. Only the last of
  // two suffixes goes, and a name that is nothing but the suffix is kept, so it does not become
  // empty.
  const std::pair<const char*, const char*> cases[] = {{"Game.EXE", "game"}, {".exe", ".exe"},       {"a.exe", "a"},
                                                       {"Chrome", "chrome"}, {"x.Exe.exe", "x.exe"}, {"", ""}};
  for (const auto& [name, normal] : cases) EXPECT_EQ(CHEEngine::NormalizeProcessName(name), normal) << name;
}

TEST(CheEngineAlertsTest, CulpritOfTheLastTwelveSeconds) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  EXPECT_EQ(engine->GetTopProcessName(), "");
  const std::int64_t now = WallTicks(clock);
  // One second in ticks of 100 ns, to match the sample times.
  constexpr std::int64_t kSecond = 10'000'000;
  engine->RecordProcessSample(Sample("old_hog", 99, now - 12 * kSecond));  // not after the cut-off
  engine->RecordProcessSample(Sample("System Idle Process", 99, now));
  engine->RecordProcessSample(Sample("Idle", 99, now));
  engine->RecordProcessSample(Sample("quiet", 0, now));
  // Every sample so far is ruled out for its own reason: one is exactly 12 s old, two bear the
  // names of idle time, and one has no load.
  EXPECT_EQ(engine->GetTopProcessName(), "");

  // Averages per normalised name, the last spelling shown; memory counts a hundredth.
  engine->RecordProcessSample(Sample("game.exe", 40, now - 5 * kSecond));
  engine->RecordProcessSample(Sample("Game", 20, now - kSecond));
  engine->RecordProcessSample(Sample("editor", 25, now, 400));
  EXPECT_EQ(engine->FindCulpritProcess(), "Game");  // (40 + 20) / 2 = 30 against 400 / 100 + 25 = 29
  engine->RecordProcessSample(Sample("editor", 40, now, 400));
  EXPECT_EQ(engine->FindCulpritProcess(), "editor");  // (29 + 44) / 2

  // Only the newest 100 samples are kept.
  for (int i = 0; i < 100; ++i) engine->RecordProcessSample(Sample("small", 1, now));
  EXPECT_EQ(engine->GetTopProcessName(), "small");
}

TEST(CheEngineAlertsTest, TheWindowEndsAtTheNewestFeedNotAtTheClock) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  const auto disk = CHEEngine::CulpritResource::kDisk;
  CHEEngine::ProcessSample writer = Sample("stress-ng-hdd", 3, WallTicks(clock));
  // Ranking for the disk goes by this rate. The processor load of 3 would be too small to tell the
  // two rankings apart.
  writer.disk_rate = 300;
  engine->RecordProcessSample(writer);
  // The worker judges the feed's batch 15 s later: the feed still names it.
  clock.Advance(seconds(15));
  // Counted back from the clock, a window of 12 s would already have lost this sample. It ends at
  // the newest sample instead, so a worker that runs late still finds the batch it is judging.
  EXPECT_EQ(engine->FindCulpritProcess(disk), "stress-ng-hdd");
  // A feed more than a minute old names nothing.
  clock.Advance(seconds(50));
  // The feed is now 15 + 50 = 65 s old, past the limit of a minute.
  EXPECT_EQ(engine->FindCulpritProcess(disk), "");
}

TEST(CheEngineAlertsTest, TheCulpritIsTheNameThatRaisedItsLoadAboveWhatItUsuallyTakes) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  const auto cpu = CHEEngine::CulpritResource::kCpu;
  // A compiler of three processes at 30 % in all, every feed for ten minutes.
  const auto feed = [&](double newcomer_load) {
    const std::int64_t now = WallTicks(clock);
    for (int i = 0; i < 3; ++i) engine->RecordProcessSample(Sample("cc1plus", 10, now, 100));
    // With a load of 0 no rows are added at all, so the newcomer is absent from the feed instead
    // of present with nothing.
    for (int i = 0; newcomer_load > 0 && i < 3; ++i) {
      engine->RecordProcessSample(Sample("stress-ng-cpu", newcomer_load / 3, now));
    }
    engine->EndProcessFeed();
    clock.Advance(seconds(6));
  };
  for (int i = 0; i < 100; ++i) feed(0);
  EXPECT_EQ(engine->FindCulpritProcess(cpu), "cc1plus");  // nothing changed: the highest load
  // A new program takes 9 % beside it: the change is its, not the compiler's.
  for (int i = 0; i < 5; ++i) feed(9);
  // The compiler still takes 30 %, but that is its usual load, so its rise is about 0. The
  // newcomer rose from nothing to 9 %, which wins despite the smaller figure.
  EXPECT_EQ(engine->FindCulpritProcess(cpu), "stress-ng-cpu");
  EXPECT_EQ(engine->FindCulpritProcess(CHEEngine::CulpritResource::kMemory), "cc1plus");  // 100 MB each
  // Once it takes nothing it is no culprit, though it took more than usual lately.
  feed(0);
  // Rows with zero load are put in after a feed without the name. The compiler's rows of 6 s ago
  // are still inside the window and can be named.
  for (int i = 0; i < 3; ++i) engine->RecordProcessSample(Sample("stress-ng-cpu", 0, WallTicks(clock)));
  EXPECT_EQ(engine->FindCulpritProcess(cpu), "cc1plus");
  // A name taking less than a twentieth of the processor does not drive it:
  // with the busy processes out of sight, the processor has no culprit.
  clock.Advance(seconds(20));
  engine->RecordProcessSample(Sample("vantorix-service", 1, WallTicks(clock)));
  EXPECT_EQ(engine->FindCulpritProcess(cpu), "");
  // The same sample of 1 % is named here because the ranking over any resource has no floor, while
  // the processor's floor is 5 %.
  EXPECT_EQ(engine->FindCulpritProcess(CHEEngine::CulpritResource::kAny), "vantorix-service");
}

TEST(CheEngineAlertsTest, ACulpritMustCarryAQuarterOfTheResourceInUse) {
  using R = CHEEngine::CulpritResource;
  StateMetrics sample;
  sample.cpu_usage = 95;
  sample.memory_usage = 80;
  sample.memory_available_mb = 4000;  // of 20,000 MB
  sample.disk_read_rate = 100;
  sample.disk_write_rate = 300;
  // The row that uses this band expects the memory above its usual 5 % to count, not all the
  // memory in use.
  const UsualBand usual{5.0, 1.0, 100};
  struct Case {
    const char* what;
    R resource;
    std::optional<UsualBand> usual;
    double floor;
  };
  // The machine's memory follows from the free part: 4000 MB are the 20 % not in use, so there are
  // 20,000 MB. Above the usual 5 % lie 75 %, or 15,000 MB, and a quarter is 3750. Without a band
  // it is a quarter of 16,000, or 4000. For the disks, reads and writes are added: (100 + 300) / 4
  // = 100.
  const Case cases[] = {
      {"a quarter of the processor's busy share", R::kCpu, std::nullopt, 23.75},
      {"a quarter of the memory in use above the usual 5 %", R::kMemory, usual, 0.25 * 20000 * 0.75},
      {"a quarter of all the memory in use before the band is known", R::kMemory, std::nullopt, 0.25 * 16000},
      {"a quarter of the disks' transfer rate", R::kDisk, std::nullopt, 100},
      {"the network, the graphics and any resource take no floor", R::kNetwork, std::nullopt, 0},
      {"", R::kGpu, std::nullopt, 0},
      {"", R::kAny, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(CHEEngine::CulpritFloor(c.resource, sample, c.usual), c.floor, 1e-6) << c.what;
  }
  // A calm processor keeps the floor of a twentieth of the machine; a feed
  // without the free memory, or a full one, names no floor from it.
  StateMetrics calm;
  calm.cpu_usage = 8;
  // A quarter of 8 would be 2, so the lower limit of 5 takes over.
  EXPECT_DOUBLE_EQ(CHEEngine::CulpritFloor(R::kCpu, calm, std::nullopt), 5.0);
  EXPECT_DOUBLE_EQ(CHEEngine::CulpritFloor(R::kMemory, calm, std::nullopt), 0.0);
  calm.memory_usage = 100;
  calm.memory_available_mb = 0;
  // With 100 % in use and nothing free, the size of the memory cannot be worked out from the free
  // share, as that would divide by zero. The floor must then be 0.
  EXPECT_DOUBLE_EQ(CHEEngine::CulpritFloor(R::kMemory, calm, std::nullopt), 0.0);
}

TEST(CheProcessLoadsTest, ANameAbsentFromAFeedTookNothingInIt) {
  ManualClock clock;
  ProcessLoadBaselines loads;
  loads.Add("game", ProcessLoad{40, 1000, 0, 0, 90});
  EXPECT_FALSE(loads.Find("game"));  // not learnt before its feed is complete
  // Closing the feed takes the time from the caller, and the spacing of these times decides how
  // much older feeds still weigh.
  loads.EndFeed(clock.SteadyNow());
  auto game = loads.Find("game");
  ASSERT_TRUE(game);
  // After a single feed both the recent and the usual figures equal that feed.
  EXPECT_DOUBLE_EQ(game->recent.cpu, 40);
  EXPECT_DOUBLE_EQ(game->usual.memory, 1000);
  // Two rows of one name are added up; a name missing from a feed counts 0.
  clock.Advance(ProcessLoadBaselines::kRecentSpan);
  loads.Add("game", ProcessLoad{20, 0, 0, 0, 0});
  // The second row brings a negative memory and a disk rate that is no number. Both count as
  // nothing, while its processor load is still added: 20 + 20 = 40.
  loads.Add("game", ProcessLoad{20, -5, std::numeric_limits<double>::quiet_NaN(), 0, 0});
  loads.Add("editor", ProcessLoad{10, 0, 0, 0, 0});
  loads.EndFeed(clock.SteadyNow());
  game = loads.Find("game");
  ASSERT_TRUE(game);
  EXPECT_NEAR(game->recent.cpu, 40, 1e-9);  // 40 then 40
  // The weighted mean of 1000 and 0 is 1000 x 0.368 / 1.368, about 268.9.
  EXPECT_NEAR(game->recent.memory, 1000 / std::exp(1.0) / (1 / std::exp(1.0) + 1), 1e-9);
  EXPECT_DOUBLE_EQ(game->recent.disk, 0);  // a figure that is no number adds nothing
  const auto editor = loads.Find("editor");
  ASSERT_TRUE(editor);
  // The feed before the name was first seen counts as 0, so the mean is 10 / 1.368, about 7.3, and
  // not 10.
  EXPECT_NEAR(editor->recent.cpu, 10 / (1 / std::exp(1.0) + 1), 1e-9);  // 0 in the first feed
  EXPECT_LT(editor->usual.cpu, editor->recent.cpu);                     // the usual figure moves slower
}

class CheEngineCulpritRowTest : public testing::CheDbTest {};

TEST_F(CheEngineCulpritRowTest, TheAlarmRowNamesTheCulprit) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  CheDecisionManager& manager = engine->DecisionManagerForTesting();
  // The manager needs the test database before the first proposal, since the checks read the alarm
  // from its rows.
  manager.SetDbHandler(db());
  CHEEngine::ProcessSample steam = Sample("steam.exe", 80, WallTicks(clock));
  steam.gpu_percent = 90;  // a graphics alarm ranks by the graphics load
  engine->RecordProcessSample(steam);
  ProposedEvent e(clock);
  e.kind = "che_anomaly";
  e.component_type = "GPU";
  e.component_id = "GPU0";
  e.metric_name = "utilization_percent";
  e.units = "%";
  e.value = 99;
  e.reference = 90;
  e.confidence = 0.9;
  e.severity = 2;
  e.reason_codes = {"gpu_high"};
  e.source = "CHE";
  const Decision d = manager.SubmitProposal(e);
  ASSERT_TRUE(d.tier_changed);
  // The cause is shown as steam.exe, the spelling of the sample, and not in the normalised form
  // used for comparing names.
  EXPECT_EQ(Scalar("SELECT technical_details FROM alerts"),
            "metric=utilization_percent, value=99, reference=90, units=%, severity=2, cause_process=steam.exe, "
            "reasons=gpu_high");
  const std::string action = Scalar("SELECT recommended_action FROM alerts");
  EXPECT_EQ(action.rfind("EN: Possible solution: Enable VSync/FPS cap;", 0), 0u) << action;
  // The service's own program is never the named cause.
  CHEEngine::ProcessSample own_program = Sample("vantorix-service", 500, WallTicks(clock));
  own_program.gpu_percent = 500;
  engine->RecordProcessSample(own_program);
  // Another metric makes this an alarm of its own, with a new row, instead of a repeat of the
  // first. The description is therefore looked up by alert id.
  e.metric_name = "temperature";
  const Decision own = manager.SubmitProposal(e);
  ASSERT_TRUE(own.tier_changed);
  const std::string description = Scalar("SELECT description FROM alerts WHERE alert_id = '" + own.alert_id + "'");
  EXPECT_EQ(description.find("vantorix-service'"), std::string::npos) << description;
  EXPECT_NE(description.find("Cause: detected by CHE."), std::string::npos) << description;
}

TEST_F(CheEngineCulpritRowTest, EachAlarmNamesTheProcessOfItsOwnResource) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  CheDecisionManager& manager = engine->DecisionManagerForTesting();
  manager.SetDbHandler(db());
  // Leaves the advice source empty, so the action texts checked below do not depend on it.
  manager.SetCloudAdviceSource({});
  // An idle browser holding 1.5 GB, eight busy workers of one program and
  // four writers of another that take almost no processor time, two samplings.
  for (int round = 0; round < 2; ++round) {
    const std::int64_t now = WallTicks(clock);
    engine->RecordProcessSample(Sample("chrome", 1, now, 1500));
    for (int worker = 0; worker < 8; ++worker) engine->RecordProcessSample(Sample("stress-ng-cpu", 12.4, now, 5));
    for (int writer = 0; writer < 4; ++writer) {
      CHEEngine::ProcessSample hdd = Sample("stress-ng-hdd", 0.5, now, 3);
      hdd.disk_rate = 250;  // MB/s
      engine->RecordProcessSample(hdd);
    }
    clock.Advance(seconds(5));
  }
  EXPECT_EQ(engine->FindCulpritProcess(CHEEngine::CulpritResource::kCpu), "stress-ng-cpu");
  EXPECT_EQ(engine->FindCulpritProcess(CHEEngine::CulpritResource::kMemory), "chrome");
  EXPECT_EQ(engine->FindCulpritProcess(CHEEngine::CulpritResource::kDisk), "stress-ng-hdd");

  // The component type and the metric of the proposal choose the resource, and that resource
  // chooses the process. All cases share one engine and the same samples, so a different name can
  // only come from the proposal.
  struct Case {
    const char* type;
    const char* metric;
    const char* process;
  };
  const Case cases[] = {{"CPU", "cpu_usage", "stress-ng-cpu"},
                        {"Memory", "utilization_percent", "chrome"},
                        {"Disk", "active_time_percent", "stress-ng-hdd"},
                        {"Process", "cpu_usage", "stress-ng-cpu"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ProposedEvent e(clock);
    e.kind = "che_anomaly";
    e.component_type = c.type;
    e.component_id = "GLOBAL";
    e.metric_name = c.metric;
    e.units = "%";
    e.value = 99;
    e.reference = 90;
    e.confidence = 0.9;
    e.severity = 2;
    e.source = "CHE";
    const Decision d = manager.SubmitProposal(e);
    ASSERT_TRUE(d.tier_changed);
    const std::string where = " FROM alerts WHERE alert_id = '" + d.alert_id + "'";
    EXPECT_NE(Scalar("SELECT technical_details" + where).find(std::string("cause_process=") + c.process),
              std::string::npos);
    const std::string action = Scalar("SELECT recommended_action" + where);
    EXPECT_NE(action.find(std::string("Limit or end the process '") + c.process + "'"), std::string::npos) << action;
    // The action text holds an English and a Greek part, and both must name the process.
    EXPECT_NE(action.find(std::string("τερματίστε τη διεργασία '") + c.process + "'"), std::string::npos) << action;
  }
  // The type may carry the device name after the word Disk. A type and metric that fit no single
  // resource fall back to the ranking over any of them.
  EXPECT_EQ(CHEEngine::CulpritResourceOf("Disk sda", "queue_length"), CHEEngine::CulpritResource::kDisk);
  EXPECT_EQ(CHEEngine::CulpritResourceOf("Network", "network_out_rate"), CHEEngine::CulpritResource::kNetwork);
  EXPECT_EQ(CHEEngine::CulpritResourceOf("System", "anomaly_score"), CHEEngine::CulpritResource::kAny);
}

}  // namespace
}  // namespace Vantorix::CHE
