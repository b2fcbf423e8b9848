// The restore of learned state at start, and the daily clean-up of the
// engine's tables that it schedules. Reads run on the calling thread through
// the database facade; the clean-up runs on the writer thread.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kCleanupIntervalSeconds = 86400;

// A stored integer (NULL reads as empty text, and as 0).
std::int64_t ToInt64(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) {
    // A REAL column written as "3000.0" still reads as its whole part.
    const double real = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(real)) return 0;
    return static_cast<std::int64_t>(std::clamp(real, -9.2e18, 9.2e18));
  }
  return value;
}

std::int32_t TextToCount(const std::string& text) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(ToInt64(text), 0, std::numeric_limits<std::int32_t>::max()));
}

double TextToDouble(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() || !std::isfinite(value) ? 0.0 : value;
}

// The number after the first occurrence of the marker; 0 when the marker is
// missing or no finite number follows it.
double RangeValue(const std::string& json, const char* marker) {
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) return 0.0;
  return TextToDouble(json.substr(at + std::char_traits<char>::length(marker)));
}

std::string Cell(const Database::DbRows& rows, std::size_t row, std::size_t column) {
  return row < rows.size() && column < rows[row].size() ? rows[row][column] : std::string();
}

// Rows of a query; none when it cannot be prepared.
Database::DbRows Query(Database::DbOperationsHandler* handler, const std::string& sql) {
  Database::DbRows rows;
  if (!handler->QueryRows(sql, rows).success) rows.clear();
  return rows;
}

// The sample count a restored baseline stands for, with the running sum of
// squared differences it implies, so later updates keep its spread.
void RestoreSpread(CHEEngine::ComponentBaseline& b, double std_dev, std::int32_t count) {
  b.std_dev = std_dev;
  b.variance = std_dev * std_dev;
  b.count = count;
  b.m2 = count > 1 ? b.variance * (count - 1) : 0.0;
}

}  // namespace

void CHEEngine::LoadLearningDataFromDatabase() {
  Database::DbOperationsHandler* handler = Handler();
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Loading saved learning data (crash recovery mode)...");

  // The clean-up runs when no state was recorded for a day: the newest
  // state-history row measures it (an empty table reads as 0, long ago).
  Database::DbRows newest;
  bool cleanup = false;
  if (handler->QueryRows("SELECT MAX(timestamp) FROM che_state_history", newest).success && !newest.empty()) {
    cleanup = clock_.UnixSeconds() - ToInt64(Cell(newest, 0, 0)) > kCleanupIntervalSeconds;
  }
  if (cleanup) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE] Running daily database cleanup...");
    QueueDailyCleanup();
  } else {
    VLOG_DEBUG(CHE_ENGINE, "[CHE] Skipping cleanup (ran recently)");
  }

  const Database::DbRows progress =
      Query(handler,
            "SELECT phase_number, samples_collected, last_lstm_training_sample, last_lstm_training_sample IS NULL "
            "FROM che_learning_progress ORDER BY updated_at DESC, phase_number DESC LIMIT 1");
  if (!progress.empty()) {
    // A phase outside the table is taken as the nearest phase it has.
    const auto phase = static_cast<std::int32_t>(std::clamp<std::int64_t>(ToInt64(Cell(progress, 0, 0)), 0, 4));
    const std::int64_t total = std::max<std::int64_t>(0, ToInt64(Cell(progress, 0, 1)));
    learning_phase_ = phase;
    total_samples_ = total;
    if (Cell(progress, 0, 3) == "0") {
      last_lstm_training_sample_ = ToInt64(Cell(progress, 0, 2));
      VLOG_DEBUG(CHE_ENGINE, "[CHE] Last LSTM training was at sample: {}", last_lstm_training_sample_.load());
    }
    std::int64_t below = 0;
    for (std::int32_t p = 0; p < phase; ++p) below += PhaseSamplesRequired(p);
    samples_in_phase_ = std::max<std::int64_t>(0, total - below);
    VLOG_DEBUG(CHE_ENGINE, "[CHE] ??? Restored from database: Phase {} with {} total samples (phase progress: {}/{})",
               phase, total, samples_in_phase_.load(), PhaseSamplesRequired(phase));
  } else {
    VLOG_DEBUG(CHE_ENGINE, "[CHE] No previous learning data found - starting fresh");
  }

  const Database::DbRows patterns = Query(handler, "SELECT COUNT(*) FROM che_temporal_patterns");
  if (!patterns.empty()) patterns_learned_ = TextToCount(Cell(patterns, 0, 0));
  const Database::DbRows signatures = Query(handler, "SELECT COUNT(*) FROM che_behavioral_signatures");
  if (!signatures.empty()) signatures_learned_ = TextToCount(Cell(signatures, 0, 0));

  LoadLearningProgressFromDatabase();

  const Database::DbRows anomalies = Query(handler, "SELECT COUNT(*) FROM che_anomaly_memory");
  if (!anomalies.empty()) anomalies_detected_ = ToInt64(Cell(anomalies, 0, 0));
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Loaded {} patterns, {} signatures, {} anomalies from database",
             patterns_learned_.load(), signatures_learned_.load(), anomalies_detected_.load());

  if (state_detector_) {
    const Database::DbRows states = Query(
        handler,
        "SELECT detected_state, confidence, state_duration_seconds FROM che_state_history ORDER BY timestamp DESC "
        "LIMIT 10");
    if (!states.empty()) VLOG_DEBUG(CHE_ENGINE, "[CHE] Last known state: {}", Cell(states, 0, 0));
  }
}

