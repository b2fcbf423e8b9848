// Stage 9 of the per-sample pipeline: the sample's deviation from its
// contextual baseline, the LSTM pattern-anomaly report, the threshold rules,
// the detector signals and the anomaly decision, whose flag steers the
// learning steps after it.
//
// Signal strengths: the base signal carries the sample's |deviation|, the
// LSTM and network signals their score x 10, so that agreeing detectors
// reach the combiner's strength of 3. The classifier judges the sample under
// its metric key against the values before it.

#include <atomic>
#include <cmath>

#include "Core/che/anomaly_reports.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_text.h"
#include "Core/che/metric_names.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

// Judges one sample at a time. DetectAnomaly measures it against its contextual baseline, sends
// out potential anomalies from the LSTM score and the threshold rules, and then decides by the
// signal combiner and classifier or, without a combiner, by the baseline alone. Reports leave
// through ReportPotentialAnomaly before that decision, so they do not depend on its result. The
// learning phase sets how strict the limits are, and the threshold rules share cooldown keys held
// in the potential anomaly store.
constexpr double kSignalScale = 10.0;
// The sample that stands for the whole current record.
constexpr const char* kRecordType = "System";
constexpr const char* kRecordId = "Overall";
constexpr const char* kRecordMetric = "pattern";

// These counters run for the whole process and cap the log at the first 10 or 20 notes of their
// kind; they have no part in the decision.
std::atomic<std::int64_t> g_lstm_signal_notes{0};
std::atomic<std::int64_t> g_below_threshold_notes{0};
std::atomic<std::int64_t> g_fallback_below_threshold_notes{0};

}  // namespace

// The limit falls as the learning phase rises, and the first argument is not used. DetectAnomaly
// uses it only to choose between counting and merely noting an anomaly.
double CHEEngine::GetThresholdMultiplier(const std::string&, std::int32_t phase) {
  if (phase <= 1) return 6.0;
  if (phase == 2) return 4.5;
  if (phase == 3) return 3.0;
  return 2.4;
}

// Gives the distance from the mean in standard deviations, never signed: mean 50, deviation 5 and
// value 65 give 3.0. Fewer than 10 samples give 0, which reads as no deviation.
double CHEEngine::Deviation(double value, const ComponentBaseline& baseline) {
  if (baseline.count < 10) return 0.0;
  // Dividing by a spread near zero would blow up the result. The relative change is on a smaller
  // scale: a flat mean of 50 and a value of 60 give 0.2. A mean near zero as well gives 0.
  if (baseline.std_dev < 0.001) {
    // A flat baseline: the relative change, against the mean's magnitude.
    return std::fabs(baseline.mean) > 0.001 ? std::fabs(value - baseline.mean) / std::fabs(baseline.mean) : 0.0;
  }
  return std::fabs(value - baseline.mean) / baseline.std_dev;
}

// The strict test of the path without a combiner. It asks for 100 samples where Deviation is
// content with 10, and the temperature and utilization rules can only turn a sample down, never
// let one through.
bool CHEEngine::IsSignificantDeviation(const TelemetryData& data, const ComponentBaseline& baseline, double deviation,
                                       SystemState context) const {
  if (baseline.count < 100) return false;
  const std::int32_t phase = learning_phase_.load();
  // In phase 3 the limit is 3.0; gaming or compiling raises it to 4.5 and idling lowers it to 2.4.
  double k = phase <= 1 ? 5.0 : phase == 2 ? 4.0 : phase == 3 ? 3.0 : 2.5;
  const bool busy = context == SystemState::GAMING || context == SystemState::COMPILING;
  if (busy) k *= 1.5;
  if (context == SystemState::IDLE) k *= 0.8;
  if (data.metric_name == MetricNames::kTemperature) {
    // Heat is expected under load: with a highest known value of 80, readings below 88 are not
    // significant.
    if (busy && 1.1 * baseline.max > data.value) return false;
    if (context == SystemState::IDLE && baseline.mean + baseline.std_dev > data.value) return false;
  }
  if (data.metric_name == MetricNames::kUtilizationPercent) {
    const auto& recent = baseline.recent_values;
    // Also keeps the unsigned size() - 5 below from wrapping around.
    if (recent.size() < 5) return false;
    int above = 0;
    for (std::size_t i = recent.size() - 5; i < recent.size(); ++i) above += recent[i] > 80.0 ? 1 : 0;
    // At least three of the last five values must be above 80, so a single spike is not enough.
    if (above < 3) return false;
  }
  return deviation > k;
}

