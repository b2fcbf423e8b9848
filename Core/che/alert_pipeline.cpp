/*
 * Judges an anomaly candidate and records the verdict. RunStages feeds one context through six
 * stateless checks and then the suppression check, collects a StageResult from each, and sets one
 * of alert, monitor or ignore. ProcessAnomaly wraps that run with an id, a run count and a queued
 * row, while PreviewAnomaly runs the same stages without them. Both hold mutex_, which covers the
 * suppression memory, the count and the handler pointer. QueueResultRow copies the result into a
 * task that binds and inserts it later, so that task uses nothing of the pipeline object.
 */
#include "Core/che/alert_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "Core/che/metric_names.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

// The column order is a contract with the values array in QueueResultRow, which binds by position:
// adding or moving a column here needs the same change there.
constexpr const char* kInsertPipelineRow = R"(
            INSERT INTO che_alert_pipeline 
            (pipeline_id, timestamp, anomaly_id,
             stage1_deviation, stage2_correlation, stage3_context, stage4_temporal,
             stage5_ensemble, stage6_confidence, stage7_generated,
             total_stages_passed, rejection_stage, rejection_reason, 
             final_confidence, processing_time_ms)
            VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
        )";

// These numbers must agree with the cases of StateName, or stage 3 would test one state and name
// another in its message.
constexpr int kStateIdle = 0;
constexpr int kStateGaming = 2;
constexpr int kStateCompiling = 4;

// Truncation toward zero of a double that may lie outside int's range.
long long Truncate(double value) {
  // NaN and the infinities have no integer value, and casting them is undefined behaviour.
  if (!std::isfinite(value)) return 0;
  // 9.2e18 lies just under the largest long long (about 9.223e18), so whatever passes both limits
  // can be cast without overflow.
  if (value >= 9.2e18) return 9'200'000'000'000'000'000LL;
  if (value <= -9.2e18) return -9'200'000'000'000'000'000LL;
  return static_cast<long long>(value);
}

// A stage that never ran has no entry and counts as not passed. After a rejection at stage 3, the
// flags of stages 3 to 7 are therefore all 0 in the row, and rejection_stage tells which one
// rejected.
bool StagePassed(const PipelineResult& result, int stage) {
  for (const StageResult& s : result.stages) {
    if (s.stage == stage) return s.passed;
  }
  return false;
}

// The identifier generator: one Mersenne Twister for the process, seeded once
// from the system's random device on first use.
std::mutex g_id_mutex;

// Call with g_id_mutex held. Only the construction of a static is synchronised by the language;
// each draw changes the generator's state.
std::mt19937& AlertIdGenerator() {
  static std::mt19937 generator{std::random_device{}()};
  return generator;
}

}  // namespace

AlertPipeline::AlertPipeline(const Clock& clock) : AlertPipeline(AlertPipelineConfig{}, clock) {}

AlertPipeline::AlertPipeline(const AlertPipelineConfig& config, const Clock& clock) : clock_(clock), config_(config) {}

// Taking mutex_ keeps the handler from changing in the middle of a run that is about to queue its
// row.
void AlertPipeline::SetDbHandler(Database::DbOperationsHandler* handler) {
  std::lock_guard lock(mutex_);
  db_handler_ = handler;
}

const char* AlertPipeline::StateName(int system_state) {
  switch (system_state) {
    case 0:
      return "IDLE";
    case 1:
      return "WORKING";
    case 2:
      return "GAMING";
    case 3:
      return "STREAMING";
    case 4:
      return "COMPILING";
    case 5:
      return "MAINTENANCE";
    default:
      return "UNKNOWN";
  }
}

// Sixteen hex digits give 64 random bits. The generator is shared by all pipelines, so a
// pipeline's own mutex_ is not enough here and g_id_mutex is taken as well.
std::string AlertPipeline::NewPipelineId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::lock_guard lock(g_id_mutex);
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(16, '0');
  for (char& c : id) c = kHex[digit(AlertIdGenerator())];
  return id;
}

// Fractions are cut off: an alert 299.9 s old has age 299 and still falls inside a 300 s window.
std::int64_t AlertPipeline::AgeSeconds(Clock::SteadyTime then) const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - then).count();
}

PipelineResult AlertPipeline::ProcessAnomaly(const AnomalyContext& context) {
  std::lock_guard lock(mutex_);
  PipelineResult result = RunStages(context, true);
  ++processed_count_;
  // Not SavePipelineResult: that locks mutex_, which is already held here and is not recursive.
  QueueResultRow(result);
  // The memory is pruned on the runs that reach stage 7.
  if (result.stages.size() == 7 && processed_count_ % 100 == 0) PruneRecentAlerts();
  return result;
}

