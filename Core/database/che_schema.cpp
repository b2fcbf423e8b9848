/*
 * Creates the SQLite tables, indexes and starting rows of the che_ group by running fixed SQL
 * texts through the shared SQLiteManager. CreateAllCHETables is the entry point: it checks the
 * connection, then runs the learning tables, the cloud-statistics table and its row, the
 * enhancement tables, and last the remaining indexes, since an index needs its table. The
 * statements use IF NOT EXISTS or OR IGNORE, so a repeated run leaves existing tables and rows
 * alone. A table that fails ends the run with false, while an enhancement index or the default
 * thresholds may fail with only a log line.
 */
#include "Core/database/che_schema.h"

#include "Core/database/db_log.h"
#include "Core/database/sqlite_manager.h"

namespace Vantorix::Database::CHE {
namespace {

// Default for text keys: 16 random bytes written as 32 lowercase hex characters, computed by
// SQLite for each row that is inserted without an id. It is a macro because it is pasted between
// string literals that the compiler joins into one text, and the outer parentheses are needed
// because SQLite accepts an expression as a DEFAULT only in parentheses.
#define RANDOM_ID "(lower(hex(randomblob(16))))"
// Current time in whole Unix seconds. strftime returns text, which the INTEGER affinity of the
// columns using it turns into a number on storage. As a DEFAULT it is applied on insert only: an
// UPDATE that should move last_seen or last_updated has to set the column itself.
#define NOW "(strftime('%s', 'now'))"

// IF NOT EXISTS compares the table name only, so a column added to one of these texts does not
// reach a database that already has the table. Times are integer Unix seconds except in
// che_learning_progress, whose started_at, updated_at and completed_at are text, with updated_at
// defaulting to the datetime('now') form; the two kinds cannot be compared directly. The lists for
// category, state_name and pattern_type are enforced by the database, so a new value must be added
// there before code can store it. The WITHOUT ROWID tables are stored by their composite key and
// have no rowid to query.
constexpr const char* kLearningTables[] = {
    "CREATE TABLE IF NOT EXISTS che_learned_baselines ("
    " machine_id TEXT NOT NULL, context_hash TEXT NOT NULL, component_type TEXT NOT NULL,"
    " cpu_range_json TEXT, gpu_range_json TEXT, memory_range_json TEXT, disk_io_range_json TEXT,"
    " temp_range_json TEXT, network_range_json TEXT,"
    " samples_collected INTEGER DEFAULT 0, confidence_score REAL DEFAULT 0.0,"
    " last_updated INTEGER DEFAULT " NOW
    ", learning_phase INTEGER DEFAULT 1,"
    " state_type TEXT, time_of_day INTEGER, day_type TEXT,"
    " PRIMARY KEY (machine_id, context_hash, component_type)) WITHOUT ROWID;",

    "CREATE TABLE IF NOT EXISTS che_context_mapping ("
    " context_hash TEXT PRIMARY KEY, state_type TEXT NOT NULL, time_range TEXT, day_type TEXT,"
    " process_context TEXT, description TEXT, created_at INTEGER DEFAULT " NOW ");",

    "CREATE TABLE IF NOT EXISTS che_seasonal_temp_baselines ("
    " component_type TEXT NOT NULL, hour_of_day INTEGER NOT NULL, load_band INTEGER NOT NULL,"
    " mean_temp REAL NOT NULL, sample_count INTEGER NOT NULL,"
    " last_updated INTEGER NOT NULL DEFAULT (strftime('%s','now')),"
    " PRIMARY KEY (component_type, hour_of_day, load_band));",

    "CREATE TABLE IF NOT EXISTS che_behavioral_signatures ("
    " signature_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", machine_id TEXT NOT NULL,"
    " process_name TEXT NOT NULL, process_path TEXT,"
    " cpu_signature TEXT, memory_signature TEXT, io_signature TEXT, network_signature TEXT, gpu_signature TEXT,"
    " avg_cpu_usage REAL, avg_memory_mb REAL, avg_io_mbps REAL, avg_network_mbps REAL,"
    " typical_duration_seconds INTEGER,"
    " category TEXT DEFAULT 'unknown', trust_score REAL DEFAULT 0.5, anomaly_count INTEGER DEFAULT 0,"
    " first_seen INTEGER DEFAULT " NOW ", last_seen INTEGER DEFAULT " NOW
    ", execution_count INTEGER DEFAULT 1,"
    " CHECK (category IN ('trusted', 'suspicious', 'malware', 'unknown', 'system', 'normal')));",

    "CREATE TABLE IF NOT EXISTS che_process_relationships ("
    " relationship_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", parent_process TEXT NOT NULL,"
    " child_process TEXT NOT NULL, relationship_type TEXT, correlation_strength REAL,"
    " occurrence_count INTEGER DEFAULT 1, last_seen INTEGER DEFAULT " NOW
    ","
    " UNIQUE(parent_process, child_process));",

    "CREATE TABLE IF NOT EXISTS che_anomaly_memory ("
    " anomaly_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", machine_id TEXT NOT NULL,"
    " timestamp INTEGER NOT NULL DEFAULT " NOW
    ","
    " anomaly_vector TEXT NOT NULL, context_state TEXT NOT NULL, confidence_score REAL NOT NULL, anomaly_type TEXT,"
    " primary_component TEXT, secondary_components TEXT,"
    " suspected_cause TEXT, contributing_factors TEXT, correlation_ids TEXT,"
    " alert_generated INTEGER DEFAULT 0, suppression_reason TEXT,"
    " user_feedback TEXT, actual_issue INTEGER, false_positive INTEGER DEFAULT 0,"
    " pattern_updated INTEGER DEFAULT 0, similar_anomalies TEXT, learning_applied INTEGER DEFAULT 0,"
    " CHECK (user_feedback IN (NULL, 'confirmed', 'false_positive', 'ignored')));",

    "CREATE TABLE IF NOT EXISTS che_anomaly_patterns ("
    " pattern_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", pattern_signature TEXT NOT NULL UNIQUE,"
    " pattern_type TEXT NOT NULL,"
    " component_involvement TEXT, typical_duration_seconds INTEGER, severity_score REAL,"
    " occurrence_count INTEGER DEFAULT 1, false_positive_count INTEGER DEFAULT 0,"
    " true_positive_count INTEGER DEFAULT 0, accuracy_rate REAL DEFAULT 0.0,"
    " recommended_action TEXT, auto_resolve INTEGER DEFAULT 0,"
    " last_seen INTEGER DEFAULT " NOW ", created_at INTEGER DEFAULT " NOW ");",

    "CREATE TABLE IF NOT EXISTS che_state_definitions ("
    " state_name TEXT PRIMARY KEY,"
    " cpu_min REAL, cpu_max REAL, cpu_variance_max REAL, gpu_min REAL, gpu_max REAL,"
    " memory_change_rate REAL, memory_stable INTEGER DEFAULT 0, disk_io_min REAL, disk_io_max REAL,"
    " key_processes TEXT, exclude_processes TEXT,"
    " priority INTEGER DEFAULT 5, enabled INTEGER DEFAULT 1, custom_defined INTEGER DEFAULT 0,"
    " CHECK (state_name IN ('IDLE', 'WORKING', 'GAMING', 'STREAMING', 'COMPILING', 'MAINTENANCE',"
    " 'CRYPTO_MINING', 'INFECTED', 'CUSTOM')));",

    "CREATE TABLE IF NOT EXISTS che_state_history ("
    " history_id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL DEFAULT " NOW
    ","
    " detected_state TEXT NOT NULL, confidence REAL NOT NULL,"
    " cpu_usage REAL, gpu_usage REAL, memory_usage REAL, disk_io_rate REAL, active_processes TEXT,"
    " previous_state TEXT, state_duration_seconds INTEGER, transition_smooth INTEGER DEFAULT 1);",

    "CREATE TABLE IF NOT EXISTS che_state_transitions ("
    " from_state TEXT NOT NULL, to_state TEXT NOT NULL,"
    " transition_count INTEGER DEFAULT 1, avg_duration_seconds INTEGER, min_duration_seconds INTEGER,"
    " max_duration_seconds INTEGER,"
    " typical_time_of_day INTEGER, typical_day_of_week INTEGER, trigger_processes TEXT,"
    " last_occurred INTEGER DEFAULT " NOW
    ","
    " PRIMARY KEY (from_state, to_state)) WITHOUT ROWID;",

    "CREATE TABLE IF NOT EXISTS che_baselines ("
    " state_name TEXT NOT NULL, metric_name TEXT NOT NULL, baseline_value REAL NOT NULL,"
    " std_deviation REAL DEFAULT 0, samples_count INTEGER DEFAULT 0, confidence_score REAL DEFAULT 0,"
    " last_updated INTEGER DEFAULT " NOW
    ","
    " PRIMARY KEY (state_name, metric_name)) WITHOUT ROWID;",

    "CREATE TABLE IF NOT EXISTS che_temporal_patterns ("
    " pattern_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", pattern_type TEXT NOT NULL,"
    " hour_of_day INTEGER, day_of_week INTEGER, day_of_month INTEGER, month_of_year INTEGER,"
    " resource_patterns TEXT, typical_cpu_range TEXT, typical_memory_range TEXT, typical_disk_range TEXT,"
    " typical_network_range TEXT,"
    " occurrence_count INTEGER DEFAULT 1, confidence_score REAL DEFAULT 0.5,"
    " last_matched INTEGER DEFAULT " NOW ", created_at INTEGER DEFAULT " NOW
    ","
    " description TEXT, auto_detected INTEGER DEFAULT 1,"
    " CHECK (pattern_type IN ('daily', 'weekly', 'monthly', 'seasonal', 'custom')));",

    "CREATE TABLE IF NOT EXISTS che_activity_patterns ("
    " pattern_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", activity_name TEXT NOT NULL,"
    " process_sequence TEXT, resource_sequence TEXT, typical_duration_seconds INTEGER,"
    " peak_cpu REAL, peak_memory REAL, peak_disk_io REAL, total_network_mb REAL,"
    " sample_count INTEGER DEFAULT 1, confidence_score REAL DEFAULT 0.5, variation_tolerance REAL DEFAULT 0.2,"
    " first_seen INTEGER DEFAULT " NOW ", last_seen INTEGER DEFAULT " NOW
    ", user_labeled INTEGER DEFAULT 0,"
    " UNIQUE(activity_name));",

    "CREATE TABLE IF NOT EXISTS che_environmental_patterns ("
    " pattern_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ","
    " ambient_temp_range TEXT, power_state TEXT, network_state TEXT, external_devices TEXT,"
    " cpu_temp_correlation REAL, performance_impact REAL, throttling_likelihood REAL,"
    " occurrence_count INTEGER DEFAULT 1, last_seen INTEGER DEFAULT " NOW
    ","
    " season TEXT, location_hint TEXT);",

    "CREATE TABLE IF NOT EXISTS che_learning_stages ("
    " stage_number INTEGER PRIMARY KEY, stage_name TEXT NOT NULL UNIQUE,"
    " min_hours_required REAL NOT NULL, min_samples_required INTEGER NOT NULL, min_patterns_required INTEGER,"
    " hours_collected REAL DEFAULT 0, samples_collected INTEGER DEFAULT 0, patterns_identified INTEGER DEFAULT 0,"
    " started_at INTEGER, completed_at INTEGER, is_active INTEGER DEFAULT 0, is_complete INTEGER DEFAULT 0,"
    " current_accuracy REAL DEFAULT 0.0, target_accuracy REAL NOT NULL,"
    " false_positive_rate REAL, false_negative_rate REAL,"
    " CHECK (stage_number BETWEEN 1 AND 5));",

    "CREATE TABLE IF NOT EXISTS che_learning_progress ("
    " phase_number INTEGER PRIMARY KEY, phase_name TEXT NOT NULL,"
    " samples_collected INTEGER DEFAULT 0, samples_required INTEGER NOT NULL,"
    " progress_percentage REAL DEFAULT 0.0, patterns_learned INTEGER DEFAULT 0, confidence_score REAL DEFAULT 0.0,"
    " started_at TEXT, updated_at TEXT DEFAULT (datetime('now')), completed_at TEXT,"
    " is_active INTEGER DEFAULT 0, is_complete INTEGER DEFAULT 0, last_lstm_training_sample INTEGER DEFAULT 0);",

    "CREATE TABLE IF NOT EXISTS che_learning_metrics ("
    " metric_id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL DEFAULT " NOW
    ","
    " total_learning_hours REAL DEFAULT 0, total_samples_processed INTEGER DEFAULT 0,"
    " total_patterns_learned INTEGER DEFAULT 0, total_anomalies_detected INTEGER DEFAULT 0,"
    " overall_accuracy REAL DEFAULT 0.0, cpu_prediction_accuracy REAL DEFAULT 0.0,"
    " memory_prediction_accuracy REAL DEFAULT 0.0, disk_prediction_accuracy REAL DEFAULT 0.0,"
    " network_prediction_accuracy REAL DEFAULT 0.0,"
    " lstm_loss REAL, state_detection_accuracy REAL, pattern_recognition_rate REAL,"
    " user_confirmations INTEGER DEFAULT 0, user_corrections INTEGER DEFAULT 0, auto_corrections INTEGER DEFAULT 0);",

    "CREATE TABLE IF NOT EXISTS che_component_learning ("
    " component_type TEXT NOT NULL, component_id TEXT NOT NULL,"
    " samples_collected INTEGER DEFAULT 0, patterns_identified INTEGER DEFAULT 0,"
    " baselines_established INTEGER DEFAULT 0,"
    " prediction_accuracy REAL DEFAULT 0.0, anomaly_detection_rate REAL DEFAULT 0.0,"
    " false_positive_rate REAL DEFAULT 0.0,"
    " learning_phase INTEGER DEFAULT 1, is_calibrated INTEGER DEFAULT 0, last_calibration INTEGER,"
    " next_calibration INTEGER,"
    " PRIMARY KEY (component_type, component_id)) WITHOUT ROWID;",
};

// CHECK (id = 1) together with the primary key limits this table to one row, so the counters have
// a single place to live. CreateAllCHETables inserts that row right after the table, which lets an
// UPDATE find it from the first run on. updated_at gets its default at that insert and does not
// follow later updates by itself.
constexpr const char* kCloudStats =
    "CREATE TABLE IF NOT EXISTS che_cloud_stats ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " advice_success INTEGER DEFAULT 0, advice_failure INTEGER DEFAULT 0, advice_cache_hits INTEGER DEFAULT 0,"
    " advice_total_ms INTEGER DEFAULT 0, rollup_flushes INTEGER DEFAULT 0, rollup_states INTEGER DEFAULT 0,"
    " rollup_samples INTEGER DEFAULT 0, updated_at INTEGER DEFAULT (strftime('%s','now')));";

// The vote columns default to -1, so a vote that was not written stays distinct from a stored 0;
// code that sums them must leave the -1 values out. The UNIQUE key of che_adaptive_thresholds
// allows one row per component, metric and system state, and the OR IGNORE of kDefaultThresholds
// relies on it: without that key each run would add the defaults again. A NULL passes the CHECK on
// user_response and decision, so both can be left unset.
constexpr const char* kEnhancementTables[] = {
    "CREATE TABLE IF NOT EXISTS che_confidence_scores ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL,"
    " component_type TEXT NOT NULL, component_id TEXT NOT NULL, metric_name TEXT NOT NULL,"
    " lstm_confidence REAL DEFAULT 0, neural_confidence REAL DEFAULT 0, pattern_confidence REAL DEFAULT 0,"
    " statistical_confidence REAL DEFAULT 0, context_confidence REAL DEFAULT 0,"
    " ensemble_votes INTEGER DEFAULT 0, final_confidence REAL DEFAULT 0,"
    " alert_generated INTEGER DEFAULT 0, suppression_reason TEXT);",

    "CREATE TABLE IF NOT EXISTS che_alert_pipeline ("
    " pipeline_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", timestamp INTEGER NOT NULL, anomaly_id TEXT NOT NULL,"
    " stage1_deviation INTEGER DEFAULT 0, stage2_correlation INTEGER DEFAULT 0, stage3_context INTEGER DEFAULT 0,"
    " stage4_temporal INTEGER DEFAULT 0, stage5_ensemble INTEGER DEFAULT 0, stage6_confidence INTEGER DEFAULT 0,"
    " stage7_generated INTEGER DEFAULT 0,"
    " total_stages_passed INTEGER DEFAULT 0, rejection_stage INTEGER, rejection_reason TEXT,"
    " final_confidence REAL, processing_time_ms INTEGER);",

    "CREATE TABLE IF NOT EXISTS che_adaptive_thresholds ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, component_type TEXT NOT NULL, metric_name TEXT NOT NULL,"
    " system_state TEXT NOT NULL, warning_threshold REAL, critical_threshold REAL,"
    " samples_collected INTEGER DEFAULT 0, mean_value REAL, std_deviation REAL, percentile_95 REAL,"
    " percentile_99 REAL,"
    " last_adjusted INTEGER DEFAULT " NOW
    ", adjustment_count INTEGER DEFAULT 0,"
    " false_positive_count INTEGER DEFAULT 0, true_positive_count INTEGER DEFAULT 0,"
    " UNIQUE(component_type, metric_name, system_state));",

    "CREATE TABLE IF NOT EXISTS che_feedback_learning ("
    " feedback_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", alert_id TEXT NOT NULL, timestamp INTEGER NOT NULL,"
    " user_response TEXT CHECK(user_response IN ('correct', 'false_positive', 'missed')),"
    " component_type TEXT, metric_name TEXT, system_state TEXT, confidence_at_alert REAL,"
    " threshold_adjusted INTEGER DEFAULT 0, adjustment_magnitude REAL, model_retrained INTEGER DEFAULT 0);",

    "CREATE TABLE IF NOT EXISTS che_ensemble_votes ("
    " vote_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ", timestamp INTEGER NOT NULL, anomaly_id TEXT NOT NULL,"
    " lstm_vote INTEGER DEFAULT -1, neural_vote INTEGER DEFAULT -1, pattern_vote INTEGER DEFAULT -1,"
    " statistical_vote INTEGER DEFAULT -1, context_vote INTEGER DEFAULT -1,"
    " total_votes INTEGER, positive_votes INTEGER,"
    " decision TEXT CHECK(decision IN ('alert', 'monitor', 'ignore')), consensus_strength REAL);",
};

// These indexes belong to the enhancement tables and must run after them. None is UNIQUE, so a
// missing one changes the speed of a query but not its result, which is why
// CreateCHEv2EnhancementTables tolerates a failure here.
constexpr const char* kEnhancementIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_che_confidence_time ON che_confidence_scores(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_confidence_component ON che_confidence_scores(component_type, component_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_pipeline_time ON che_alert_pipeline(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_adaptive_component ON che_adaptive_thresholds(component_type, metric_name, "
    "system_state);",
    "CREATE INDEX IF NOT EXISTS idx_che_feedback_alert ON che_feedback_learning(alert_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_feedback_time ON che_feedback_learning(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_votes_time ON che_ensemble_votes(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_votes_anomaly ON che_ensemble_votes(anomaly_id);",
};

// Starting limits, one row per component, metric and state, with the warning value below the
// critical one in each. OR IGNORE skips a row whose key is already present, so adjusted limits
// survive a restart: if CPU temperature for IDLE was changed from 65 to 68, the next run keeps 68.
// For the same reason, editing a number here affects only databases that lack that row. Not each
// state is covered, for instance GPU has no COMPILING row, so a lookup must handle a missing one.
// Text keys compare case-sensitively, so 'cpu' would be a different key from 'CPU'.
constexpr const char* kDefaultThresholds =
    "INSERT OR IGNORE INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold, "
    "critical_threshold) VALUES "
    "('CPU', 'temperature', 'IDLE', 65.0, 75.0), "
    "('CPU', 'temperature', 'WORKING', 75.0, 85.0), "
    "('CPU', 'temperature', 'GAMING', 85.0, 95.0), "
    "('CPU', 'temperature', 'COMPILING', 85.0, 95.0), "
    "('GPU', 'temperature', 'IDLE', 60.0, 70.0), "
    "('GPU', 'temperature', 'WORKING', 70.0, 80.0), "
    "('GPU', 'temperature', 'GAMING', 85.0, 95.0), "
    "('CPU', 'utilization', 'IDLE', 20.0, 40.0), "
    "('CPU', 'utilization', 'WORKING', 60.0, 80.0), "
    "('CPU', 'utilization', 'GAMING', 90.0, 100.0), "
    "('CPU', 'utilization', 'COMPILING', 95.0, 100.0), "
    "('Memory', 'usage_percent', 'IDLE', 50.0, 70.0), "
    "('Memory', 'usage_percent', 'WORKING', 70.0, 85.0), "
    "('Memory', 'usage_percent', 'GAMING', 80.0, 95.0);";

// Each entry names a table from kLearningTables, so that array has to run first. The index on
// user_feedback is partial: it holds only rows with feedback, which keeps it small, and SQLite can
// use it only for queries whose condition rules out NULL. Some entries span two literals that the
// compiler joins, so the comma after each statement matters; leaving one out would silently merge
// two statements into one array element.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_machine ON che_learned_baselines(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_context ON che_learned_baselines(context_hash);",
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_confidence ON che_learned_baselines(confidence_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_process ON che_behavioral_signatures(process_name);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_category ON che_behavioral_signatures(category, trust_score "
    "DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_machine ON che_behavioral_signatures(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_time ON che_anomaly_memory(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_machine ON che_anomaly_memory(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_feedback ON che_anomaly_memory(user_feedback) WHERE user_feedback "
    "IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_che_state_history_time ON che_state_history(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_state_history_state ON che_state_history(detected_state);",
    "CREATE INDEX IF NOT EXISTS idx_che_temporal_confidence ON che_temporal_patterns(confidence_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_activity_name ON che_activity_patterns(activity_name);",
    "CREATE INDEX IF NOT EXISTS idx_che_learning_metrics_time ON che_learning_metrics(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_component_learning_accuracy ON che_component_learning(prediction_accuracy "
    "DESC);",
};

#undef RANDOM_ID
#undef NOW

}  // namespace

// Stops at the first failing step and returns false without undoing the steps before it; cleaning
// up a half-made set is left to the caller's transaction. True means the tables, the statistics
// row and the indexes of kIndexes are in place, but it does not promise the enhancement indexes or
// default thresholds, whose failures are only logged.
bool CHESchema::CreateAllCHETables() {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  // This is the only connection check in the class. The two methods called below go straight to
  // ExecuteSQL, so code that calls one of them directly must make sure the database is open first.
  if (!manager->IsInitialized() || !manager->IsOpen()) {
    DB_LOG_ERROR("[CHE] Database not initialized");
    return false;
  }
  DB_LOG_INFO("[CHE] Creating CHE learning tables...");
  for (const char* table : kLearningTables) {
    if (!manager->ExecuteSQL(table)) return false;
  }
  if (!manager->ExecuteSQL(kCloudStats)) return false;
  {
    // On a later run the row with id 1 exists, the insert is ignored and the collected counters
    // stay; a plain INSERT would fail on the primary key and abort the whole setup. The enclosing
    // block ends the statement's lifetime before further tables are created.
    auto insert = manager->CreateStatement("INSERT OR IGNORE INTO che_cloud_stats (id) VALUES (1)");
    if (!insert || !insert->Execute()) return false;
  }
  if (!CreateCHEv2EnhancementTables()) return false;
  // Runs last because each index needs its table, and its result becomes the result of the whole
  // setup.
  return CreateCHEIndexes();
}

// Only the tables are required here. Indexes and default rows are attempted once all tables exist,
// and the method still returns true when they fail, so the caller goes on with the setup.
bool CHESchema::CreateCHEv2EnhancementTables() {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  DB_LOG_INFO("[CHE v2] Creating enhancement tables for improved false positive reduction...");
  for (const char* table : kEnhancementTables) {
    if (!manager->ExecuteSQL(table)) {
      DB_LOG_ERROR("[CHE v2] Failed to create enhancement tables");
      return false;
    }
  }
  // The count is part of the text and not taken from the array, so it has to be changed by hand
  // when kEnhancementTables grows or shrinks.
  DB_LOG_INFO("[CHE v2] Successfully created 5 enhancement tables");
  for (const char* index : kEnhancementIndexes) {
    // The loop goes on after a failure, so one bad index does not keep the others from being
    // created.
    if (!manager->ExecuteSQL(index)) DB_LOG_ERROR("[CHE v2] Warning: Failed to create index");
  }
  // The rows go in as one statement after the table and its UNIQUE key exist. If it fails, the
  // table may have no limits, and readers have to cope with that.
  if (!manager->ExecuteSQL(kDefaultThresholds))
    DB_LOG_ERROR("[CHE v2] Warning: Failed to initialize default thresholds");
  return true;
}

// Stricter than the index step of the enhancement tables: the first failure returns false and
// thereby fails CreateAllCHETables. The tables of kLearningTables must exist before the call.
bool CHESchema::CreateCHEIndexes() {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  for (const char* index : kIndexes) {
    if (!manager->ExecuteSQL(index)) {
      DB_LOG_ERROR("[CHE] Failed to create index: {}", index);
      return false;
    }
  }
  DB_LOG_INFO("[CHE] Created {} indexes for CHE tables", std::size(kIndexes));
  return true;
}

}  // namespace Vantorix::Database::CHE
