// The save operations of AISaveManager: what each kind of save writes, and
// the statements' way to the database writer.

#include <cmath>
#include <exception>
#include <fstream>

#include <fmt/format.h>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_model_files.h"
#include "Core/che/state_metrics.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

using Database::DbParams;
using Database::DbValue;

// How long a save that runs off the writer thread waits for its statements.
constexpr std::int64_t kWriterWaitMs = 10000;

// REPLACE lets a new row take the place of one that collides on a unique key, where a plain INSERT
// would fail. The placeholders are bound by position, so the column order must match the value
// list in SaveBaselines.
constexpr const char* kInsertBaseline =
    "INSERT OR REPLACE INTO che_baselines "
    "(state_name, metric_name, baseline_value, std_deviation, "
    "samples_count, confidence_score, last_updated) VALUES (?, ?, ?, ?, ?, ?, ?);";

// A plain INSERT: successful saves add rows and so build up a history, unlike the baselines and
// patterns, which are replaced.
constexpr const char* kInsertLearningMetrics =
    "INSERT INTO che_learning_metrics "
    "(timestamp, total_samples_processed, total_patterns_learned, "
    "total_anomalies_detected, overall_accuracy, "
    "lstm_loss, state_detection_accuracy) VALUES (?, ?, ?, ?, ?, ?, ?);";

// The machine comes from the identity row (no row: the NOT NULL column fails
// the save). An anomaly already stored is not stored again: the engine hands
// over its recent anomalies at every save.
constexpr const char* kInsertAnomaly =
    "INSERT INTO che_anomaly_memory "
    "(machine_id, timestamp, anomaly_vector, context_state, confidence_score, anomaly_type, primary_component) "
    "SELECT (SELECT machine_id FROM machine_identity LIMIT 1), ?1, ?2, ?3, ?4, ?3, ?5 "
    "WHERE NOT EXISTS (SELECT 1 FROM che_anomaly_memory WHERE timestamp = ?1 AND anomaly_type = ?3 "
    "AND primary_component = ?5 AND anomaly_vector = ?2);";

// Sixteen columns bound by position; a column added here needs its value at the same place in
// SavePatterns.
constexpr const char* kInsertTemporalPattern =
    "INSERT OR REPLACE INTO che_temporal_patterns "
    "(pattern_id, pattern_type, hour_of_day, day_of_week, day_of_month, month_of_year, "
    "resource_patterns, typical_cpu_range, typical_memory_range, typical_disk_range, typical_network_range, "
    "occurrence_count, confidence_score, created_at, last_matched, description) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// Eleven columns, filled in this order by the second loop of SavePatterns.
constexpr const char* kInsertActivityPattern =
    "INSERT OR REPLACE INTO che_activity_patterns "
    "(pattern_id, activity_name, peak_cpu, peak_memory, peak_disk_io, "
    "typical_duration_seconds, sample_count, confidence_score, user_labeled, "
    "first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// A double for a column that may hold NULL: not-finite values become NULL.
DbValue Real(double value) { return std::isfinite(value) ? DbValue(value) : DbValue(nullptr); }
// Widens counters and times of different integer types to the one integer type that is bound.
DbValue Int(std::int64_t value) { return DbValue(value); }
// SQLite has no boolean storage class, so a flag is stored as 1 or 0.
DbValue Flag(bool value) { return DbValue(std::int64_t{value ? 1 : 0}); }

// The stored pattern type of a pattern memory granularity.
const char* PatternType(int granularity) {
  // An unlisted granularity is stored as "custom" and does not fail the save; the raw number is
  // still kept in the JSON of ResourcePatternsJson.
  switch (granularity) {
    case 0:
      return "daily";
    case 1:
      return "weekly";
    case 2:
      return "monthly";
    case 3:
      return "seasonal";
    default:
      return "custom";
  }
}

std::string RangeJson(double min, double max) {
  // Doubled braces are fmt's escape for a literal brace; the single pairs take the values.
  return fmt::format("{{\"min\":{},\"max\":{}}}", JsonNumber(min), JsonNumber(max));
}

// Used for CPU and memory, which have a typical value; disk and network ranges are written with
// the two-value form.
std::string RangeJson(double min, double max, double typical) {
  return fmt::format("{{\"min\":{},\"max\":{},\"typical\":{}}}", JsonNumber(min), JsonNumber(max), JsonNumber(typical));
}

