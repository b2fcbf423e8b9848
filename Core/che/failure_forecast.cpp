#include "Core/che/failure_forecast.h"

#include <algorithm>
#include <cmath>

namespace Vantorix::CHE {
namespace {

struct BaseRule {
  const char* component;
  double (*reading)(const StateMetrics&);
  double limit;    // the rule applies above it
  double full_at;  // the reading at which the evidence is complete
  double probability;
  std::int32_t hours;
  const char* warning;
};

double CpuTemperature(const StateMetrics& m) { return m.cpu_temperature; }
double GpuTemperature(const StateMetrics& m) { return m.gpu_temperature; }
double MemoryUsage(const StateMetrics& m) { return m.memory_usage; }

// First match wins: the CPU's critical rule before its high one.
constexpr BaseRule kBaseRules[] = {
    {"CPU", CpuTemperature, 90.0, 100.0, 0.8, 168, "Critical temperature"},
    {"CPU", CpuTemperature, 80.0, 90.0, 0.4, 720, "High temperature"},
    {"Memory", MemoryUsage, 95.0, 100.0, 0.3, 1440, "Memory pressure"},
    {"GPU", GpuTemperature, 85.0, 95.0, 0.5, 720, "GPU overheating"},
};

// A rule's limits are fixed, not learned: how sure the forecast is comes
// from the reading itself, 0.6 just past the limit rising to 0.95 when the
// reading is as far past it as the rule's span.
double MeasuredConfidence(const BaseRule& rule, double reading) {
  const double share = std::clamp((reading - rule.limit) / (rule.full_at - rule.limit), 0.0, 1.0);
  return kMeasuredConfidenceAtLimit + (kMeasuredConfidenceFull - kMeasuredConfidenceAtLimit) * share;
}

}  // namespace

AnomalyContext MakeFailureCandidate(const FailurePrediction& f, double p, SystemState state) {
  AnomalyContext candidate;
  candidate.component_type = f.component_id;
  candidate.component_id = f.component_id;
  candidate.deviation_percent = p * 100.0;
  candidate.z_score = p * 2.0;
  // The base rule that fired and each risk factor are one signal and one
  // agreeing model each.
  const int evidence = 1 + static_cast<int>(f.risk_factors.size());
  candidate.correlated_signals = evidence;
  candidate.agreeing_models = evidence;
  candidate.system_state = static_cast<int>(state);
  candidate.total_models = 5;
  candidate.confidence = f.confidence * 100.0;
  return candidate;
}

FailurePrediction ForecastFailure(const StateMetrics& m, const std::string& c, const ForecastInputs& in) {
  FailurePrediction f;
  f.component_id = c;
  double p = 0.0;
  f.confidence = 0.5;
  f.time_to_failure_hours = 8760;
  for (const BaseRule& rule : kBaseRules) {
    const double reading = rule.reading(m);
    if (c != rule.component || !(reading > rule.limit)) continue;
    p = rule.probability;
    f.confidence = MeasuredConfidence(rule, reading);
    f.time_to_failure_hours = rule.hours;
    f.warnings.emplace_back(rule.warning);
    break;
  }
  bool models_raised = false;  // the risk rests on the models' view too

  // The LSTM's view of the current behaviour.
  if (in.lstm_score) {
    const double s = *in.lstm_score / 100.0;
    if (s < 0.3 && p > 0.5) {
      // Said, not weighed: a learned picture of normal behaviour does not
      // lower a reading past a fixed limit (only a base rule reaches here).
      f.warnings.emplace_back("ML models show normal patterns");
    } else if (s > 0.7 && p > 0.3) {
      p = std::min(p * 1.3, 0.95);
      f.confidence = std::min(f.confidence * 1.2, 0.95);
      f.risk_factors.emplace_back("ML models detect abnormal patterns");
      models_raised = true;
    }
  }

  // The workload state.
  const SystemState w = in.state;
  const double t = m.cpu_temperature;
  if (c == "CPU" && (w == SystemState::GAMING || w == SystemState::COMPILING) && t > 70.0 && t < 85.0) {
    p *= 0.6;
    f.warnings.emplace_back("Temperature elevated but normal for workload");
  } else if (c == "CPU" && w == SystemState::IDLE && t > 70.0) {
    p = std::min(p * 1.5, 0.95);
    f.risk_factors.emplace_back("High temperature during idle state");
  } else if (c == "GPU" && w == SystemState::GAMING && p < 0.5) {
    p *= 0.5;
    f.warnings.emplace_back("GPU stress normal for gaming");
  }

  // The alert pipeline.
  if (p > 0.6 && in.pipeline) {
    const PipelineResult result = in.pipeline(MakeFailureCandidate(f, p, w));
    if (!result.alert) {
      p *= 0.5;
      f.confidence *= 0.6;
      // Every verdict short of an alert is a rejection or a suppression.
      const bool rejected = result.monitor || result.ignore;
      f.warnings.emplace_back(rejected ? "Pipeline validation: monitoring required" : "Pipeline validation: low risk");
    }
  }

  // The models' own confidence weighs only what the models added: a reading
  // past a fixed limit keeps the confidence it measured.
  if (in.assessment_score && p > 0.3 && models_raised) {
    f.confidence = *in.assessment_score / 100.0;
    if (f.confidence < 0.3) {
      p *= 0.7;
      f.warnings.emplace_back("Low ML confidence - needs more data");
    }
  }

  // The user's verdicts.
  if (in.feedback) {
    if (in.feedback->false_positives > in.feedback->true_positives && p < 0.7) {
      p *= 0.7;
      f.warnings.emplace_back("Adjusted based on feedback learning");
    }
    if (in.feedback->component_verdicts > 10 && in.feedback->component_factor) {
      f.confidence = std::min((*in.feedback->component_factor + 1.0) * f.confidence, 0.95);
    }
  }

  // The component's health baseline.
  if (in.baseline && in.baseline->count > 500) {
    const double h = 100.0 - p * 100.0;
    const double sd = in.baseline->std_dev;
    const double z = sd > 0.0 ? std::fabs(h - in.baseline->mean) / sd : 0.0;
    if (!(sd > 0.0) || z < 2.0) {
      p *= 0.8;
      f.warnings.emplace_back("Within baseline normal range");
    } else if (z > 3.0) {
      p = std::min(p * 1.2, 0.95);
      f.risk_factors.emplace_back("Significant deviation from baseline");
    }
  }
  f.failure_probability = p;
  return f;
}

std::optional<ProposedEvent> MakeFailureProposal(const FailurePrediction& f, const Clock& clock) {
  const double p = f.failure_probability;
  if (!(p >= 0.35)) return std::nullopt;
  ProposedEvent event(clock);
  event.kind = "failure_risk";
  event.component_type = f.component_id;
  event.component_id = f.component_id;
  event.metric_name = "failure_probability";
  event.units = "ratio";
  event.value = p;
  event.reference = 0.5;
  event.severity = p >= 0.7 ? 2 : 1;
  event.confidence = std::isfinite(f.confidence) ? std::clamp(f.confidence, 0.0, 1.0) : 0.0;
  event.summary = f.component_id + " failure risk";
  if (!f.failure_mode.empty()) event.evidence += f.failure_mode + "\n";
  if (!f.primary_action.empty()) event.evidence += "Action: " + f.primary_action + "\n";
  if (!f.risk_factors.empty()) {
    event.evidence += "Factors: ";
    for (std::size_t i = 0; i < f.risk_factors.size(); ++i) {
      if (i > 0) event.evidence += ", ";
      event.evidence += f.risk_factors[i];
    }
  }
  event.reason_codes = f.risk_factors;
  event.source = "CHE_FailurePredictor";
  event.ttl_s = 43200;
  return event;
}

}  // namespace Vantorix::CHE
