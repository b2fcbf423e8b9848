// The engine's saves of learned state: contextual baselines, the learning
// progress and the state history. Each save queues an outer task on the
// database writer; when it runs there, it forms the values and hands one
// bound statement to the writer as a second task. Nothing here waits for the
// database, and no value is ever part of the statement text.

#include <cmath>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "Core/che/che_engine.h"
#include "Core/che/system_state_detector.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr const char* kProgressSql =
    "INSERT OR REPLACE INTO che_learning_progress "
    "(phase_number, phase_name, samples_collected, samples_required, "
    "progress_percentage, started_at, updated_at, last_lstm_training_sample) "
    "VALUES (?, ?, ?, ?, ?, datetime('now'), datetime('now'), ?)";

constexpr const char* kBaselineSql =
    "INSERT OR REPLACE INTO che_learned_baselines "
    "(machine_id, context_hash, component_type, samples_collected, "
    "confidence_score, cpu_range_json) VALUES ('local', ?, ?, ?, ?, ?)";

constexpr const char* kStateHistorySql =
    "INSERT INTO che_state_history (detected_state, confidence, cpu_usage, gpu_usage, memory_usage, disk_io_rate) "
    "VALUES (?, ?, 0, 0, 0, 0)";

// Full precision, so the restore reads back the saved figures.
std::string BaselineJson(const CHEEngine::ComponentBaseline& b) {
  return "{\"mean\":" + JsonNumberG(b.mean, 17) + ",\"std\":" + JsonNumberG(b.std_dev, 17) +
         ",\"min\":" + JsonNumberG(b.min, 17) + ",\"max\":" + JsonNumberG(b.max, 17) + "}";
}

}  // namespace

namespace {

// The progress row of a phase: the total count, and the phase's own progress
// (its samples against what it requires).
void WriteProgressRow(Database::DbOperationsHandler* handler, std::int32_t phase, std::int64_t total,
                      std::int64_t in_phase, std::int64_t last_training) {
  const std::int64_t required = CHEEngine::PhaseSamplesRequired(phase);
  const double progress = required > 0 ? static_cast<double>(in_phase) / static_cast<double>(required) * 100.0 : 0.0;
  handler->ExecuteQueuedBound(kProgressSql, {std::int64_t{phase}, std::string(CHEEngine::PhaseName(phase)), total,
                                             required, progress, last_training});
  VLOG_DEBUG(CHE_ENGINE, "[CHE] State saved (Phase {}, {} samples)", phase, total);
}

}  // namespace

void CHEEngine::SaveLearningProgressToDatabase() {
  Database::DbOperationsHandler* handler = Handler();
  std::weak_ptr<Lifeline> lifeline = lifeline_;
  handler->QueueWriteOperation(
      [lifeline, handler] {
        try {
          const auto held = lifeline.lock();
          if (!held) return;
          std::int32_t phase = 0;
          std::int64_t total = 0;
          std::int64_t in_phase = 0;
          std::int64_t last_training = 0;
          {
            MutexLock lock(held->mutex);
            if (held->engine == nullptr) return;
            phase = held->engine->learning_phase_.load();
            total = held->engine->total_samples_.load();
            in_phase = held->engine->samples_in_phase_.load();
            last_training = held->engine->last_lstm_training_sample_.load();
          }
          WriteProgressRow(handler, phase, total, in_phase, last_training);
        } catch (const std::exception& e) {
          std::cerr << "[CHE] Save failed: " << e.what() << std::endl;
        }
      },
      "Unknown");
}

void CHEEngine::SaveFinalLearningProgress() {
  // The worker has stopped: these are the final figures, and the engine may
  // be gone before the writer runs the save.
  Database::DbOperationsHandler* handler = Handler();
  const std::int32_t phase = learning_phase_.load();
  const std::int64_t total = total_samples_.load();
  const std::int64_t in_phase = samples_in_phase_.load();
  const std::int64_t last_training = last_lstm_training_sample_.load();
  handler->QueueWriteOperation(
      [=] {
        try {
          WriteProgressRow(handler, phase, total, in_phase, last_training);
        } catch (const std::exception& e) {
          std::cerr << "[CHE] Save failed: " << e.what() << std::endl;
        }
      },
      "Unknown");
}

void CHEEngine::SaveBaselineToDatabase(const std::string& metric_key, const ComponentBaseline& baseline,
                                       const std::string& context) {
  try {
    Database::DbOperationsHandler* handler = Handler();
    handler->QueueWriteOperation(
        [handler, key = metric_key, b = baseline, context]() {
          try {
            const double confidence = b.count > 1000 ? 0.9 : static_cast<double>(b.count) / 1000.0;
            handler->ExecuteQueuedBound(kBaselineSql,
                                        {context, key, std::int64_t{b.count}, confidence, BaselineJson(b)});
          } catch (...) {
            // A save that cannot be formed is dropped; the baseline stays in memory.
          }
        },
        "Unknown");
  } catch (...) {
  }
}

void CHEEngine::UpdateContextualBaseline(const std::string& metric_key, double value, const std::string& state_name) {
  const ComponentBaseline b = baselines_.UpdateContextual(metric_key + "_" + state_name, value, clock_.SteadyNow());
  if (b.count % 100 == 0) SaveBaselineToDatabase(metric_key, b, state_name);
}

void CHEEngine::SaveStateHistoryToDatabase() {
  const auto detector = state_detector_;
  if (!detector) return;
  QueueStateHistoryRow(detector->GetCurrentState(), detector->GetConfidence());
}

void CHEEngine::QueueStateHistoryRow(SystemState state, double confidence) {
  Database::DbOperationsHandler* handler = Handler();
  Database::DbParams params{std::string(StateToString(state)), confidence};
  handler->QueueWriteOperation(
      [handler, params = std::move(params)]() mutable {
        handler->ExecuteQueuedBound(kStateHistorySql, std::move(params));
      },
      "Unknown");
}

}  // namespace Vantorix::CHE
