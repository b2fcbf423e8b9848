// Read-only views of the engine: the statistics record, the learning-phase
// record, the five learning stages and the alert pipeline's per-stage counts.
//
// Figures shown as measurements are measured: the memory use is the
// process's resident memory, the processing time the worker's smoothed time
// per sample. A component the engine does not hold answers its "absent"
// figures.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "Platform/current_process.h"
#include "Platform/proc_process.h"

namespace Vantorix::CHE {
namespace {

// Saturates instead of wrapping, so a counter of 3,000,000,000 is reported as 2,147,483,647 and
// not as a negative number.
std::int32_t Narrow(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Divides by 1024 twice, so 1,572,864 resident bytes read as 1.5. A status that cannot be read
// gives 0.0.
double ResidentMegabytes() {
  const auto status = vantorix::platform::ProcessHandle::ForPid(vantorix::platform::CurrentProcessId()).ReadStatus();
  return status ? static_cast<double>(status->vm_rss_bytes) / (1024.0 * 1024.0) : 0.0;
}

// One count of a result row; NULL (no rows summed) and bad text read as 0.
std::int32_t CountCell(const Database::DbRows& rows, std::size_t column) {
  // No rows is also what a failed query leaves behind, since GetAlertPipelineStats clears them;
  // every count then reads 0.
  if (rows.empty() || column >= rows[0].size()) return 0;
  const std::string& text = rows[0][column];
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would turn
  // a good count into 0.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // An unmoved end pointer means no digits were found, as with empty text. Digits followed by
  // other text still count: "12x" reads as 12.
  if (end == text.c_str() || errno == ERANGE) return 0;
  return Narrow(value);
}

// The name is shown in the result; the column is spliced into the SQL text unquoted and so has to
// be a plain column name.
struct PipelineStage {
  const char* name;
  const char* column;
};

// The order is the pipeline's order and carries meaning: the SQL builds its cumulative conditions
// from it, result cell k + 1 belongs to entry k, and the last entry supplies the number of alerts
// generated.
constexpr std::array<PipelineStage, 7> kPipelineStages{{
    {"Deviation", "stage1_deviation"},
    {"Correlation", "stage2_correlation"},
    {"Context", "stage3_context"},
    {"Temporal", "stage4_temporal"},
    {"Ensemble", "stage5_ensemble"},
    {"Confidence", "stage6_confidence"},
    {"Alert Generated", "stage7_generated"},
}};

// Every count in one pass over the window: the rows, then for each stage k
// the rows that passed stages 1 to k.
std::string PipelineCountsSql() {
  std::string sql = "SELECT COUNT(*)";
  std::string passed;
  for (const auto& stage : kPipelineStages) {
    // The condition grows with each stage, so the second sum counts rows WHERE stage1_deviation =
    // 1 AND stage2_correlation = 1. A row that failed stage 1 is therefore not counted later,
    // whatever its other columns hold.
    passed += (passed.empty() ? "" : " AND ") + std::string(stage.column) + " = 1";
    sql += ", SUM(CASE WHEN " + passed + " THEN 1 ELSE 0 END)";
  }
  return sql + " FROM che_alert_pipeline WHERE timestamp > ?";
}

}  // namespace

// Each counter is loaded on its own, so the figures of one record can stem from slightly different
// moments while samples are being processed.
CHEEngine::Statistics CHEEngine::GetStatistics() {
  Statistics s;
  const std::int64_t total = total_samples_.load();
  s.totalSamplesProcessed = Narrow(total);
  s.totalAnomaliesDetected = Narrow(anomalies_detected_.load());
  // Pattern memory and the signature collector are counted when the engine
  // holds them; their counts are 0 without.
  if (const auto patterns = pattern_memory_) s.totalPatternsLearned = Narrow(patterns->GetPatternCount());
  if (const auto collector = signature_collector_)
    s.totalBehavioralSignatures = Narrow(static_cast<std::int64_t>(collector->SignatureCount()));
  s.averageConfidence = GetLearningPhaseInfo().confidenceScore;
  // Derived from the sample count alone: 0.5 at no samples, 0.3 at 20,000, and the floor of 0.01
  // from 49,000 on.
  s.neuralNetworkError = std::max(0.5 - static_cast<double>(total) / 100000.0, 0.01);
  const double tp = feedback_true_positives_.load();
  const double fp = feedback_false_positives_.load();
  // With 9 true and 3 false positives this is 0.25 and the accuracy below is 0.75. Without any
  // feedback the pair reads 0 and 1.
  s.falsePositiveRate = fp >= 1.0 ? fp / (fp + tp) : 0.0;
  s.detectionAccuracy = tp + fp > 0.0 ? tp / (tp + fp) : 1.0;
  s.memoryUsageMB = ResidentMegabytes();
  s.processingTimeMs = std::max(processing_time_ms_.load(), 0.0);

  // Without an LSTM network its figures stay at their "absent" values (a rate
  // of 0.001, everything else 0).
  if (const auto lstm = lstm_network_) {
    // The network is queried before the mutex is taken, so its calls do not lengthen the time the
    // lock is held.
    LstmReadings readings;
    readings.predictions = lstm->GetPredictionCount();
    readings.training = lstm->IsTraining();
    readings.accuracy = lstm->GetAccuracy();
    readings.iterations = lstm->GetTrainingIterations();
    LstmFigures f;
    {
      // Guards lstm_trend_, which is shared between calls. The block ends before the log line is
      // written, so logging happens outside the lock.
      MutexLock lock(statistics_mutex_);
      f = ComputeLstmFigures(readings, total, last_lstm_training_sample_.load(), lstm_trend_);
    }
    if (!f.log_line.empty()) VLOG_DEBUG(CHE_ENGINE, "{}", f.log_line);
    s.lstmTrainingLoss = f.training_loss;
    s.lstmReconstructionError = f.reconstruction_error;
    s.lstmProcessedSamples = f.processed_samples;
    s.lstmBatchesProcessed = f.batches_processed;
    s.lstmLearningRate = f.learning_rate;
    s.lstmGradientNorm = f.gradient_norm;
    s.isTraining = f.training;
    s.samplesUntilNextTraining = f.samples_until_next_training;
  }
  // Fixed error, and one epoch per full 1,000 samples: 12,500 samples give 12.
  if (NeuralNetwork()) {
    s.nnTrainingError = 0.1;
    s.nnEpochsCompleted = Narrow(total / 1000);
  }
  return s;
}

CHEEngine::LearningPhaseInfo CHEEngine::GetLearningPhaseInfo() const {
  LearningPhaseInfo info;
  const std::int32_t phase = learning_phase_.load();
  const std::int64_t required = PhaseSamplesRequired(phase);
  info.phase = PhaseName(phase);
  info.phaseNumber = phase;
  // A fraction, not a percentage; callers multiply by 100 themselves. The check keeps a phase that
  // requires no samples from dividing by zero.
  info.learningProgress =
      required > 0 ? static_cast<double>(samples_in_phase_.load()) / static_cast<double>(required) : 0.0;
  info.isActive = running_.load();
  // Steady-clock seconds at the time of this call, comparable only with other steady readings and
  // not with Unix timestamps.
  info.lastUpdateTime = std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow().time_since_epoch()).count();
  info.totalAnomaliesDetected = static_cast<std::int32_t>(static_cast<std::uint32_t>(anomalies_detected_.load()));
  const double tp = feedback_true_positives_.load();
  const double fp = feedback_false_positives_.load();
  // Feedback moves the score by at most 0.1 either way: 9 true and 1 false positive give (0.9 -
  // 0.5) * 0.2 = 0.08, and no feedback gives 0.
  const double feedback = tp + fp > 0.0 ? (tp / (tp + fp) - 0.5) * 0.2 : 0.0;
  // Each phase is worth 0.2 and progress within it up to another 0.2 when full. Phase 2, half
  // done, with feedback of 0.08 scores 0.1 + 0.4 + 0.08 = 0.58.
  info.confidenceScore = std::clamp(info.learningProgress * 0.2 + phase * 0.2 + feedback, 0.0, 1.0);
  info.pipelineEnabled = decision_pipeline_enabled_;
  info.neuralExpansionEnabled = neural_expansion_enabled_;
  info.growthThreshold = growth_threshold_;
  info.pruneThreshold = prune_threshold_;
  info.growthCooldownMs = growth_cooldown_ms_;
  info.minNeuronAgeCycles = min_neuron_age_cycles_;
  info.warmupPredictions = warmup_predictions_;
  info.tuningEnabled = tuning_enabled_;
  return info;
}

CHEEngine::LearningStages CHEEngine::GetLearningStages() const {
  LearningStages out;
  const std::int32_t current = learning_phase_.load();
  const std::int64_t in_phase = samples_in_phase_.load();
  out.currentPhase = PhaseName(current);
  for (std::int32_t i = 0; i <= 4; ++i) {
    LearningStage stage;
    stage.number = i + 1;
    stage.name = PhaseName(i);
    stage.samplesRequired = Narrow(PhaseSamplesRequired(i));
    // The sample counter covers the current phase only, so a finished stage reports its
    // requirement as what it collected.
    if (i < current) {
      stage.status = "Completed";
      stage.progress = 100.0;
      stage.samplesCollected = stage.samplesRequired;
    } else if (i == current) {
      stage.status = "In Progress";
      stage.progress = static_cast<double>(in_phase) / static_cast<double>(PhaseSamplesRequired(i)) * 100.0;
      stage.samplesCollected = Narrow(in_phase);
    } else {
      stage.status = "Pending";
    }
    // Five equal shares: phase 2 at 50 % gives 20 + 20 + 10 = 50. This has to precede the push
    // below, which moves the stage away.
    out.overallProgress += stage.progress / 5.0;
    out.stages.push_back(std::move(stage));
  }
  return out;
}

CHEEngine::AlertPipelineStats CHEEngine::GetAlertPipelineStats(int hours) {
  AlertPipelineStats out;
  // Widened before multiplying, so a large number of hours does not overflow int.
  out.timeWindowSeconds = static_cast<std::int64_t>(hours) * 3600;
  Database::DbOperationsHandler* handler = Handler();
  // Without a usable database only the window is filled in and the stage list stays empty, unlike
  // a failed query, which yields seven stages of zeros.
  if (handler == nullptr || !handler->IsInitialized()) return out;

  const std::int64_t since = clock_.UnixSeconds() - out.timeWindowSeconds;
  // Built once, on the first call; only the bound start time varies between calls.
  static const std::string kSql = PipelineCountsSql();
  Database::DbRows rows;
  if (!handler->QueryRowsBound(kSql, {since}, rows).success) rows.clear();
  out.totalProcessed = CountCell(rows, 0);
  std::int32_t processed = out.totalProcessed;
  for (std::size_t k = 0; k < kPipelineStages.size(); ++k) {
    PipelineStageStats stage;
    stage.name = kPipelineStages[k].name;
    stage.processed = processed;
    stage.passed = CountCell(rows, k + 1);
    stage.rejected = stage.processed - stage.passed;
    stage.passRate = stage.processed >= 1 ? static_cast<double>(stage.passed) / stage.processed * 100.0 : 0.0;
    // What passed one stage enters the next. Of 200 rows with 150 past stage 1 and 90 past stages
    // 1 and 2, stage 2 shows 150 processed, 60 rejected and a 60 % pass rate.
    processed = stage.passed;
    out.stages.push_back(std::move(stage));
  }
  out.alertsGenerated = out.stages.back().passed;
  // 10 alerts from 200 rows give 95; an empty window reads as 100.
  out.rejectionRate =
      out.totalProcessed >= 1 ? (1.0 - static_cast<double>(out.alertsGenerated) / out.totalProcessed) * 100.0 : 100.0;
  return out;
}

}  // namespace Vantorix::CHE
