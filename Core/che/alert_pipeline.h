#pragma once
// The analysis engine's last filter before a potential anomaly becomes a
// user-visible alert: seven stages in a fixed order (deviation, correlation,
// context, temporal, ensemble, confidence, generation), stopping at the first
// that rejects. Stage 7 remembers recently generated alerts and suppresses
// repeats within the suppression window. Every result, of any outcome, is
// queued as one che_alert_pipeline row for the database writer.
//
// Thread safety: ProcessAnomaly may be called from any thread; one mutex is
// held for a whole run (the stage-7 check and its append are atomic). The
// lock covers the stages and the queuing only; the row is written later on
// the writer thread from a copy of the result.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

struct AlertPipelineConfig {
  double min_deviation_percent = 15.0;
  double min_z_score = 1.5;
  int min_correlated_signals = 2;
  bool context_check_enabled = true;
  bool context_check_strict = false;
  int min_sustained_seconds = 10;
  int min_agreeing_models = 2;
  bool require_majority = false;
  double min_confidence_percent = 50.0;
  bool state_adaptive_confidence = true;
  bool suppression_enabled = true;
  int suppression_window_seconds = 300;
};

// One candidate.
struct AnomalyContext {
  std::string anomaly_id;
  std::string component_type;
  std::string component_id;
  std::string metric_name;
  double current_value = 0.0;
  double deviation_percent = 0.0;
  double z_score = 0.0;
  int correlated_signals = 0;
  int system_state = 0;  // a SystemState value
  bool expected_for_context = false;
  int sustained_seconds = 0;
  int agreeing_models = 0;
  int total_models = 5;
  double confidence = 0.0;  // percent, 0 to 100
};

struct StageResult {
  int stage = 0;  // 1 to 7
  bool passed = false;
  std::string message;
  double score = 0.0;
  Clock::SteadyTime time{};
};

struct PipelineResult {
  std::string pipeline_id;
  std::string anomaly_id;
  std::vector<StageResult> stages;
  int total_stages_passed = 0;
  bool alert = false;
  bool monitor = false;
  bool ignore = false;
  int rejection_stage = 1;  // stays 1 when every stage passed
  std::string rejection_reason;
  double final_confidence = 0.0;
  int processing_time_ms = 0;
};

class AlertPipeline {
 public:
  // The clock times the stages and ages the suppression memory; it must
  // outlive the pipeline.
  explicit AlertPipeline(const Clock& clock = SystemClock());
  explicit AlertPipeline(const AlertPipelineConfig& config, const Clock& clock = SystemClock());

  // Not owned; null (the default) records nothing.
  void SetDbHandler(Database::DbOperationsHandler* handler);

  // Never throws for a rejected candidate.
  PipelineResult ProcessAnomaly(const AnomalyContext& context);
  // The verdict ProcessAnomaly would give now, leaving no trace: no row, no
  // count, and stage 7 remembers nothing. For reports that only read.
  PipelineResult PreviewAnomaly(const AnomalyContext& context);
  // Logs the result and queues its row.
  void SavePipelineResult(const PipelineResult& result);

  const AlertPipelineConfig& Config() const { return config_; }

  // State names of stage 3's messages ("UNKNOWN" beyond MAINTENANCE).
  static const char* StateName(int system_state);

 private:
  struct RecentAlert {
    std::string key;
    Clock::SteadyTime time;
  };

  StageResult Deviation(const AnomalyContext& c) const;
  StageResult Correlation(const AnomalyContext& c) const;
  StageResult Context(const AnomalyContext& c) const;
  StageResult Temporal(const AnomalyContext& c) const;
  StageResult Ensemble(const AnomalyContext& c) const;
  StageResult Confidence(const AnomalyContext& c) const;
  // Remembers a generated alert for the suppression window when asked.
  StageResult Generation(const AnomalyContext& c, bool remember);
  // The seven stages with mutex_ held; `remember`: a real run (an id, and
  // stage 7's memory).
  PipelineResult RunStages(const AnomalyContext& context, bool remember);
  void PruneRecentAlerts();
  // SavePipelineResult with mutex_ held.
  void QueueResultRow(const PipelineResult& result);
  std::int64_t AgeSeconds(Clock::SteadyTime then) const;
  std::string NewPipelineId();

  const Clock& clock_;
  Database::DbOperationsHandler* db_handler_ = nullptr;  // guarded by mutex_
  const AlertPipelineConfig config_;
  std::int64_t processed_count_ = 0;        // guarded by mutex_; never wraps
  std::vector<RecentAlert> recent_alerts_;  // guarded by mutex_, oldest first
  std::mutex mutex_;
};

}  // namespace Vantorix::CHE
