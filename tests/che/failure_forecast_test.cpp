// The failure forecast as rules: the base risks, the corrections of the
// LSTM, the workload state, the alert pipeline (with the forecast's own
// evidence), the confidence assessment, feedback and baselines, and the
// "failure_risk" proposal; and the pipeline's preview, which leaves no
// trace.

#include "Core/che/failure_forecast.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/alert_pipeline.h"

namespace Vantorix::CHE {
namespace {

using Strings = std::vector<std::string>;

// Checks ForecastFailure without an engine, as a function of a reading, a component name and a
// ForecastInputs. Each test starts from inputs holding just a workload state and adds the
// corrections it wants: an LSTM score, an assessment, feedback, a baseline or a pipeline callback.
// PipelineProbe supplies that callback from a real AlertPipeline and keeps the candidates it was
// handed. The resulting prediction then goes to MakeFailureProposal and, in one test, on to a
// decision manager, so the path from a hot reading to an alarm is covered. The last test compares
// a pipeline's preview with its real run.
StateMetrics Hot(double cpu_temperature, double gpu_temperature = 0, double memory = 0) {
  StateMetrics m;
  m.cpu_temperature = cpu_temperature;
  m.gpu_temperature = gpu_temperature;
  m.memory_usage = memory;
  return m;
}

// Leaves the optional inputs at their defaults, so the base rule and the workload state alone
// shape the result until a test sets more.
ForecastInputs In(SystemState state) {
  ForecastInputs in;
  in.state = state;
  return in;
}

TEST(FailureForecastTest, BaseRulesAndTheWorkloadStateOnAnEngineWithoutOptionalMembers) {
  struct Case {
    const char* what;
    StateMetrics metrics;
    const char* component;
    SystemState state;
    double probability;
    double confidence;  // measured from how far past its limit the reading is
    // Whole days in hours: 168 is 7 days, 720 is 30, 1440 is 60, and 8760, the value when nothing
    // is found, is 365.
    std::int32_t hours;
    Strings warnings;
    Strings risks;
  };
  // The state corrects a base risk but does not create one. At 95 C the base 0.8 becomes 0.95 when
  // idle; at 82 C the base 0.4 becomes 0.24 when gaming. At 75 C idle the risk factor is noted
  // while the probability stays 0, and a gaming GPU at 80 C likewise gets a warning and no risk.
  // The name match is case-sensitive: "cpu" at 99 C yields nothing. Confidence rises with the
  // distance past the limit, 0.775 at 95 C, and reaches 0.95 at 105 C.
  const Case cases[] = {
      {"a disk", Hot(99, 99, 99), "Disk", SystemState::IDLE, 0, 0.5, 8760, {}, {}},
      {"an unknown name", Hot(99), "cpu", SystemState::IDLE, 0, 0.5, 8760, {}, {}},
      {"a CPU at 95 C, idle",
       Hot(95),
       "CPU",
       SystemState::IDLE,
       0.95,
       0.775,
       168,
       {"Critical temperature"},
       {"High temperature during idle state"}},
      {"a CPU at 95 C, working", Hot(95), "CPU", SystemState::WORKING, 0.8, 0.775, 168, {"Critical temperature"}, {}},
      {"a CPU at 105 C: the evidence is complete",
       Hot(105),
       "CPU",
       SystemState::WORKING,
       0.8,
       0.95,
       168,
       {"Critical temperature"},
       {}},
      {"a CPU at 82 C, gaming",
       Hot(82),
       "CPU",
       SystemState::GAMING,
       0.4 * 0.6,
       0.67,
       720,
       {"High temperature", "Temperature elevated but normal for workload"},
       {}},
      {"a CPU at 75 C, idle",
       Hot(75),
       "CPU",
       SystemState::IDLE,
       0,
       0.5,
       8760,
       {},
       {"High temperature during idle state"}},
      {"a GPU at 90 C, gaming", Hot(0, 90), "GPU", SystemState::GAMING, 0.5, 0.775, 720, {"GPU overheating"}, {}},
      {"a GPU at 80 C, gaming",
       Hot(0, 80),
       "GPU",
       SystemState::GAMING,
       0,
       0.5,
       8760,
       {"GPU stress normal for gaming"},
       {}},
      {"memory at 96 %", Hot(0, 0, 96), "Memory", SystemState::IDLE, 0.3, 0.67, 1440, {"Memory pressure"}, {}},
  };
  for (const Case& c : cases) {
    const FailurePrediction f = ForecastFailure(c.metrics, c.component, In(c.state));
    EXPECT_EQ(f.component_id, c.component) << c.what;
    EXPECT_NEAR(f.failure_probability, c.probability, 1e-12) << c.what;
    EXPECT_NEAR(f.confidence, c.confidence, 1e-12) << c.what;
    EXPECT_EQ(f.time_to_failure_hours, c.hours) << c.what;
    // Compared as whole lists, so the order matters too: the base rule's warning comes before the
    // one added for the workload.
    EXPECT_EQ(f.warnings, c.warnings) << c.what;
    EXPECT_EQ(f.risk_factors, c.risks) << c.what;
    EXPECT_TRUE(f.failure_mode.empty() && f.primary_action.empty()) << c.what;
    // Holds even for the row at 0.95: these rules report a probability and leave the flags, the
    // failure mode and the action unset.
    EXPECT_FALSE(f.imminent_failure || f.is_critical || f.immediate_action_required || f.critical_threshold_exceeded);
  }
}

TEST(FailureForecastTest, TheProposalOfALastingRisk) {
  ManualClock clock;
  const FailurePrediction idle = ForecastFailure(Hot(95), "CPU", In(SystemState::IDLE));
  const std::optional<ProposedEvent> e = MakeFailureProposal(idle, clock);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "failure_risk");
  EXPECT_EQ(MakeDecisionKey(*e), "CPU:CPU:failure_probability");
  EXPECT_EQ(e->units, "ratio");
  EXPECT_DOUBLE_EQ(e->value, 0.95);
  // The reference is not the severity limit: a proposal is already made at 0.35, below this 0.5.
  EXPECT_DOUBLE_EQ(e->reference, 0.5);
  EXPECT_EQ(e->severity, 2);
  EXPECT_NEAR(e->confidence, 0.775, 1e-12);
  EXPECT_EQ(e->summary, "CPU failure risk");
  EXPECT_EQ(e->evidence, "Factors: High temperature during idle state");
  EXPECT_EQ(e->reason_codes, Strings{"High temperature during idle state"});
  EXPECT_EQ(e->source, "CHE_FailurePredictor");
  EXPECT_EQ(e->timestamp, WallTicks(clock));
  // Twelve hours in seconds.
  EXPECT_EQ(e->ttl_s, 43200);