// Stage 7 still checks the memory, so a preview can come back suppressed. Its pipeline_id stays
// empty.
PipelineResult AlertPipeline::PreviewAnomaly(const AnomalyContext& context) {
  std::lock_guard lock(mutex_);
  return RunStages(context, false);
}

PipelineResult AlertPipeline::RunStages(const AnomalyContext& context, bool remember) {
  const Clock::SteadyTime start = clock_.SteadyNow();
  PipelineResult result;
  if (remember) result.pipeline_id = NewPipelineId();
  result.anomaly_id = context.anomaly_id;

  // Both exits must call this, or the confidence and the duration stay at zero.
  auto finish = [&] {
    result.final_confidence = context.confidence;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start).count();
    // Clamped to the largest int before narrowing.
    result.processing_time_ms = static_cast<int>(std::min<long long>(elapsed, 2'147'483'647LL));
  };

  using Stage = StageResult (AlertPipeline::*)(const AnomalyContext&) const;
  // The position in this table must match the stage number each method writes, because
  // rejection_stage and the row's flags use that number. Generation stays out of it: it takes
  // `remember` and changes the suppression memory.
  static constexpr Stage kFirstSix[] = {&AlertPipeline::Deviation, &AlertPipeline::Correlation,
                                        &AlertPipeline::Context,   &AlertPipeline::Temporal,
                                        &AlertPipeline::Ensemble,  &AlertPipeline::Confidence};
  for (Stage stage : kFirstSix) {
    result.stages.push_back((this->*stage)(context));
    const StageResult& last = result.stages.back();
    if (!last.passed) {
      result.rejection_stage = last.stage;
      result.rejection_reason = last.message;
      // Too small a deviation, or behaviour normal for the state, is ignored; a rejection by any
      // other stage leaves the candidate to be monitored.
      if (last.stage == 1 || last.stage == 3) {
        result.ignore = true;
      } else {
        result.monitor = true;
      }
      finish();
      return result;
    }
    ++result.total_stages_passed;
  }

  result.stages.push_back(Generation(context, remember));
  const StageResult& generation = result.stages.back();
  if (generation.passed) {
    result.alert = true;
    ++result.total_stages_passed;
  } else {
    result.rejection_stage = 7;
    result.rejection_reason = generation.message;
    result.monitor = true;
  }
  finish();
  return result;
}

// Both limits must be met, in either direction. With the defaults, -20% and z = -2 pass, while 20%
// with z = 1.2 does not. A NaN in either value fails the comparison and rejects.
StageResult AlertPipeline::Deviation(const AnomalyContext& c) const {
  StageResult s{1, false, {}, 0.0, clock_.SteadyNow()};
  s.passed =
      std::abs(c.deviation_percent) >= config_.min_deviation_percent && std::abs(c.z_score) >= config_.min_z_score;
  s.score = std::max(c.z_score / 5.0, c.deviation_percent / 100.0);
  if (s.passed) {
    s.message = "Significant deviation detected";
  } else {
    char z[64];
    // A huge z-score can print more than 300 digits with %f; snprintf cuts the text to the buffer.
    std::snprintf(z, sizeof(z), "%f", c.z_score);
    s.message = fmt::format("Insufficient deviation ({}% deviation, z-score: {})", Truncate(c.deviation_percent), z);
  }
  return s;
}

StageResult AlertPipeline::Correlation(const AnomalyContext& c) const {
  StageResult s{2, false, {}, 0.0, clock_.SteadyNow()};
  s.passed = c.correlated_signals >= config_.min_correlated_signals;
  s.score = c.correlated_signals / 10.0;
  s.message = s.passed ? fmt::format("{} correlated signals detected", c.correlated_signals)
                       : fmt::format("Insufficient correlation (only {} correlated signals, need {})",
                                     c.correlated_signals, config_.min_correlated_signals);
  return s;
}

StageResult AlertPipeline::Context(const AnomalyContext& c) const {
  StageResult s{3, false, {}, 1.0, clock_.SteadyNow()};
  if (!config_.context_check_enabled) {
    s.passed = true;
    s.message = "Context check disabled";
    return s;
  }
  bool normal = c.expected_for_context;
  // The loads as the feed names them: a processor's or an adapter's
  // utilisation, one core's usage.
  namespace N = MetricNames;
  const bool load = c.metric_name == N::kUtilizationPercent;
  // The first matching case wins, and none can turn an expected candidate back into an abnormal
  // one. The limits are strict: a processor load of exactly 80.0 while compiling is not covered.
  if (c.system_state == kStateCompiling && c.component_type == N::kCpu && load && c.current_value > 80.0) {
    normal = true;
  } else if (c.system_state == kStateGaming && c.component_type == N::kGpu &&
             (load || c.metric_name == N::kTemperature) && c.current_value > 70.0) {
    normal = true;
  } else if (c.system_state == kStateIdle && (load || c.metric_name == N::kCoreUsage) && c.current_value < 20.0) {
    normal = true;
  }
  s.score = normal ? 0.0 : 1.0;
  // Unless strict, a large deviation overrides normality: 60% passes with score 0.0, exactly 50%
  // is rejected.
  s.passed = config_.context_check_strict ? !normal : (!normal || c.deviation_percent > 50.0);
  s.message = s.passed ? "Abnormal for current context"
                       : fmt::format("Normal behavior for {} state", StateName(c.system_state));
  return s;
}

StageResult AlertPipeline::Temporal(const AnomalyContext& c) const {
  StageResult s{4, false, {}, 0.0, clock_.SteadyNow()};
  s.passed = c.sustained_seconds >= config_.min_sustained_seconds;
  // The score runs from 0.5 to 1.0 for non-negative times: 0 s gives 0.5, 60 s gives 0.75, and 120
  // s or more gives 1.0.
  s.score = (std::min(c.sustained_seconds / 120.0, 1.0) + 1.0) * 0.5;
  s.message = s.passed ? fmt::format("Sustained for {} seconds", c.sustained_seconds)
                       : fmt::format("Not sustained (only {} seconds, need {})", c.sustained_seconds,
                                     config_.min_sustained_seconds);
  return s;
}

StageResult AlertPipeline::Ensemble(const AnomalyContext& c) const {
  StageResult s{5, false, {}, 0.0, clock_.SteadyNow()};
  // The halving is integer division: with a majority required, 5 models need 3 agreeing (more than
  // 2), and so do 4.
  s.passed = c.agreeing_models >= config_.min_agreeing_models &&
             (!config_.require_majority || c.agreeing_models > c.total_models / 2);
  // No models asked: nothing agrees, and there is nothing to divide by.
  s.score = c.total_models != 0 ? static_cast<double>(c.agreeing_models) / c.total_models : 0.0;
  s.message =
      s.passed ? fmt::format("{}/{} models agree", c.agreeing_models, c.total_models)
               : fmt::format("Insufficient ensemble agreement ({}/{} models agree)", c.agreeing_models, c.total_models);
  return s;
}

StageResult AlertPipeline::Confidence(const AnomalyContext& c) const {
  StageResult s{6, false, {}, 0.0, clock_.SteadyNow()};
  double threshold = config_.min_confidence_percent;
  // A configured 80 becomes 70 when idle and 85 when gaming or compiling. The default 50 becomes
  // 60 when idle, through the lower bound, and 55 under load. Other states use the configured
  // value.
  if (config_.state_adaptive_confidence) {
    if (c.system_state == kStateIdle) {
      threshold = std::max(threshold - 10.0, 60.0);
    } else if (c.system_state == kStateGaming || c.system_state == kStateCompiling) {
      threshold = std::min(threshold + 5.0, 85.0);
    }
  }
  s.passed = c.confidence >= threshold;
  s.score = c.confidence / 100.0;
  s.message = s.passed ? fmt::format("High confidence ({}%)", Truncate(c.confidence))
                       : fmt::format("Confidence too low ({}%, need {}%)", Truncate(c.confidence), Truncate(threshold));
  return s;
}

StageResult AlertPipeline::Generation(const AnomalyContext& c, bool remember) {
  StageResult s{7, true, "Alert generated", 1.0, clock_.SteadyNow()};
  if (!config_.suppression_enabled) return s;
  const std::string key = c.component_type + ":" + c.component_id + ":" + c.metric_name;
  // Old entries of the same key may remain until pruning, so the scan goes on past expired ones.
  for (const RecentAlert& recent : recent_alerts_) {
    if (recent.key == key && AgeSeconds(recent.time) < config_.suppression_window_seconds) {
      s.passed = false;
      s.score = 0.0;
      s.message = "Alert suppressed (recent similar alert)";
      return s;
    }
  }
  // Only an alert that passes is remembered, so repeats do not extend the window. With 300 s, an
  // alert at 0 suppresses one at 299; one at 300 passes and starts a new window. With suppression
  // off, nothing is stored.
  if (remember) recent_alerts_.push_back({key, s.time});
  return s;
}

// Removes only entries older than the window, which stage 7 no longer counts, so pruning frees
// memory without changing a verdict.
void AlertPipeline::PruneRecentAlerts() {
  std::erase_if(recent_alerts_,
                [this](const RecentAlert& r) { return AgeSeconds(r.time) > config_.suppression_window_seconds; });
}

// ProcessAnomaly has already queued its own result; passing that result here queues a second
// insert with the same pipeline_id.
void AlertPipeline::SavePipelineResult(const PipelineResult& result) {
  std::lock_guard lock(mutex_);
  QueueResultRow(result);
}

void AlertPipeline::QueueResultRow(const PipelineResult& result) {
  if (db_handler_ == nullptr) {
    VLOG_INFO(CHE_ENGINE, "[CHE SAVE] WARNING: db_handler_ is null, cannot save!");
    return;
  }
  const bool stage1 = StagePassed(result, 1);
  const bool stage2 = StagePassed(result, 2);
  if (result.alert) {
    VLOG_INFO(CHE_ENGINE,
              "[CHE SAVE] Saving pipeline result: stages_passed={}, stage1={}, stage2={}, rejection_stage={}",
              result.total_stages_passed, stage1 ? 1 : 0, stage2 ? 1 : 0, result.rejection_stage);
  } else if (result.monitor) {
    VLOG_DEBUG(CHE_ENGINE,
               "[CHE SAVE] (monitor) pipeline result: stages_passed={}, stage1={}, stage2={}, rejection_stage={}",
               result.total_stages_passed, stage1 ? 1 : 0, stage2 ? 1 : 0, result.rejection_stage);
  } else {
    VLOG_TRACE(CHE_ENGINE,
               "[CHE SAVE] (ignored) pipeline result: stages_passed={}, stage1={}, stage2={}, rejection_stage={}",
               result.total_stages_passed, stage1 ? 1 : 0, stage2 ? 1 : 0, result.rejection_stage);
  }

  // The task runs after the caller's result may be gone, so it shares ownership of a copy.
  auto row = std::make_shared<const PipelineResult>(result);
  // Read now: the clock need not outlive the queued task.
  const std::int64_t now = clock_.UnixSeconds();
  db_handler_->QueueWriteOperation(
      [row, stage1, stage2, now] {
        using Database::DbValue;
        auto* manager = Database::SQLiteManager::GetInstance();
        auto statement = manager->CreateStatement(kInsertPipelineRow);
        if (!statement || !statement->IsPrepared()) {
          VLOG_WARN(CHE_ENGINE, "[CHE SAVE] Pipeline result not stored: cannot prepare the insert");
          return;
        }
        auto flag = [](bool passed) { return DbValue(std::int64_t{passed ? 1 : 0}); };
        // Same order as the columns of kInsertPipelineRow. For a generated alert rejection_stage
        // holds 1 with an empty reason, so readers must tell alerts by the stage 7 flag. A
        // confidence that is not finite is stored as null.
        const DbValue values[] = {
            row->pipeline_id,
            now,
            row->anomaly_id,
            flag(stage1),
            flag(stage2),
            flag(StagePassed(*row, 3)),
            flag(StagePassed(*row, 4)),
            flag(StagePassed(*row, 5)),
            flag(StagePassed(*row, 6)),
            flag(StagePassed(*row, 7)),
            std::int64_t{row->total_stages_passed},
            std::int64_t{row->rejection_stage},
            row->rejection_reason,
            std::isfinite(row->final_confidence) ? DbValue(row->final_confidence) : DbValue(nullptr),
            std::int64_t{row->processing_time_ms},
        };
        // BindValue stands before `&& bound` so that it is called for every value, even after one
        // has failed. Parameters count from 1. One failed bind skips the insert.
        bool bound = true;
        for (int i = 0; i < static_cast<int>(std::size(values)); ++i)
          bound = statement->BindValue(i + 1, values[i]) && bound;
        if (!bound || !statement->Execute()) {
          VLOG_WARN(CHE_ENGINE, "[CHE SAVE] Pipeline result {} not stored: {}", row->pipeline_id,
                    manager->GetLastError());
        }
      },
      "CHE:SavePipelineResult");
}

}  // namespace Vantorix::CHE