// Without the detector DetectAnomaly returns false early; without the combiner it takes the
// fallback path.
void CHEEngine::RemoveDetectorsForTesting(bool anomaly_detector, bool signal_combiner) {
  if (anomaly_detector) anomaly_detector_.reset();
  if (signal_combiner) signal_combiner_.reset();
}

// Judges the record as a whole by posing the LSTM score as the value of a made-up sample. The
// score thus counts against its own baseline under System_Overall and, above 50, also as the LSTM
// signal. Fields not overwritten here keep the last item's values.
bool CHEEngine::DetectRecordPatternAnomaly(const TelemetryData& last_item, SystemState context, double lstm_score) {
  TelemetryData record = last_item;
  record.component_type = kRecordType;
  record.component_id = kRecordId;
  record.metric_name = kRecordMetric;
  record.value = lstm_score;
  const std::string device_key = std::string(kRecordType) + "_" + kRecordId;
  return DetectAnomaly(record, device_key, kRecordMetric, device_key + "_" + kRecordMetric, context, lstm_score, 0.0);
}

// True means the sample was judged anomalous, not that it was counted: the counter and the history
// also need the phase's threshold to be exceeded. Reports may have gone out even when the result
// is false.
bool CHEEngine::DetectAnomaly(const TelemetryData& data, const std::string& device_key, const std::string& metric,
                              const std::string& metric_key, SystemState context, double lstm_score,
                              double network_score) {
  const std::string state_name = StateToString(context);
  const ComponentBaseline baseline = GetContextualBaseline(device_key, metric, state_name);
  const double deviation = Deviation(data.value, baseline);
  // Leaves before the reports and rules, so without a detector the sample yields none of them.
  const auto detector = anomaly_detector_;
  if (!detector) return false;

  std::vector<DetectorSignal> signals;
  signals.push_back({data.component_type, data.metric_name, data.value, std::fabs(deviation), clock_.SteadyNow()});

  // The LSTM score is in percent and falls into separate bands: above 5 up to 50 it becomes a
  // report, above 50 a signal for the combiner, never both.
  if (lstm_score > 5.0 && lstm_score <= 50.0) {
    const std::string culprit = data.component_id == "System interrupts" ? FindCulpritProcess() : std::string();
    ReportPotentialAnomaly(BuildLstmPatternReport(
        data, lstm_score, GetContextualBaseline(device_key, metric, state_name), total_samples_.load(), culprit));
  }
  // Has to stay ahead of the returns below, or the rules would run only for samples found
  // anomalous.
  RunThresholdRules(data, device_key, state_name);

  if (lstm_score > 50.0) {
    // A score of 60 becomes the value 0.6 and a strength of 6.0.
    const double value = lstm_score / 100.0;
    signals.push_back({"LSTM", "anomaly_score", value, value * kSignalScale, clock_.SteadyNow()});
    if (g_lstm_signal_notes.fetch_add(1) + 1 <= 10) {
      VLOG_DEBUG(CHE_ENGINE, "[CHE ANOMALY] LSTM detected potential anomaly! Score: {}% for {}/{}",
                 StreamNumber(lstm_score), data.component_type, data.metric_name);
    }
  }
  if (network_score > 0.5) {
    signals.push_back(
        {"NeuralNetwork", "anomaly_score", network_score, network_score * kSignalScale, clock_.SteadyNow()});
  }

  const std::int32_t phase = learning_phase_.load();
  // The combining function is static, so the member serves only to choose the path.
  if (signal_combiner_) {
    const SignalCombination combined = SignalCombiner::CombineDetectorSignals(signals);
    // Negated comparisons here and below also turn down NaN. The classifier is asked only once the
    // combined signals agree.
    if (!combined.detected || !(combined.confidence > 0.5)) return false;
    const DeviationResult result = detector->ClassifyDeviation(metric_key, data.value);
    if (!(result.score > 0.5)) return false;
    const double threshold = GetThresholdMultiplier(device_key, phase);
    // In phase 3 a score of 2.0 stays under the threshold of 3.0: the method still returns true,
    // but nothing is counted or recorded.
    if (result.score > threshold) {
      anomalies_detected_.fetch_add(1);
      RecordAnomaly(metric_key, data.value, baseline, state_name, data.component_type, data.metric_name);
      VLOG_DEBUG(CHE_ENGINE, "[CHE] ??? Anomaly detected and counted! Component: {}, Score: {} > Threshold: {}",
                 device_key, StreamNumber(result.score), StreamNumber(threshold));
    } else if (g_below_threshold_notes.fetch_add(1) + 1 <= 20) {
      VLOG_DEBUG(CHE_ENGINE,
                 "[CHE] ??? Anomaly detected but below threshold. Component: {}, Score: {} <= Threshold: {} (Phase "
                 "{} = {}x base)",
                 device_key, StreamNumber(result.score), StreamNumber(threshold), phase, StreamNumber(threshold / 0.7));
    }
    return true;
  }

  // The two limits differ by state: idle in phase 3, a deviation of 2.7 exceeds 2.4 and is
  // significant, yet stays below the 3.0 needed for counting.
  if (!IsSignificantDeviation(data, baseline, deviation, context) ||
      !HasMultiSignalSupport(data.component_type, deviation)) {
    return false;
  }
  const double threshold = GetThresholdMultiplier(device_key, phase);
  if (deviation > threshold) {
    anomalies_detected_.fetch_add(1);
    RecordAnomaly(metric_key, data.value, baseline, state_name, data.component_type, data.metric_name);
    VLOG_DEBUG(CHE_ENGINE,
               "[CHE] ??? Anomaly detected and counted (fallback)! Component: {}, Score: {} > Threshold: {}",
               device_key, StreamNumber(deviation), StreamNumber(threshold));
  } else if (g_fallback_below_threshold_notes.fetch_add(1) + 1 <= 20) {
    VLOG_DEBUG(CHE_ENGINE,
               "[CHE] ??? Anomaly detected but below threshold (fallback). Component: {}, Score: {} <= Threshold: "
               "{} (Phase {} = {}x base)",
               device_key, StreamNumber(deviation), StreamNumber(threshold), phase, StreamNumber(threshold / 0.7));
  }
  return true;
}