  struct Case {
    double probability;
    // No value means that no proposal is expected.
    std::optional<int> severity;
  };
  // Both limits are inclusive. 0.35 is the first value to give a proposal, with severity 1, and
  // 0.7 the first to give severity 2; the values just below each pin the edge.
  for (const Case& c : {Case{0.3499, std::nullopt}, Case{0.35, 1}, Case{0.6999, 1}, Case{0.7, 2}, Case{0, {}}}) {
    FailurePrediction f;
    f.component_id = "GPU";
    f.failure_probability = c.probability;
    // Deliberately out of range, to show that the proposal's confidence is held at 1.0.
    f.confidence = 1.4;
    const auto p = MakeFailureProposal(f, clock);
    ASSERT_EQ(p.has_value(), c.severity.has_value()) << c.probability;
    if (!p) continue;
    EXPECT_EQ(p->severity, *c.severity) << c.probability;
    EXPECT_DOUBLE_EQ(p->confidence, 1.0);
    // With no failure mode, action or risk factors there is no evidence text, not even a bare
    // label.
    EXPECT_TRUE(p->evidence.empty());
  }
  FailurePrediction full;
  full.component_id = "Disk";
  full.failure_probability = 0.5;
  full.failure_mode = "Wearing out";
  full.primary_action = "Back up";
  full.risk_factors = {"a", "b"};
  // Each part that is present gets its own line, in the order mode, action, factors. The idle
  // proposal above has factors only, so its evidence is that single line.
  EXPECT_EQ(MakeFailureProposal(full, clock)->evidence, "Wearing out\nAction: Back up\nFactors: a, b");
}

// A real pipeline with the engine's sustained time put in.
struct PipelineProbe {
  explicit PipelineProbe(const Clock& clock) : pipeline(clock) {}
  AlertPipeline pipeline;
  // Read at the moment of each call, so a test can change it between two forecasts that share one
  // callback.
  int sustained = 0;
  std::vector<AnomalyContext> seen;
  // The callback captures this, so the probe must stay in place and outlive the inputs that hold
  // the callback. The candidate is const and is copied to put the sustained time in; what lands in
  // seen is that copy, exactly as the pipeline got it.
  std::function<PipelineResult(const AnomalyContext&)> Callback() {
    return [this](const AnomalyContext& candidate) {
      AnomalyContext lasting = candidate;
      lasting.sustained_seconds = sustained;
      seen.push_back(lasting);
      return pipeline.ProcessAnomaly(lasting);
    };
  }
};

TEST(FailureForecastTest, ThePipelineHalvesALoneOrFreshReadingAndPassesACorroboratedLastingOne) {
  ManualClock clock;
  // A reading seen once: two signals (the rule and the idle factor) but not sustained.
  PipelineProbe fresh(clock);
  ForecastInputs in = In(SystemState::IDLE);
  in.pipeline = fresh.Callback();
  const FailurePrediction once = ForecastFailure(Hot(95), "CPU", in);
  ASSERT_EQ(fresh.seen.size(), 1u);
  const AnomalyContext& c = fresh.seen.front();
  EXPECT_EQ(c.component_type, "CPU");
  EXPECT_EQ(c.component_id, "CPU");
  // The candidate restates the probability on other scales: 0.95 becomes 95 percent here and,
  // doubled, a z score of 1.9 below.
  EXPECT_DOUBLE_EQ(c.deviation_percent, 95);
  EXPECT_DOUBLE_EQ(c.z_score, 1.9);
  EXPECT_EQ(c.correlated_signals, 2);
  EXPECT_EQ(c.agreeing_models, 2);
  EXPECT_EQ(c.total_models, 5);
  EXPECT_EQ(c.system_state, static_cast<int>(SystemState::IDLE));
  // The pipeline counts confidence from 0 to 100, the prediction from 0 to 1, so 0.775 arrives as
  // 77.5.
  EXPECT_NEAR(c.confidence, 77.5, 1e-9);
  EXPECT_NEAR(once.failure_probability, 0.475, 1e-12);
  EXPECT_NEAR(once.confidence, 0.775 * 0.6, 1e-12);
  EXPECT_EQ(once.warnings, (Strings{"Critical temperature", "Pipeline validation: monitoring required"}));

  // A lone reading (no risk factor in the working state) fails on correlation however long it lasts.
  PipelineProbe lone(clock);
  // Ten minutes rules out the sustained time as the cause of the rejection, leaving the single
  // signal. The working state's 0.8 is then halved to 0.4.
  lone.sustained = 600;
  ForecastInputs working = In(SystemState::WORKING);
  working.pipeline = lone.Callback();
  EXPECT_NEAR(ForecastFailure(Hot(95), "CPU", working).failure_probability, 0.4, 1e-12);
  EXPECT_EQ(lone.seen.front().correlated_signals, 1);

  // Corroborated by the LSTM, lasting two minutes, at 93 % confidence: it passes and stays.
  PipelineProbe lasting(clock);
  lasting.sustained = 120;
  ForecastInputs strong = In(SystemState::IDLE);
  // A score of 80 counts as abnormal. It adds a third signal beside the rule and the idle factor,
  // and lifts the confidence from 0.775 to 0.93, which is 1.2 times as much.
  strong.lstm_score = 80;
  strong.pipeline = lasting.Callback();
  const FailurePrediction kept = ForecastFailure(Hot(95), "CPU", strong);
  EXPECT_EQ(lasting.seen.front().correlated_signals, 3);
  EXPECT_NEAR(lasting.seen.front().confidence, 93, 1e-9);
  // The LSTM finding and the idle state each raise 0.8 to 0.95 on their own; together they still
  // give 0.95.
  EXPECT_DOUBLE_EQ(kept.failure_probability, 0.95);
  EXPECT_NEAR(kept.confidence, 0.93, 1e-12);
  // The order shows that the LSTM correction is applied before the workload state's.
  EXPECT_EQ(kept.risk_factors, (Strings{"ML models detect abnormal patterns", "High temperature during idle state"}));
  EXPECT_EQ(kept.warnings, Strings{"Critical temperature"});

  // At 0.6 or below the pipeline is not asked.
  PipelineProbe unasked(clock);
  // This GPU reading gives 0.5, so the callback must stay unused even though it is set.
  ForecastInputs gaming = In(SystemState::GAMING);
  gaming.pipeline = unasked.Callback();
  ForecastFailure(Hot(0, 90), "GPU", gaming);
  EXPECT_TRUE(unasked.seen.empty());
}

TEST(FailureForecastTest, LstmAssessmentFeedbackAndBaselineCorrections) {
  struct Case {
    const char* what;
    StateMetrics metrics;
    const char* component;
    ForecastInputs inputs;
    double probability;
    double confidence;
    // Corrections append their text, so the last entry shows which one spoke last. Where none did,
    // the base rule's own warning is still at the end.
    std::string last_warning;
    std::string last_risk;
  };
  // The three LSTM scores used here cover its three outcomes: 20 is normal, 50 undecided and 80
  // abnormal.
  ForecastInputs normal_lstm = In(SystemState::WORKING);
  normal_lstm.lstm_score = 20;
  ForecastInputs calm_lstm = In(SystemState::WORKING);
  calm_lstm.lstm_score = 50;
  ForecastInputs assessed = In(SystemState::WORKING);
  assessed.assessment_score = 41.25 / 0.65;  // the LSTM, its presence and pattern memory
  ForecastInputs unsure = In(SystemState::WORKING);
  unsure.assessment_score = 20;
  // The same low assessment as above plus an abnormal LSTM score. Only the pair triggers the cut:
  // the LSTM lifts 0.8 to 0.95, the assessment multiplies that by 0.7 to 0.665, and the confidence
  // becomes the assessed 20 percent, 0.2.
  ForecastInputs unsure_models = unsure;
  unsure_models.lstm_score = 80;
  ForecastInputs feedback = In(SystemState::WORKING);
  feedback.feedback = ForecastInputs::Feedback{5, 1, 11, 0.2};
  ForecastInputs few_verdicts = In(SystemState::WORKING);
  few_verdicts.feedback = ForecastInputs::Feedback{1, 5, 10, 0.2};
  ForecastInputs normal_base = In(SystemState::WORKING);
  // The distance is measured in deviations from the mean: |20 - 25| / 10 = 0.5. That is within the
  // normal range and scales the probability from 0.8 to 0.64.
  normal_base.baseline = ForecastInputs::Baseline{501, 25, 10};  // h = 20: z 0.5
  ForecastInputs flat_base = In(SystemState::WORKING);
  // A deviation of zero with the mean equal to the measured 20. The case must come out as normal,
  // not as a division by zero.
  flat_base.baseline = ForecastInputs::Baseline{501, 20, 0};
  ForecastInputs far_base = In(SystemState::WORKING);
  // |20 - 60| / 10 = 4 counts as a significant deviation and raises 0.8 to 0.95.
  far_base.baseline = ForecastInputs::Baseline{501, 60, 10};  // z 4
  ForecastInputs between_base = In(SystemState::WORKING);
  between_base.baseline = ForecastInputs::Baseline{501, 45, 10};  // z 2.5
  ForecastInputs young_base = In(SystemState::WORKING);
  // Same mean and deviation as normal_base, one value fewer: 500 is still too few for the baseline
  // to have a say, 501 is enough.
  young_base.baseline = ForecastInputs::Baseline{500, 25, 10};

  // Baseline corrections move the probability and leave the confidence at 0.775. The feedback row
  // moves both: 0.5 falls to 0.35 and 0.775 rises to 0.93.
  const Case cases[] = {
      // A learned picture of normal behaviour is said, and weighs nothing against a fixed limit.
      {"the LSTM sees normal patterns", Hot(95), "CPU", normal_lstm, 0.8, 0.775, "ML models show normal patterns", ""},
      {"the LSTM undecided", Hot(95), "CPU", calm_lstm, 0.8, 0.775, "Critical temperature", ""},
      // The models' assessment does not weigh a reading past a fixed limit ...
      {"assessed confidence", Hot(95), "CPU", assessed, 0.8, 0.775, "Critical temperature", ""},
      {"low assessed confidence", Hot(95), "CPU", unsure, 0.8, 0.775, "Critical temperature", ""},
      // ... only what the models added to it.
      {"low assessed confidence of the models' own finding", Hot(95), "CPU", unsure_models, 0.95 * 0.7, 0.2,
       "Low ML confidence - needs more data", "ML models detect abnormal patterns"},
      {"no assessment at 0.3", Hot(0, 0, 96), "Memory", unsure, 0.3, 0.67, "Memory pressure", ""},
      {"more false than true positives", Hot(0, 90), "GPU", feedback, 0.35, 0.93, "Adjusted based on feedback learning",
       ""},
      {"few verdicts for the component", Hot(0, 90), "GPU", few_verdicts, 0.5, 0.775, "GPU overheating", ""},
      {"within the baseline", Hot(95), "CPU", normal_base, 0.64, 0.775, "Within baseline normal range", ""},
      {"a flat baseline", Hot(95), "CPU", flat_base, 0.64, 0.775, "Within baseline normal range", ""},
      {"far from the baseline", Hot(95), "CPU", far_base, 0.95, 0.775, "Critical temperature",
       "Significant deviation from baseline"},
      {"between two and three deviations", Hot(95), "CPU", between_base, 0.8, 0.775, "Critical temperature", ""},
      {"a baseline of 500 values", Hot(95), "CPU", young_base, 0.8, 0.775, "Critical temperature", ""},
  };
  for (const Case& c : cases) {
    const FailurePrediction f = ForecastFailure(c.metrics, c.component, c.inputs);
    EXPECT_NEAR(f.failure_probability, c.probability, 1e-12) << c.what;
    EXPECT_NEAR(f.confidence, c.confidence, 1e-12) << c.what;
    // Must come before the back() call below, which is undefined on an empty vector. Risk factors
    // may be empty, so they are guarded in place instead.
    ASSERT_FALSE(f.warnings.empty()) << c.what;
    EXPECT_EQ(f.warnings.back(), c.last_warning) << c.what;
    EXPECT_EQ(f.risk_factors.empty() ? "" : f.risk_factors.back(), c.last_risk) << c.what;
  }
}

TEST(FailureForecastTest, AnIdleCpuAt95CAlarmsOnceTheReadingLasts) {
  // The complete engine's runs, the models' assessment at its standing
  // figure: the first run's pipeline halves the fresh reading; two minutes
  // later the lasting reading is a strong finding and its proposal an alarm.
  ManualClock clock;
  PipelineProbe probe(clock);
  ForecastInputs in = In(SystemState::IDLE);
  in.pipeline = probe.Callback();
  in.assessment_score = 41.25 / 0.65;
  const FailurePrediction first = ForecastFailure(Hot(95), "CPU", in);
  EXPECT_NEAR(first.failure_probability, 0.475, 1e-12);

  // The same pipeline and inputs are used again, and only the sustained time changes. The first
  // run was turned down, so there is no earlier alert to suppress this one.
  probe.sustained = 120;
  const FailurePrediction lasting = ForecastFailure(Hot(95), "CPU", in);
  EXPECT_NEAR(lasting.failure_probability, 0.95, 1e-12);
  EXPECT_NEAR(lasting.confidence, 0.775, 1e-12);
  EXPECT_TRUE(lasting.failure_probability > 0.6 && lasting.confidence > 0.65) << "the run's strong branch";
  const auto proposal = MakeFailureProposal(lasting, clock);
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->severity, 2);
  // A new manager with no history, so the alarm tier comes from this one proposal alone.
  CheDecisionManager manager(clock);
  const Decision d = manager.SubmitProposal(*proposal);
  EXPECT_EQ(d.tier, DecisionTier::alarm);
}

