// The engine's road to the decision manager: the alert gate, the anomaly
// alert's proposal and reason codes, the warm-up and pipeline-off answers of
// the proposal door, the validation of potential anomalies through the alert
// pipeline into an alerts row, and the anomaly history.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/che/system_state_detector.h"
#include "support/che_db_test.h"

namespace Vantorix::CHE {
namespace {

using std::chrono::seconds;

// Builds a report that passes the gate unless an argument says otherwise, so each test changes the
// one property it is about. The tests follow a finding from there on: the gate decides whether it
// goes further, the engine turns it into a proposal with a key, and the decision manager holds
// that proposal or the engine answers by itself. Potential anomalies take the longer way through
// the alert pipeline before they count as detected. The manual clock matters throughout, because
// warm-up, cooldown and persistence all depend on elapsed time.
CHEEngine::AnomalyReport GateReport(double confidence, std::vector<std::string> signals, std::string type,
                                    std::string description, double score = 0.5) {
  CHEEngine::AnomalyReport r;
  r.anomaly_id = "CHE_0000000000000001";
  r.component_type = std::move(type);
  r.component_id = "GLOBAL";
  r.confidence = confidence;
  r.score = score;
  r.severity = "critical";
  r.description = std::move(description);
  r.signals = std::move(signals);
  r.timestamp = 1700000000;
  return r;
}

// The gate wants a confidence of at least 0.6 and at least two signals, and then filters by system
// state and description. A high score or confidence does not make up for a missing signal.
TEST(CheAlertGateTest, GateCases) {
  struct Case {
    const char* name;
    double confidence;
    std::vector<std::string> signals;
    SystemState state;
    const char* type;
    const char* description;
    double score;
    bool passes;
  };
  const std::vector<std::string> two = {"a", "b"};
  // Component types are compared exactly, including case: "CPU" is held back during maintenance
  // but "cpu" is not, and "Disk" when idle but "Disk /" is not. Descriptions are searched for a
  // substring, so "xAntivirusx" is held back too. "suspicious" passes with a score of 0.5 as well
  // as 0.96.
  const Case cases[] = {
      {"confidence 0.6 passes", 0.6, two, SystemState::WORKING, "CPU", "plain", 0.5, true},
      {"just below 0.6", 0.5999, two, SystemState::WORKING, "CPU", "plain", 0.5, false},
      {"one signal", 0.99, {"a"}, SystemState::WORKING, "CPU", "plain", 0.5, false},
      {"no signals", 0.99, {}, SystemState::WORKING, "CPU", "plain", 0.5, false},
      {"CPU in maintenance", 0.9, two, SystemState::MAINTENANCE, "CPU", "plain", 0.5, false},
      {"cpu in maintenance", 0.9, two, SystemState::MAINTENANCE, "cpu", "plain", 0.5, true},
      {"Disk when idle", 0.9, two, SystemState::IDLE, "Disk", "plain", 0.5, false},
      {"Disk / when idle", 0.9, two, SystemState::IDLE, "Disk /", "plain", 0.5, true},
      {"Windows Update", 0.9, two, SystemState::WORKING, "CPU", "busy: Windows Update running", 0.5, false},
      {"Antivirus", 0.9, two, SystemState::WORKING, "CPU", "xAntivirusx", 0.5, false},
      {"suspicious, high score", 0.9, two, SystemState::WORKING, "Process", "suspicious binary", 0.96, true},
      {"suspicious, low score", 0.9, two, SystemState::WORKING, "Process", "suspicious binary", 0.5, true},
  };
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  for (const Case& c : cases) {
    // One engine serves all cases, so the state has to be set anew before each call or the
    // previous case would leak into the next.
    engine->StateDetector()->SetStateForTesting(c.state);
    EXPECT_EQ(engine->ShouldGenerateAlert(GateReport(c.confidence, c.signals, c.type, c.description, c.score)),
              c.passes)
        << c.name;
  }
}

class CheAlertRoadTest : public testing::CheDbTest {
 protected:
  // The base class goes first because the engine needs its database. WORKING is a state in which
  // the gate lets CPU and Disk reports through.
  void SetUp() override {
    CheDbTest::SetUp();
    engine_->Initialize(nullptr, db());
    engine_->StateDetector()->SetStateForTesting(SystemState::WORKING);
    // Rows keep their local texts: no cloud endpoint is asked.
    engine_->DecisionManagerForTesting().SetCloudAdviceSource({});
  }
  // The reverse order of SetUp: the engine holds the database pointer, so it is stopped and
  // destroyed while the database still exists.
  void TearDown() override {
    engine_->Stop();
    engine_.reset();
    CheDbTest::TearDown();
  }
  // The warm-up counts from the engine's construction. During it the engine answers proposals
  // below severity 3 itself, and a test that looks for a held proposal would find none.
  void PastWarmUp() { clock_.Advance(seconds(91)); }
  // The proposal the decision manager holds for the key, if any.
  std::optional<ProposedEvent> Proposed(const std::string& key) {
    // Keys have the form type:id:metric. An empty result means that the proposal did not reach the
    // manager, which several tests use as their proof.
    const auto track = engine_->DecisionManagerForTesting().TrackForTesting(key);
    if (!track) return std::nullopt;
    return track->event;
  }