std::string ResourcePatternsJson(const TemporalPatternRecord& p) {
  // The four ranges are built by the same RangeJson calls that fill the separate range columns in
  // SavePatterns, so a change of their format shows up in both places.
  return fmt::format("{{\"granularity\":{},\"enabled\":{},\"cpu\":{},\"memory\":{},\"disk\":{},\"network\":{}}}",
                     p.granularity, p.enabled ? "true" : "false", RangeJson(p.cpu_min, p.cpu_max, p.cpu_typical),
                     RangeJson(p.memory_min, p.memory_max, p.memory_typical), RangeJson(p.disk_min, p.disk_max),
                     RangeJson(p.network_min, p.network_max));
}

std::string AnomalyVectorJson(const RecentAnomaly& a) {
  // This text is part of the duplicate test in kInsertAnomaly. If any field changes between two
  // saves, for example resolved going from false to true, the text differs and the anomaly is
  // stored as a further row.
  return fmt::format("{{\"component_id\":{},\"severity\":{},\"confidence\":{},\"description\":{},\"resolved\":{}}}",
                     JsonString(a.component_id), a.severity, JsonNumber(a.confidence), JsonString(a.description),
                     a.resolved ? "true" : "false");
}

}  // namespace

std::int64_t AISaveManager::GetFileSize(const std::filesystem::path& path) {
  // Opened at the end, so the read position is the size. A position of -1, which tellg gives on
  // failure, is turned into 0 below; 0 can therefore also mean an empty file.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return 0;
  const auto size = static_cast<std::int64_t>(file.tellg());
  return size < 0 ? 0 : size;
}

// Common precondition of the database saves. The engine pointer is fetched once and handed out, so
// the caller keeps working with one engine even if Initialize sets another meanwhile.
bool AISaveManager::DatabaseSaveReady(SaveFacade** engine) {
  *engine = Engine();
  if (*engine == nullptr || DbHandler() == nullptr) {
    SetLastError("CHE engine or DB handler not initialized");
    return false;
  }
  return true;
}

bool AISaveManager::SaveAIModels() {
  SaveFacade* engine = Engine();
  if (engine == nullptr) {
    SetLastError("CHE engine not initialized");
    return false;
  }
  // The LSTM's own writer takes no lock: two model saves (a batch and the
  // emergency save at stop) must not write one file at once.
  std::lock_guard lock(model_file_mutex_);
  const std::filesystem::path folder = engine->ModelFolder();
  // The two models are independent: a failed LSTM save does not keep the neural network from being
  // written, but either failure makes the result false. With no model to write the result is true.
  bool ok = true;
  // A folder that cannot be made fails the writes below, which report it.
  if (engine->HasLstm() && engine->IsLstmTrained()) {
    EnsurePrivateFolder(folder);
    const auto path = folder / "lstm_model.dat";
    // The engine writes the file; the size is read back just for the log line.
    if (engine->SaveLstmModel(path)) {
      VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] LSTM model saved: {} bytes", GetFileSize(path));
    } else {
      ok = false;
      SetLastError("Failed to save LSTM model");
    }
  }
  if (engine->HasNeuralNetwork()) {
    EnsurePrivateFolder(folder);
    const auto path = folder / "neural_network.dat";
    if (engine->SaveNeuralNetwork(path)) {
      VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Neural network saved: {} bytes", GetFileSize(path));
    } else {
      ok = false;
      // Replaces the LSTM's message if both saves failed, as one error text is kept.
      SetLastError("Failed to save neural network");
    }
  }
  return ok;
}

bool AISaveManager::SaveBehavioralSignatures() {
  SaveFacade* engine = nullptr;
  if (!DatabaseSaveReady(&engine)) return false;
  if (!engine->HasBehavioralCollector()) {
    SetLastError("Behavioral collector not initialized");
    return false;
  }
  engine->SaveBehavioralSignatures();
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Behavioral signatures saved");
  // True means that the engine's call returned without throwing; its outcome is not checked here.
  // SaveThresholds and SaveStateHistory report success in the same way.
  return true;
}

