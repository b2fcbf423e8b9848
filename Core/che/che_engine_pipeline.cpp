// The per-sample pipeline: what the worker runs for every queued item, in
// its order, and the running statistics and periodic checks it keeps.
//
//   1. validation (a refused sample is reported and dropped);
//   2. on a batch's last item only: the sample counters, the save requests,
//      the per-sample checks, the seasonal temperature baselines and the
//      decision manager's sweep;
//   3. the sample's keys and its running statistics;
//   4. the periodic system analysis (every 20 samples above 50);
//   5. the long-run limits of the sample's baseline;
//   6. the current StateMetrics and, every 10 samples, the state step; on
//      a batch's last item, how long each resource has been past its limit;
//   7. the context state;
//   8.-10. the model scores, the anomaly detection and continuous learning.
//
// One engine sample is one batch. Every step due "every N samples" runs on
// the item that moved the total to a multiple of N, once per multiple; the
// other items of the batch see the same total and skip it.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <numeric>

#include <fmt/format.h>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_report_json.h"
#include "Core/che/che_text.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/identifier_metrics.h"
#include "Core/che/metric_names.h"
#include "Core/che/pattern_memory.h"
#include "Core/che/sample_window.h"
#include "Core/che/system_state_detector.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr std::size_t kKeyPartLimit = 256;
constexpr std::int64_t kCriticalFixPeriod = 30;
constexpr std::size_t kQueueTrimAbove = 10000;
constexpr std::size_t kQueueTrimTo = 1000;
constexpr double kContextConfidence = 0.5;  // the detector's own switching confidence
constexpr std::int64_t kBottleneckProposalEvery = 5;
constexpr std::int64_t kFirstBottleneckProposal = 10;

// The network trainings of this process and the last one's error after the
// step (-1: none yet); they restart with the process.
std::atomic<std::int64_t> g_network_trainings{0};
std::atomic<double> g_last_reconstruction_error{-1.0};

}  // namespace

std::string CHEEngine::SanitizeName(const std::string& text, std::size_t max_length) {
  std::string out;
  out.reserve(std::min(text.size(), max_length));
  for (std::size_t i = 0; i < text.size() && i < max_length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte > 0x7E) continue;
    const char c = text[i];
    out += c == '"' || c == '\'' || c == ';' || c == '\\' ? '_' : c;
  }
  return out.empty() ? "unknown" : out;
}

void CHEEngine::UpdateMetricStatistics(const std::string& prefix, const std::string& metric_name, double value) {
  const std::string key = prefix + "_" + metric_name;
  const BaselineTables::Before before = baselines_.Update(key, value, clock_.SteadyNow());
  // The classifier's entry of the key, one sample behind: the anomaly
  // detection compares this value with the ones before it.
  if (const auto detector = anomaly_detector_) detector->Observe(key, value, before.mean, before.std_dev);
}

void CHEEngine::ApplyLongRunLimits(const std::string& metric_key) { baselines_.ApplyLongRunLimits(metric_key); }

void CHEEngine::ProcessPerSampleChecks(std::int64_t t) {
  if (t > 0 && t % kCriticalFixPeriod == 0) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Saving critical progress at sample {}", t);
    ScheduleLstmTraining(t);
    if (t % 36000 == 0) {
      VLOG_DEBUG(CHE_ENGINE, "[CHE] Auto-saving learning checkpoint ({} samples, {} anomalies)", t,
                 anomalies_detected_.load());
    }
    VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Applying critical fixes at sample {}", t);
    ApplyCriticalFixes();
    VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Critical fixes completed at sample {}", t);
  }
  if (InWindow(t, 995, 1005)) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: ProcessDataBatch COMPLETED SUCCESSFULLY - Exiting function", t);
  }
}

void CHEEngine::ApplyCriticalFixes() {
  const Clock::SteadyTime now = clock_.SteadyNow();
  baselines_.CleanUp(now);
  // The evolving network's health probe: a first output that is not finite
  // replaces it by a new network, as the engine starts with. Savers and
  // getters that hold the old one keep it until they let go.
  if (const auto network = NeuralNetwork()) {
    const std::vector<double> output = network->Predict(std::vector<double>(20, 0.5));
    if (!output.empty() && !std::isfinite(output.front())) {
      VLOG_WARN(CHE_ENGINE, "[CHE] Neural network gave a non-finite output; replacing it with a fresh network");
      ReplaceNeuralNetwork(std::make_shared<EvolvingNeuralNetwork>(clock_));
    }
  }
  alert_history_.CutAbove(1000, 500);
  // A long queue is cut to its newest whole batches, counted as the
  // intake's drops are: no batch loses only its last item.
  queue_.TrimAbove(kQueueTrimAbove, kQueueTrimTo);
}