TEST(FailureForecastTest, APreviewGivesTheVerdictOfARunAndRemembersNothing) {
  ManualClock clock;
  AlertPipeline pipeline(clock);
  AnomalyContext c =
      MakeFailureCandidate(ForecastFailure(Hot(95), "CPU", In(SystemState::IDLE)), 0.95, SystemState::WORKING);
  c.sustained_seconds = 120;
  c.confidence = 70;
  // The clock stands still and the candidate is the same, so if a preview were remembered, the
  // second round would be suppressed.
  for (int i = 0; i < 3; ++i) {
    const PipelineResult preview = pipeline.PreviewAnomaly(c);
    EXPECT_TRUE(preview.alert) << "a preview does not suppress the next one";
    EXPECT_TRUE(preview.pipeline_id.empty());
    EXPECT_EQ(preview.total_stages_passed, 7);
  }
  // The one call here that the pipeline remembers.
  EXPECT_TRUE(pipeline.ProcessAnomaly(c).alert);
  const PipelineResult after = pipeline.PreviewAnomaly(c);
  EXPECT_FALSE(after.alert) << "a run's alert suppresses the preview, as it would the next run";
  // Stage 7 is where the repeat is caught. The candidate still clears the earlier stages, and the
  // result asks for monitoring instead of an alert.
  EXPECT_EQ(after.rejection_stage, 7);
  EXPECT_TRUE(after.monitor);
}

}  // namespace
}  // namespace Vantorix::CHE