bool AISaveManager::SaveThresholds() {
  SaveFacade* engine = nullptr;
  if (!DatabaseSaveReady(&engine)) return false;
  if (!engine->HasThresholdManager()) return false;
  engine->SaveAllThresholds();
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Adaptive thresholds saved");
  return true;
}

bool AISaveManager::SaveStateHistory() {
  SaveFacade* engine = nullptr;
  if (!DatabaseSaveReady(&engine)) return false;
  engine->SaveStateHistoryToDatabase();
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] State history saved");
  return true;
}

bool AISaveManager::SaveBaselines() {
  SaveFacade* engine = nullptr;
  if (!DatabaseSaveReady(&engine)) return false;
  const BaselineSnapshot snapshot = engine->GetBaselineSnapshot();
  // Read once, so that all rows of this save carry the same time.
  const std::int64_t now = clock_.UnixSeconds();
  struct Row {
    const char* metric;
    double mean;
    double std_deviation;
    bool wanted;
  };
  // The snapshot supplies the means, while the deviations are fixed at 5 or 10. The GPU row is
  // wanted for a mean above 0; a NaN fails that comparison, so it is skipped here without the
  // warning below.
  const Row rows[] = {
      {"cpu_usage", snapshot.cpu, 5.0, true},
      {"memory_usage", snapshot.memory, 5.0, true},
      {"gpu_usage", snapshot.gpu, 5.0, snapshot.gpu > 0.0},
      {"disk_io_rate", snapshot.disk, 10.0, true},
      {"network_usage", snapshot.network, 10.0, true},
  };
  std::vector<BoundStatement> statements;
  for (const Row& row : rows) {
    if (!row.wanted) continue;
    if (!std::isfinite(row.mean)) {
      // baseline_value must not be NULL: the stored row of this metric stays.
      VLOG_WARN(CHE_ENGINE, "[SAVE_MANAGER] Baseline {} left out: its mean is not a finite number", row.metric);
      continue;
    }
    // Sample count and confidence belong to the snapshot as a whole and are repeated on each row.
    // A confidence that is not finite becomes NULL through Real, whereas the mean was tested
    // above.
    statements.push_back({kInsertBaseline,
                          {std::string("NORMAL"), std::string(row.metric), row.mean, row.std_deviation,
                           Int(snapshot.sample_count), Real(snapshot.confidence), Int(now)}});
  }
  const bool ok = ExecuteTransaction(statements, "SaveBaselines");
  if (ok) VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Component baselines saved (5 components)");
  return ok;
}

bool AISaveManager::SaveLearningMetrics() {
  SaveFacade* engine = nullptr;
  if (!DatabaseSaveReady(&engine)) return false;
  const double confidence = engine->GetLearningConfidence();
  const EngineStatistics stats = engine->GetStatistics();
  // Values follow the column order of kInsertLearningMetrics: the engine's learning confidence is
  // what lands in state_detection_accuracy.
  return ExecuteSQL(
      {kInsertLearningMetrics,
       {Int(clock_.UnixSeconds()), Int(stats.total_samples_processed), Int(stats.patterns_learned),
        Int(stats.total_anomalies_detected), Real(stats.overall_accuracy), Real(stats.lstm_loss), Real(confidence)}},
      "SaveLearningMetrics");
}

bool AISaveManager::SaveAnomalies() {
  SaveFacade* engine = nullptr;
  if (!DatabaseSaveReady(&engine)) return false;
  const std::vector<RecentAnomaly> anomalies = engine->GetRecentAnomalies(100);
  // Nothing to store is a success, and the writer is not involved.
  if (anomalies.empty()) return true;
  std::vector<BoundStatement> statements;
  for (const RecentAnomaly& a : anomalies) {
    // Tested here because the confidence is bound directly and not through Real, which would turn
    // it into NULL.
    if (!std::isfinite(a.confidence)) {
      VLOG_WARN(CHE_ENGINE, "[SAVE_MANAGER] Anomaly of {} at {} left out: its confidence is not a finite number",
                a.component_type, a.timestamp);
      continue;
    }
    // Five values fill six columns: ?3, the anomaly type, is used for context_state as well as
    // anomaly_type. The order must match the numbers in kInsertAnomaly, where ?1, ?2, ?3 and ?5
    // also form the duplicate test.
    statements.push_back(
        {kInsertAnomaly, {Int(a.timestamp), AnomalyVectorJson(a), a.anomaly_type, a.confidence, a.component_type}});
  }
  // One failing insert undoes the whole set. A retry can then send the anomalies again, since
  // those already stored are filtered out by the statement itself.
  const bool ok = ExecuteTransaction(statements, "SaveAnomalies");
  if (ok) VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Anomalies saved: {} records", anomalies.size());
  return ok;
}