void CHEEngine::ProcessDataBatch(const TelemetryData& data) {
  advanced_to_ = 0;
  // 1. Validation. A refused last row still ends its batch: the sample
  // counts, and only the row itself is dropped.
  const bool valid = ValidateTelemetryData(data);
  if (!valid) {
    ++rejected_samples_;
    if (rejected_samples_ <= 5 || rejected_samples_ % 100 == 0) {
      // The strings may hold the very bytes that were refused.
      std::cerr << "[CHE] Invalid metric rejected: " << JsonEscape(data.component_type) << "/"
                << JsonEscape(data.metric_name) << " value=" << StreamNumber(data.value) << std::endl;
    }
    if (!data.last_of_batch) return;
  }
  // 2. The sample counters and the once-per-sample steps.
  if (data.last_of_batch) {
    const std::int64_t total = total_samples_.fetch_add(1) + 1;
    samples_in_phase_.fetch_add(1);
    advanced_to_ = total;
    if (total % 100 == 0) {
      if (const auto manager = SaveManager(); manager && manager->IsReady()) {
        manager->RequestSave(SaveType::AI_MODELS, false);
      }
    }
    if (total % 1000 == 0) SaveLearningProgressToDatabase();
    ProcessPerSampleChecks(total);
    UpdateSeasonalBaselines(WallTicks(clock_));
    // Raised conditions that are back to normal clear on the engine's clock,
    // not only when some other proposal happens to arrive.
    decision_manager_.Sweep();
  }
  if (!valid) return;
  const std::int64_t total = total_samples_.load();
  if (InWindow(total, 990, 1010)) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Processing sample {} (phase {}, phase_samples {})", total,
               learning_phase_.load(), samples_in_phase_.load());
  }
  // The steps due every N samples run on the item that reached the total.
  const bool reached = advanced_to_ != 0;

  // 3. Keys and running statistics.
  const std::string device_key =
      SanitizeName(data.component_type, kKeyPartLimit) + "_" + SanitizeName(data.component_id, kKeyPartLimit);
  const std::string metric = SanitizeName(data.metric_name, kKeyPartLimit);
  const std::string metric_key = device_key + "_" + metric;
  // An identifier only counts in the record (step 6).
  const bool measurement = !IsIdentifierMetric(data.metric_name);
  if (measurement) UpdateMetricStatistics(device_key, metric, data.value);

  // 4. The periodic system analysis (every 20 samples above 50), while the
  // engine holds its analysers. Between its runs, and before the first, the
  // bottleneck alone proposes every 5 samples: the decision manager judges
  // a bottleneck by how much of its last minute was spent at the limit, a
  // window that one proposal every two minutes leaves with a single sample,
  // and a fresh engine would otherwise say nothing for its first six
  // minutes.
  if (reached && total % 20 == 0 && total > 50) {
    RunPeriodicAnalysis();
  } else if (reached && total % kBottleneckProposalEvery == 0 && total >= kFirstBottleneckProposal) {
    ProposeBottleneck();
  }

  // 5. Long-run limits.
  if (measurement) ApplyLongRunLimits(metric_key);

  // 6. The current StateMetrics and the state step.
  UpdateStateMetrics(data, reached, reached && total % 10 == 0, total);

  // 7. Context state.
  const SystemState context = ContextState(total);
  const std::string state_name = StateToString(context);

  // 8. Model scores.
  // 8.1 The LSTM's, once per batch, on its last item: it scores the whole
  // current record, not that item.
  const double lstm_score =
      lstm_score_override_ ? (data.last_of_batch ? *lstm_score_override_ : 0.0) : LstmScore(data, total);
  // 8.2 The evolving network's score of every sample.
  const double network_score = !measurement              ? 0.0
                               : network_score_override_ ? *network_score_override_
                                                         : NetworkScore(data, total);
  // 8.3 The signature count comes with the signature collector.

  // 9. Anomaly detection: the item's own, then the record's LSTM finding.
  bool anomaly = measurement && DetectAnomaly(data, device_key, metric, metric_key, context, 0.0, network_score);
  if (lstm_score != 0.0) anomaly = DetectRecordPatternAnomaly(data, context, lstm_score) || anomaly;

  // 10. Continuous learning. The LSTM sample, the network's training and the
  // progress line are the batch's: once per multiple. The contextual
  // baseline is each metric's: every metric of the batch numbered a
  // multiple of 10 adds its value once.
  // 10.1 The LSTM sample.
  if (!anomaly && reached && total % 50 == 0) FeedLstmSample();
  // 10.2 The evolving network learns to reproduce the sample's features.
  if (reached && total % 100 == 0 && (!anomaly || total % 300 == 0)) TrainNetwork(data, total);
  // 10.3 The contextual baseline under the context state.
  const std::int64_t batch_sample = data.last_of_batch ? total : total + 1;
  if (measurement && !anomaly && batch_sample % 10 == 0) UpdateContextualBaseline(metric_key, data.value, state_name);
  // 10.4 The progress line.
  if (reached && total % 200 == 0) WriteProgressLine(total);
}