  // Declared before the engine, since members are built in order of declaration and destroyed in
  // reverse: the clock exists before the engine is created with it and outlives it.
  ManualClock clock_{Clock::WallTime(std::chrono::seconds(1700000000))};
  std::unique_ptr<CHEEngine> engine_ = CHEEngine::CreateForTesting(clock_);
};

// The derived codes are added behind the report's own signals. Temperature wins over the
// component: a GPU temperature gives "thermal_rise" and not "gpu_high". One metric can give two
// codes, as "video_util" does, and an unknown pair gives none.
TEST_F(CheAlertRoadTest, ReasonCodesFollowTheComponentAndMetric) {
  struct Case {
    const char* type;
    const char* metric;  // the report's first signal
    std::vector<std::string> derived;
  };
  const Case cases[] = {
      {"CPU", "cpu_usage", {"cpu_high"}},
      {"GPU", "gpu_temperature", {"thermal_rise"}},
      {"GPU", "video_util", {"gpu_high", "video_engine"}},
      {"Network", "utilization", {"disk_io_high"}},  // "io" anywhere in the metric
      {"Network", "download_mbps", {"network_io_high"}},
      {"Memory", "committed", {"memory_spike"}},
      {"CPU", "temperature", {"thermal_rise"}},
      {"Battery", "charge", {}},
  };
  PastWarmUp();
  for (const Case& c : cases) {
    CHEEngine::AnomalyReport r = GateReport(0.9, {c.metric, "second"}, c.type, std::string("plain ") + c.metric);
    // A separate id per case gives each report its own key, so that the cooldown does not drop a
    // later one as a repeat.
    r.component_id = std::string("id-") + c.type + c.metric;
    engine_->CreateAlertFromAnomaly(r);
    // The first signal of the report serves as the metric in the key.
    const auto event = Proposed(r.component_type + ":" + r.component_id + ":" + c.metric);
    ASSERT_TRUE(event) << c.type << "/" << c.metric;
    std::vector<std::string> expected = {c.metric, "second"};
    expected.insert(expected.end(), c.derived.begin(), c.derived.end());
    EXPECT_EQ(event->reason_codes, expected) << c.type << "/" << c.metric;
  }
  EXPECT_EQ(engine_->GetAnomaliesDetected(), 8);
  EXPECT_EQ(engine_->GetAlertHistory().size(), 8u);
}

TEST_F(CheAlertRoadTest, ProposalFieldsOfAnAnomalyReport) {
  PastWarmUp();
  CHEEngine::AnomalyReport r = GateReport(0.8, {"s1", "s2"}, "", "Something odd", 0.7);
  r.component_id = "";
  r.severity = "high";
  r.recommendation = "Look";
  engine_->CreateAlertFromAnomaly(r);
  // The key shows the fallback names System and GLOBAL in place of a component, with the first
  // signal, s1, as the metric.
  const auto event = Proposed("System:GLOBAL:s1");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "che_anomaly");
  EXPECT_EQ(event->units, "score");
  EXPECT_DOUBLE_EQ(event->value, 0.7);
  EXPECT_DOUBLE_EQ(event->reference, 0.5);
  EXPECT_DOUBLE_EQ(event->confidence, 0.8);
  // The text "high" maps to 0, the same number as "medium" and "low"; it does not rank with
  // "critical".
  EXPECT_EQ(event->severity, 0);
  EXPECT_EQ(event->summary, "CHE: Something odd");
  EXPECT_EQ(event->evidence, "Something odd\nRecommendation: Look\nSignals: s1, s2");
  EXPECT_EQ(event->source, "CHE");
  EXPECT_EQ(event->ttl_s, 600);
  // The report carries Unix seconds and the proposal 100 ns ticks, hence the factor of 10,000,000.
  EXPECT_EQ(event->timestamp, 1700000000LL * 10'000'000);
  // The same condition again within the cooldown is dropped.
  engine_->CreateAlertFromAnomaly(r);
  EXPECT_EQ(engine_->GetAnomaliesDetected(), 1);
}

// Only "emergency", "critical" and "warning" have a number above 0. The text also serves as
// component id, so the six reports have six keys and none falls under another's cooldown.
TEST_F(CheAlertRoadTest, SeverityTexts) {
  PastWarmUp();
  const std::pair<const char*, int> cases[] = {{"emergency", 3}, {"critical", 2}, {"warning", 1},
                                               {"high", 0},      {"medium", 0},   {"low", 0}};
  for (const auto& [text, severity] : cases) {
    CHEEngine::AnomalyReport r = GateReport(0.9, {"s", "t"}, "CPU", "plain");
    r.component_id = text;
    r.severity = text;
    engine_->CreateAlertFromAnomaly(r);
    const auto event = Proposed(std::string("CPU:") + text + ":s");
    ASSERT_TRUE(event) << text;
    EXPECT_EQ(event->severity, severity) << text;
  }
}

TEST_F(CheAlertRoadTest, WarmUpAndPipelineOffAnswers) {
  // Type and metric stay fixed, so the id alone tells the keys apart; the ids below encode the
  // phase and severity.
  const auto proposal = [](int severity, double confidence, const std::string& id) {
    ProposedEvent e;
    e.kind = "che_anomaly";
    e.component_type = "CPU";
    e.component_id = id;
    e.metric_name = "m";
    e.severity = severity;
    e.confidence = confidence;
    return e;
  };
  // 30 s after construction: below severity 3 the engine answers itself.
  clock_.Advance(seconds(30));
  const Decision early = engine_->SubmitProposal(proposal(2, 1.7, "warm2"));
  EXPECT_FALSE(early.approved);
  EXPECT_EQ(early.tier, DecisionTier::none);
  // The confidence of 1.7 is limited to 1.0 even in an answer that refuses the proposal.
  EXPECT_DOUBLE_EQ(early.confidence, 1.0);
  EXPECT_FALSE(Proposed("CPU:warm2:m"));
  engine_->SubmitProposal(proposal(3, 0.9, "warm3"));
  EXPECT_TRUE(Proposed("CPU:warm3:m"));  // an emergency reaches the manager

  // The clock now stands at 121 s, so the answers below come from the switched-off pipeline and
  // not from the warm-up.
  PastWarmUp();
  engine_->SetDecisionPipelineEnabledForTesting(false);
  struct Case {
    int severity;
    double confidence;
    bool approved;
    DecisionTier tier;
    double reported;
  };
  // With the pipeline off, severity alone decides: approval starts at 1 and the alarm tier at 2.
  // Confidence does not influence it and is just limited to 0..1, so -0.2 comes back as 0.0 in an
  // approved answer.
  const Case cases[] = {{0, 0.5, false, DecisionTier::early_warning, 0.5},
                        {1, -0.2, true, DecisionTier::early_warning, 0.0},
                        {2, 1.7, true, DecisionTier::alarm, 1.0},
                        {3, 0.9, true, DecisionTier::alarm, 0.9}};
  for (const Case& c : cases) {
    const std::string id = "off" + std::to_string(c.severity);
    const Decision d = engine_->SubmitProposal(proposal(c.severity, c.confidence, id));
    EXPECT_EQ(d.approved, c.approved) << c.severity;
    EXPECT_EQ(d.tier, c.tier) << c.severity;
    EXPECT_TRUE(d.tier_changed) << c.severity;
    EXPECT_DOUBLE_EQ(d.confidence, c.reported) << c.severity;
    EXPECT_TRUE(d.alert_id.empty());
    // The manager is bypassed in this mode and holds nothing for the key, which is also why the
    // answer has no alert id.
    EXPECT_FALSE(Proposed("CPU:" + id + ":m")) << c.severity;
  }
  EXPECT_FALSE(engine_->IsDecisionPipelineEnabled());
}

TEST_F(CheAlertRoadTest, APotentialAnomalyPassingAllStagesBecomesAnAlarmRow) {
  PastWarmUp();
  CHEEngine::PotentialAnomaly a;
  a.anomaly_id = "CHE_00000000000000aa";
  a.source = "LSTM_AUTOENCODER";
  a.component_type = "CPU";
  a.component_id = "Overall";
  a.metric_name = "utilization_percent";
  a.description = "Significant anomaly: CPU load pattern";
  a.score = 0.6;
  a.confidence = 0.9;
  a.severity = "emergency";
  a.signals = {"utilization_percent", "lstm"};
  // Taken from the manual clock so that the finding's time and the engine's time agree; each
  // repeat below renews it for the same reason.
  a.timestamp = clock_.UnixSeconds();
  // The first sighting is not yet sustained (stage 4): a validated early warning.
  engine_->StorePotentialAnomaly(a);
  // A validated early warning does not count as a detected anomaly; the counter moves when a
  // sighting becomes an alarm.
  EXPECT_EQ(engine_->GetAnomaliesDetected(), 0);
  // Seen again every 6 s, the same finding has lasted long enough for every
  // stage by its third sighting; a repeat is not listed twice.
  for (const char* id : {"CHE_00000000000000ab", "CHE_00000000000000ac"}) {
    clock_.Advance(seconds(6));
    // A new id does not make a new finding. Component and description stay the same, so the three
    // sightings, at 0, 6 and 12 s, add up to one condition.
    a.anomaly_id = id;
    a.timestamp = clock_.UnixSeconds();
    engine_->StorePotentialAnomaly(a);
  }
  EXPECT_EQ(engine_->GetAnomaliesDetected(), 1);
  EXPECT_EQ(engine_->GetPotentialAnomalies().size(), 1u);
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  const auto rows = Rows("SELECT tier, source, decision_confidence FROM alerts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "alarm");
  EXPECT_EQ(rows[0][1], "CHE");
  EXPECT_DOUBLE_EQ(std::stod(rows[0][2]), 0.9);
  // Each sighting leaves a row in the pipeline table, whatever its outcome, and one of the three
  // got through all seven stages.
  EXPECT_EQ(Count("che_alert_pipeline"), 3);
  EXPECT_EQ(Count("che_alert_pipeline WHERE total_stages_passed = 7"), 1);
}

// Repeats are told by component, description and the finding's own timestamp; the clock does not
// move in this test.
TEST_F(CheAlertRoadTest, PotentialAnomalyRepeatsWithinFiveMinutesAreListedOnceAndStillJudged) {
  CHEEngine::PotentialAnomaly a;
  a.source = "Thermal";
  a.component_type = "CPU";
  a.component_id = "Overall";
  a.description = "CPU temperature elevated: 70C (12% above normal)";
  a.timestamp = 1000;
  engine_->StorePotentialAnomaly(a);
  a.timestamp = 1299;
  engine_->StorePotentialAnomaly(a);  // repeat
  // The five minutes count from the listed entry at 1000, not from the repeat at 1299. Counted
  // from the repeat, this one would be a second old and would be dropped.
  a.timestamp = 1300;
  engine_->StorePotentialAnomaly(a);  // five minutes on: kept
  a.component_id = "Other";
  a.timestamp = 1301;
  engine_->StorePotentialAnomaly(a);  // another component
  EXPECT_EQ(engine_->GetPotentialAnomalies().size(), 3u);
  // Distinct descriptions make 600 new entries, which push the list past its limit of 500; the
  // newest must still be there at the end.
  for (int i = 0; i < 600; ++i) {
    a.description = "d" + std::to_string(i);
    engine_->StorePotentialAnomaly(a);
  }
  const auto kept = engine_->GetPotentialAnomalies();
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.back().description, "d599");
  // 604 rows, each followed by the writer's pause between tasks: over six
  // seconds on an idle machine, and a busy one stretches every step.
  ASSERT_TRUE(queue()->WaitForDrain(120000));
  // 4 from the first part and 600 from the loop. The list limit and the repeat filter affect what
  // is shown, not what is judged and stored.
  EXPECT_EQ(Count("che_alert_pipeline"), 604);  // the repeat too
}

TEST_F(CheAlertRoadTest, AnomalyHistoryTakesComponentAndMetricFromTheCaller) {
  CHEEngine::ComponentBaseline b;
  b.mean = 10;
  b.std_dev = 2;
  struct Case {
    const char* key;
    const char* component;
    const char* metric;
    const char* want_component;
    const char* want_metric;
  };
  // Names given by the caller win. Without them the key is split at colons and needs three parts,
  // so "CPU:load:x" yields CPU and load. Underscores do not split, since metric names contain
  // them, and a two-part key is not trusted either: both end as "Unknown".
  const Case cases[] = {
      {"CPU_Overall_utilization_percent", "CPU", "utilization_percent", "CPU", "utilization_percent"},
      {"CPU:load:x", "", "", "CPU", "load"},
      {"CPU_Overall_load", "", "", "Unknown", "Unknown"},
      {"CPU:load", "", "", "Unknown", "Unknown"},
  };
  for (const Case& c : cases) engine_->RecordAnomaly(c.key, 12, b, "WORKING", c.component, c.metric);
  const auto history = engine_->GetAnomalyHistory();
  // Must hold before the loop, which uses the history's index to read the table of cases.
  ASSERT_EQ(history.size(), std::size(cases));
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].component, cases[i].want_component) << cases[i].key;
    EXPECT_EQ(history[i].metric, cases[i].want_metric) << cases[i].key;
    EXPECT_DOUBLE_EQ(history[i].baseline_mean, 10);
    EXPECT_EQ(history[i].context, "WORKING");
  }
  // With the four entries above this makes 1004, four more than the history keeps.
  for (int i = 0; i < 1000; ++i) engine_->RecordAnomaly("k" + std::to_string(i), 1, b, "IDLE");
  const auto full = engine_->GetAnomalyHistory();
  ASSERT_EQ(full.size(), 1000u);
  EXPECT_EQ(full.front().key, "k0");              // the four first ones went
  engine_->SubmitAnomalyFeedback("CHE_x", true);  // a verdict on an unknown anomaly: counted, nothing else
}

}  // namespace
}  // namespace Vantorix::CHE