bool AISaveManager::SavePatterns() {
  SaveFacade* engine = nullptr;
  if (!DatabaseSaveReady(&engine)) return false;
  if (!engine->HasPatternMemory()) {
    SetLastError("Pattern memory not initialized");
    return false;
  }
  const auto temporal = engine->GetTemporalPatterns();
  const auto activity = engine->GetActivityPatterns();
  // Both kinds of pattern go into one list and so into one transaction: either both tables are
  // updated or neither is.
  std::vector<BoundStatement> statements;
  for (const TemporalPatternRecord& p : temporal) {
    // The two times are kept in ticks and stored in whole seconds; the fraction is cut off, so
    // ticks worth 2.5 s are stored as 2.
    statements.push_back({kInsertTemporalPattern,
                          {p.pattern_id, std::string(PatternType(p.granularity)), Int(p.hour_of_day),
                           Int(p.day_of_week), Int(p.day_of_month), Int(p.month_of_year), ResourcePatternsJson(p),
                           RangeJson(p.cpu_min, p.cpu_max, p.cpu_typical),
                           RangeJson(p.memory_min, p.memory_max, p.memory_typical), RangeJson(p.disk_min, p.disk_max),
                           RangeJson(p.network_min, p.network_max), Int(p.occurrence_count), Real(p.confidence),
                           Int(p.created_at / kTicksPerSecond), Int(p.last_matched / kTicksPerSecond), p.description}});
  }
  for (const ActivityPatternRecord& p : activity) {
    statements.push_back(
        {kInsertActivityPattern,
         {p.pattern_id, p.activity_name, Real(p.peak_cpu), Real(p.peak_memory), Real(p.peak_disk),
          Int(p.typical_duration_seconds), Int(p.sample_count), Real(p.confidence), Flag(p.user_labeled),
          Int(p.first_seen / kTicksPerSecond), Int(p.last_seen / kTicksPerSecond)}});
  }
  // With no patterns at all the transaction is skipped and the save counts as done.
  if (!statements.empty() && !ExecuteTransaction(statements, "SavePatterns")) return false;
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Patterns saved: {} temporal, {} activity", temporal.size(), activity.size());
  return true;
}

bool AISaveManager::SaveFullCheckpoint() {
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Full checkpoint started...");
  bool ok = true;
  // The save stands before "&& ok" so that it runs even after an earlier failure; written the
  // other way round, the first failure would skip the rest. If the patterns fail, the other seven
  // saves still run, the result is false, and a retry repeats all eight.
  ok = SaveAIModels() && ok;
  ok = SavePatterns() && ok;
  ok = SaveBehavioralSignatures() && ok;
  ok = SaveBaselines() && ok;
  ok = SaveThresholds() && ok;
  ok = SaveLearningMetrics() && ok;
  ok = SaveStateHistory() && ok;
  ok = SaveAnomalies() && ok;
  if (!ok) {
    VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] Full checkpoint failed: {}", GetLastError());
    return false;
  }
  // Reached when all eight saves succeeded. This call and the next just queue writer tasks, so the
  // success message below can appear before they have run.
  CheckpointWAL();
  OptimizeDatabase();
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Full checkpoint completed successfully");
  return true;
}

bool AISaveManager::ExecuteSQL(const BoundStatement& statement, const std::string& operation) {
  // A single statement is atomic in SQLite by itself, so it needs no transaction around it.
  return RunStatements({statement}, false, operation);
}

bool AISaveManager::ExecuteTransaction(const std::vector<BoundStatement>& statements, const std::string& operation) {
  return RunStatements(statements, true, operation);
}