void CHEEngine::UpdateStateMetrics(const TelemetryData& data, bool last_of_sample, bool state_step,
                                   std::int64_t total) {
  // Pattern memory is what the state step feeds; without it the record is
  // not kept either.
  const auto patterns = pattern_memory_;
  if (!patterns) return;
  const std::optional<StateMetrics> stamped = current_metrics_.Apply(data, last_of_sample, state_step, limit_hold_);
  // A whole sample's record names the context of the items that follow; a
  // state step's is classified before its interval's figures start again.
  if (last_of_sample) NoteSampleContext(stamped ? *stamped : current_metrics_.Copy());
  if (!stamped) return;
  const StateMetrics& record = *stamped;
  // The models run on a copy, so getters never wait for them; only this
  // thread writes the record.
  const bool trace = InWindow(total, 995, 1005);
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: Starting pattern memory update", total);
  SystemState state = SystemState::IDLE;
  if (const auto detector = state_detector_) {
    if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: About to DetectState", total);
    double confidence = 0.0;
    state = detector->DetectState(record, confidence);
    if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: DetectState completed", total);
  }
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: About to LearnFromMetrics", total);
  patterns->LearnFromMetrics(record, state);
  if (trace)
    VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: LearnFromMetrics completed, about to UpdatePatterns", total);
  patterns->UpdatePatterns(record, WallTicks(clock_));
  seasonal_baselines_.SetLatest({record.cpu_usage, record.cpu_temperature, record.gpu_usage, record.gpu_temperature});
  // The cloud exporter's sample: its uploads run here, on the worker.
  if (const auto exporter = cloud_exporter_) {
    try {
      exporter->AddSample(record.cpu_usage, record.gpu_usage, record.memory_utilization, record.disk_io_rate,
                          record.network_rate, record.cpu_temperature, record.gpu_temperature, GetCurrentActivity());
    } catch (const std::exception& e) {
      VLOG_WARN(CHE_ENGINE, "[CHE] Cloud export failed: {}", e.what());
    } catch (...) {
      VLOG_WARN(CHE_ENGINE, "[CHE] Cloud export failed");
    }
  }
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: UpdatePatterns completed", total);
  current_metrics_.EndStateUpdate();
}

void CHEEngine::NoteSampleContext(const StateMetrics& record) {
  const auto detector = state_detector_;
  if (!detector) return;
  // Classified without touching the detector, whose histories only the
  // state steps fill.
  double confidence = 0.0;
  const SystemState winner = detector->ClassifyState(record, confidence);
  sample_context_.reset();
  if (winner != SystemState::UNKNOWN && confidence >= kContextConfidence) sample_context_ = winner;
}

SystemState CHEEngine::ContextState(std::int64_t total) const {
  const bool trace = InWindow(total, 995, 1005);
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: Starting CONTEXT ANALYSIS", total);
  // The whole machine names an item's context: a record of the item's figure
  // alone called a compile's memory reading idle.
  SystemState context = SystemState::IDLE;
  if (sample_context_) {
    context = *sample_context_;
  } else if (const auto detector = state_detector_) {
    context = detector->GetCurrentState();
  }
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: Context analysis completed", total);
  return context;
}

double CHEEngine::NetworkScore(const TelemetryData& data, std::int64_t total) {
  const auto network = NeuralNetwork();
  if (!network) return 0.0;
  const bool trace = InWindow(total, 995, 1005);
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: Extracting features for neural network", total);
  const std::vector<double> features = ExtractFeatures(data);
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: Features extracted, size: {}", total, features.size());
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: About to call neural_network_->Predict", total);
  const std::vector<double> output = network->Predict(features);
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: Predict returned, output size: {}", total, output.size());
  // As the LSTM's: an untrained network answers with its initial weights,
  // which is no finding; its score counts from its first training on.
  if (network->Counters().training_cycles == 0) return 0.0;
  return output.empty() ? 0.0 : output.front();
}