bool CHEEngine::LayerKeyFree(const std::string& key, Clock::SteadyTime now) {
  return potential_anomalies_.LayerKeyFree(key, now);
}

void CHEEngine::MarkLayerKey(const std::string& key, Clock::SteadyTime now) {
  potential_anomalies_.MarkLayerKey(key, now);
}

// Id and time are set here, replacing whatever the builder put in, and must be set before storing
// because an upgraded report copies both. The time is in seconds, as CreateAlertFromAnomaly
// expects.
void CHEEngine::ReportPotentialAnomaly(PotentialAnomaly anomaly) {
  anomaly.anomaly_id = GenerateAnomalyId();
  anomaly.timestamp = clock_.UnixSeconds();
  StorePotentialAnomaly(anomaly);
}

void CHEEngine::RunThresholdRules(const TelemetryData& data, const std::string& device_key,
                                  const std::string& state_name) {
  const std::string& type = data.component_type;
  const std::string& metric = data.metric_name;
  // The cooldown rules: the key is tested when the rule starts, and a report
  // stamps it with that time.
  const auto keyed = [&](const std::string& key, auto&& build) {
    // Taken before the report is built, so the cooldown runs from the start of the rule.
    const Clock::SteadyTime start = clock_.SteadyNow();
    if (!LayerKeyFree(key, start)) return;
    std::optional<PotentialAnomaly> report = build();
    // A rule that finds nothing leaves its key unstamped and can run again with the next sample.
    if (!report) return;
    MarkLayerKey(key, start);
    ReportPotentialAnomaly(std::move(*report));
  };
  if ((type == MetricNames::kCpu || type == MetricNames::kGpu) && metric == MetricNames::kTemperature) {
    // The type is part of the key, so processor and graphics temperatures cool down separately.
    keyed(type + "_thermal", [&] { return ThermalRule(data, GetContextualBaseline(device_key, metric, state_name)); });
  }
  if (type == MetricNames::kMemory && metric == MetricNames::kUtilizationPercent) {
    keyed("memory_usage", [&] {
      // The baseline is looked up under the fixed name "Memory", not under the sample's device
      // key.
      return MemoryRule(data, GetContextualBaseline("Memory", metric, state_name), current_metrics_.CpuUsage());
    });
  }
  // Has no cooldown key, so each disk sample that StorageRule objects to is reported and counts
  // toward persistence. The baseline is the component's io_rate, whichever disk metric arrived.
  if (type == MetricNames::kDisk) {
    if (auto report = StorageRule(data, GetContextualBaseline(data.component_id, "io_rate", state_name))) {
      ReportPotentialAnomaly(std::move(*report));
    }
  }
  if (type == MetricNames::kNetwork) {
    // The key holds the metric but not the device, so all adapters share one cooldown per metric.
    keyed("network_" + metric,
          [&] { return NetworkRule(data, GetContextualBaseline(device_key, metric, state_name)); });
  }
}

}  // namespace Vantorix::CHE