void CHEEngine::LoadLearningProgressFromDatabase() {
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Loading learning progress from database...");
  Database::SQLiteManager* manager = Database::SQLiteManager::GetInstance();
  if (!manager->IsInitialized() || !manager->IsOpen()) return;
  Database::DbOperationsHandler* handler = Handler();

  // Contextual baselines were saved from the contextual table under
  // (metric key, state): they go back there under metric key + "_" + state.
  const Database::DbRows baselines =
      Query(handler,
            "SELECT machine_id, context_hash, component_type, cpu_range_json, gpu_range_json, memory_range_json, "
            "samples_collected, confidence_score FROM che_learned_baselines WHERE cpu_range_json IS NOT NULL");
  baselines_.WithTables([&](BaselineTables::Table&, BaselineTables::Table& contextual) {
    for (const auto& row : baselines) {
      if (row.size() < 8) continue;
      const std::string& json = row[3];
      ComponentBaseline& b = contextual[row[2] + "_" + row[1]];
      b.mean = RangeValue(json, "\"mean\":");
      b.min = RangeValue(json, "\"min\":");
      b.max = RangeValue(json, "\"max\":");
      RestoreSpread(b, RangeValue(json, "\"std\":"), TextToCount(row[6]));
    }
  });
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Loaded {} learned baselines from database", baselines.size());

  const Database::DbRows signatures =
      Query(handler,
            "SELECT process_name, avg_cpu_usage, avg_memory_mb, avg_io_mbps, category, trust_score, execution_count "
            "FROM che_behavioral_signatures");
  baselines_.WithTables([&](BaselineTables::Table& running, BaselineTables::Table&) {
    for (const auto& row : signatures) {
      if (row.size() < 7) continue;
      ComponentBaseline& b = running["process_" + row[0]];
      b.mean = TextToDouble(row[1]);
      b.min = TextToDouble(row[3]);
      b.max = TextToDouble(row[5]);
      RestoreSpread(b, TextToDouble(row[2]) / 100.0, TextToCount(row[6]));
    }
  });
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Loaded {} behavioral signatures from database", signatures.size());

  const Database::DbRows temporal =
      Query(handler, "SELECT pattern_type, occurrence_count, confidence_score FROM che_temporal_patterns");
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Loaded {} temporal patterns from database", temporal.size());
  const Database::DbRows history =
      Query(handler,
            "SELECT detected_state, confidence, cpu_usage, memory_usage, gpu_usage FROM che_state_history "
            "ORDER BY timestamp DESC LIMIT 100");
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Loaded {} recent state history entries", history.size());
  VLOG_DEBUG(CHE_ENGINE, "[CHE] ??? Learning progress fully restored from database!");
}

void CHEEngine::QueueDailyCleanup() {
  Database::DbOperationsHandler* handler = Handler();
  // The engine stamps its pipeline, anomaly and signature rows with its own
  // clock, so their ages are measured on it too, read now: the deletions run
  // later, queued behind rows the engine writes meanwhile, and a cut-off from
  // another clock would take those rows when the two clocks disagree. The
  // state history is stamped by the database, and aged by it.
  const std::int64_t now = clock_.UnixSeconds();
  handler->QueueWriteOperation(
      [handler, now] {
        handler->ExecuteQueuedBound(
            "DELETE FROM che_state_history WHERE timestamp < CAST(strftime('%s', 'now') AS INTEGER) - ?",
            {std::int64_t{30} * 86400});
        handler->ExecuteQueuedBound(
            "DELETE FROM che_anomaly_memory WHERE timestamp < ? "
            "AND (user_feedback IS NULL OR user_feedback != 'confirmed')",
            {now - std::int64_t{90} * 86400});
        handler->ExecuteQueuedBound(
            "DELETE FROM che_temporal_patterns WHERE pattern_id NOT IN (SELECT pattern_id FROM "
            "che_temporal_patterns ORDER BY confidence_score DESC, last_matched DESC LIMIT ?)",
            {std::int64_t{100}});
        handler->ExecuteQueuedBound("DELETE FROM che_behavioral_signatures WHERE last_seen < ? AND trust_score < 0.8",
                                    {now - std::int64_t{60} * 86400});
        try {
          const std::int32_t hours = ConfigManager::GetInstance().GetConfig()->DB_RETAIN_CHE_PIPELINE_HOURS;
          if (hours > 0) {
            handler->ExecuteQueuedBound("DELETE FROM che_alert_pipeline WHERE timestamp < ?",
                                        {now - std::int64_t{hours} * 3600});
          }
        } catch (...) {
          // Pipeline rows then wait for the next clean-up.
        }
        // Queued behind the deletions, so it is written once they ran.
        handler->QueueWriteOperation([] { VLOG_DEBUG(CHE_ENGINE, "[CHE] Database cleanup completed"); }, "CHE");
      },
      "Unknown");
}

}  // namespace Vantorix::CHE