void CHEEngine::TrainNetwork(const TelemetryData& data, std::int64_t total) {
  const auto network = NeuralNetwork();
  if (!network) return;
  const std::int64_t number = g_network_trainings.fetch_add(1) + 1;
  VLOG_DEBUG(CHE_ENGINE, "\n[NN TRAIN] ========== Neural Network Training #{} ==========", number);
  VLOG_DEBUG(CHE_ENGINE, "[NN TRAIN] Sample #{}, Phase: {}", total, learning_phase_.load());
  const std::vector<double> features = ExtractFeatures(data);
  VLOG_DEBUG(CHE_ENGINE, "[NN TRAIN] Feature vector size: {}", features.size());
  const auto [low, high] = std::minmax_element(features.begin(), features.end());
  const double mean = std::accumulate(features.begin(), features.end(), 0.0) / static_cast<double>(features.size());
  VLOG_DEBUG(CHE_ENGINE, "[NN TRAIN] Feature stats - Min: {}, Max: {}, Mean: {}", StreamNumber(*low),
             StreamNumber(*high), StreamNumber(mean));
  // The network learns to reproduce its own input: its 5 outputs against
  // the first 5 features.
  const std::vector<double>& target = features;
  const double before = ComputeRmse(network->Predict(features), target);
  network->Train(features, target, 0.01);
  const double after = ComputeRmse(network->Predict(features), target);
  VLOG_DEBUG(CHE_ENGINE, "[NN TRAIN] Reconstruction error - Before: {}, After: {}, Improvement: {}",
             StreamNumber(before), StreamNumber(after), StreamNumber(before - after));
  const double last = g_last_reconstruction_error.exchange(after);
  if (last > 0.0 && std::fabs(last - after) < 1e-6) {
    VLOG_DEBUG(CHE_ENGINE, "[NN TRAIN] WARNING: Error not changing - network may not be learning!");
  }
}

void CHEEngine::UpdateSeasonalBaselines(std::int64_t now_ticks) {
  const auto [cpu_load, cpu_temp, gpu_load, gpu_temp] = seasonal_baselines_.GetLatest();
  if (!(cpu_load && cpu_temp) && !(gpu_load && gpu_temp)) return;
  const int hour = clock_.LocalNow().tm_hour;
  if (cpu_load && cpu_temp) UpdateSeasonalBaseline("CPU", *cpu_load, *cpu_temp, hour, now_ticks);
  if (gpu_load && gpu_temp) UpdateSeasonalBaseline("GPU", *gpu_load, *gpu_temp, hour, now_ticks);
}

void CHEEngine::UpdateSeasonalBaseline(const char* component, double load, double temperature, int hour,
                                       std::int64_t now_ticks) {
  const int band = SeasonalLoadBand(load);
  const SeasonalBaseline folded = seasonal_baselines_.Fold(MakeSeasonalKey(component, hour, band), temperature);
  const double mean = folded.mean_temp;
  const std::int32_t count = folded.count;
  if (count % 25 == 0) {
    if (Database::DbOperationsHandler* handler = db_handler_.load()) {
      Database::DbOperationsHandler::SeasonalBaselineRow row;
      row.component_type = component;
      row.hour_of_day = hour;
      row.load_band = band;
      row.mean_temp = mean;
      row.sample_count = count;
      handler->UpsertSeasonalBaseline(row);
    }
  }
  const double rise = temperature - mean;
  const double low = band * 20.0;
  if (count < 30 || !(rise > 8.0) || load < low || load >= low + 20.0) return;
  const std::string name = component;
  ProposedEvent event(clock_);
  event.kind = "degradation";
  event.component_type = name;
  event.component_id = name + "0";
  event.metric_name = "same_load_hotter";
  event.units = "C";
  event.value = rise;
  event.reference = 2.0;
  event.confidence = 0.7;
  event.severity = rise > 15.0 ? 2 : 1;
  event.summary = name + " runs hotter at same load";
  event.evidence =
      fmt::format("At ~{}-{}% load, temp {:.1f}C vs baseline ~{:.1f}C.", band * 20, band * 20 + 20, temperature, mean);
  event.reason_codes = {"same_load_hotter", "thermal_rise"};
  event.source = "CHE_SeasonalBaseline";
  event.timestamp = now_ticks;
  event.ttl_s = 3600;
  SubmitProposal(event);
  // A machine running hotter at the same load is worth an early upload.
  if (const auto exporter = cloud_exporter_) exporter->RequestOpportunisticFlush();
}

}  // namespace Vantorix::CHE