bool AISaveManager::RunStatements(const std::vector<BoundStatement>& statements, bool in_transaction,
                                  const std::string& operation) {
  Database::DbOperationsHandler* db = DbHandler();
  if (db == nullptr) {
    SetLastError("Database handler not initialized");
    return false;
  }
  auto* writer = Database::DbWriteQueue::GetInstance();
  // A caller already on the writer's thread is exempt from the running test, so a batch executing
  // there can still write its statements.
  if (!writer->IsWorkerThread() && !writer->IsRunning()) {
    SetLastError("Database writer not running");
    return false;
  }
  // Shared with the task: after a time-out it may still run, and then must
  // not touch this frame. The error text is read only once done is set.
  struct Outcome {
    // A copy, because the caller's list may be gone by the time a late task runs.
    std::vector<BoundStatement> statements;
    std::string error;
    std::atomic<bool> done{false};
  };
  auto outcome = std::make_shared<Outcome>();
  outcome->statements = statements;
  // Waits up to kWriterWaitMs for the task. The lambda holds the outcome by shared pointer and
  // uses nothing of this object, so it may finish after the caller has given up.
  const bool ok = db->RunOnWriterAndWait(
      [outcome, in_transaction] {
        auto* manager = Database::SQLiteManager::GetInstance();
        // The statement wrapper only: the facade's mutex must never be taken
        // under the connection lock the transaction holds.
        auto run = [&]() -> bool {
          // Failures leave as false with a text in outcome->error. Inside a transaction that false
          // is what causes the rollback of the statements already executed.
          try {
            for (const BoundStatement& s : outcome->statements) {
              auto statement = manager->CreateStatement(s.sql);
              if (!statement || !statement->IsPrepared()) {
                outcome->error = "Failed to prepare statement: " + manager->GetLastError();
                return false;
              }
              for (std::size_t i = 0; i < s.params.size(); ++i) {
                // SQLite numbers parameters from 1 while the list starts at 0: params[0] goes to
                // ?1.
                if (!statement->BindValue(static_cast<int>(i + 1), s.params[i])) {
                  outcome->error = "Failed to bind value: " + manager->GetLastError();
                  return false;
                }
              }
              if (!statement->Execute()) {
                outcome->error = manager->GetLastError();
                return false;
              }
            }
            return true;
          } catch (const std::exception& e) {
            outcome->error = e.what();
            return false;
          }
        };
        bool result = false;
        if (in_transaction) {
          result = manager->ExecuteTransaction(run);
          // A text set by run names the failing step and is kept. It is empty when run itself did
          // not fail, for instance if the commit did.
          if (!result && outcome->error.empty()) outcome->error = "Transaction failed: " + manager->GetLastError();
        } else {
          result = run();
        }
        // Must stay the last write to the outcome: the release here pairs with the acquire load
        // below, so a caller that sees done also sees the finished error text.
        outcome->done.store(true, std::memory_order_release);
        return result;
      },
      kWriterWaitMs, operation);
  if (!ok) {
    // Without done the task may still be writing error, so the text is not read and a general
    // message is used. A false result then does not prove that nothing was stored: the task can
    // still complete later.
    if (outcome->done.load(std::memory_order_acquire)) {
      SetLastError(outcome->error.empty() ? operation + " failed" : outcome->error);
    } else {
      SetLastError(operation + ": the database writer did not complete the write in time");
    }
    VLOG_WARN(CHE_ENGINE, "[SAVE_MANAGER] {} failed: {}", operation, GetLastError());
  }
  return ok;
}

void AISaveManager::CheckpointWAL() {
  Database::DbOperationsHandler* db = DbHandler();
  if (db == nullptr) return;
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Executing WAL checkpoint...");
  // Queued and not awaited, because CountProcessed calls this from inside a writer task. PASSIVE
  // copies what it can from the log into the database without waiting for readers or writers. The
  // lambda captures nothing, so it needs no Lifeline.
  db->QueueWriteOperation([] { Database::SQLiteManager::GetInstance()->PerformCheckpoint("PASSIVE"); },
                          "WAL_Checkpoint");
}

void AISaveManager::OptimizeDatabase() {
  Database::DbOperationsHandler* db = DbHandler();
  if (db == nullptr) return;
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Optimizing database...");
  db->QueueWriteOperation([] { Database::SQLiteManager::GetInstance()->ExecuteSQL("PRAGMA optimize;"); },
                          "Database_Optimize");
}

}  // namespace Vantorix::CHE
