#include "Core/database/db_schema.h"

#include <string>

#include "Core/database/che_schema.h"
#include "Core/database/db_log.h"
#include "Core/database/sqlite_manager.h"

namespace Vantorix::Database {
namespace {

// version is the primary key, so a version number can be recorded once. applied_at fills itself
// with whole seconds since 1970 when an insert leaves it out.
constexpr const char* kSchemaVersion = R"(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    description TEXT
);)";

// An insert has to supply only computer_name: the other NOT NULL column has a default, and
// machine_id defaults to 16 random bytes written as 32 lowercase hex digits.
constexpr const char* kMachineIdentity = R"(
CREATE TABLE IF NOT EXISTS machine_identity (
    machine_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    company_name TEXT,
    user_name TEXT,
    user_full_name TEXT,
    computer_name TEXT NOT NULL,
    hostname TEXT,
    installation_date INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    installation_date_str TEXT,
    windows_product_id TEXT,
    motherboard_serial TEXT,
    cpu_id TEXT,
    primary_mac_address TEXT,
    windows_version TEXT,
    last_seen INTEGER DEFAULT (strftime('%s', 'now')),
    last_seen_str TEXT,
    total_runtime_hours REAL DEFAULT 0,
    installer_version TEXT,
    installation_type TEXT DEFAULT 'new'
);)";

// SQLite checks the foreign key only on a connection that has foreign_keys switched on; the
// declaration alone does not reject a snapshot with an unknown machine_id.
constexpr const char* kSnapshots = R"(
CREATE TABLE IF NOT EXISTS hardware_inventory_snapshots (
    snapshot_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    machine_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    snapshot_hash TEXT NOT NULL,
    change_detected BOOLEAN DEFAULT FALSE,
    change_description TEXT,
    FOREIGN KEY (machine_id) REFERENCES machine_identity(machine_id)
);)";

// One wide table holds all component kinds. Only snapshot_id and component_type are required;
// columns that do not apply to a kind stay NULL.
constexpr const char* kComponents = R"(
CREATE TABLE IF NOT EXISTS hardware_components (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_id TEXT NOT NULL,
    component_type TEXT NOT NULL,
    component_id TEXT,
    component_index INTEGER DEFAULT 0,
    manufacturer TEXT,
    model TEXT,
    serial_number TEXT,
    core_count INTEGER,
    thread_count INTEGER,
    base_clock_mhz INTEGER,
    max_clock_mhz INTEGER,
    memory_capacity_gb REAL,
    speed_mhz INTEGER,
    memory_type TEXT,
    vram_gb REAL,
    driver_version TEXT,
    disk_capacity_gb REAL,
    disk_type TEXT,
    interface TEXT,
    mac_address TEXT,
    speed_mbps INTEGER,
    adapter_type TEXT,
    os_version TEXT,
    os_build TEXT,
    os_architecture TEXT,
    properties TEXT,
    FOREIGN KEY (snapshot_id) REFERENCES hardware_inventory_snapshots(snapshot_id)
);)";

// The CHECK lists are closed sets: a new severity, status or tier word must be added here or its
// insert fails. An existing table keeps the CHECKs it was created with, as SQLite's ALTER TABLE
// ADD COLUMN does not rewrite them. A column added to this text also needs an entry in
// kAlertMigrations.
constexpr const char* kAlerts = R"(
CREATE TABLE IF NOT EXISTS alerts (
    alert_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    alert_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    technical_details TEXT,
    current_value REAL,
    baseline_value REAL,
    threshold_value REAL,
    deviation_sigma REAL,
    tier TEXT NOT NULL DEFAULT 'alarm',
    proposal_key TEXT,
    decision_confidence REAL DEFAULT 0,
    cooling_until INTEGER,
    reason_codes TEXT,
    source TEXT,
    failure_probability REAL,
    time_to_failure_hours REAL,
    confidence_score REAL,
    failure_mode TEXT,
    ml_model_version TEXT,
    recommended_action TEXT,
    kb_article_url TEXT,
    status TEXT DEFAULT 'active',
    acknowledged_at INTEGER,
    acknowledged_by TEXT,
    resolved_at INTEGER,
    resolution_notes TEXT,
    suppressed_until INTEGER,
    parent_alert_id TEXT,
    related_alerts TEXT,
    CHECK (severity IN ('info', 'warning', 'critical', 'emergency')),
    CHECK (status IN ('active', 'acknowledged', 'resolved', 'suppressed')),
    CHECK (tier IN ('proposal', 'early_warning', 'alarm'))
);)";

// change_type accepts just the five listed words, and any other text makes the insert fail. The
// impact and score columns are nullable, so a change can be stored before they are known.
constexpr const char* kSoftwareChanges = R"(
CREATE TABLE IF NOT EXISTS software_changes (
    change_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    change_type TEXT NOT NULL,
    software_name TEXT,
    version_before TEXT,
    version_after TEXT,
    publisher TEXT,
    install_location TEXT,
    size_mb REAL,
    cpu_impact_percent REAL,
    memory_impact_mb REAL,
    disk_impact_gb REAL,
    startup_impact_seconds REAL,
    performance_score_before REAL,
    performance_score_after REAL,
    CHECK (change_type IN ('install', 'uninstall', 'update', 'driver', 'config'))
);)";

// As an INTEGER PRIMARY KEY, measurement_date is the rowid itself: there is one row per date
// value, and a second plain INSERT with the same value fails.
constexpr const char* kPerformanceDegradation = R"(
CREATE TABLE IF NOT EXISTS performance_degradation (
    measurement_date INTEGER PRIMARY KEY,
    system_health_score REAL,
    cpu_degradation_pct REAL,
    memory_degradation_pct REAL,
    disk_degradation_pct REAL,
    gpu_degradation_pct REAL,
    network_degradation_pct REAL,
    boot_time_seconds REAL,
    shutdown_time_seconds REAL,
    avg_app_launch_time_ms REAL,
    avg_file_copy_mbps REAL,
    total_installed_apps INTEGER,
    total_running_services INTEGER,
    total_startup_items INTEGER,
    total_disk_usage_gb REAL,
    fragmentation_percent REAL
);)";

// change_id is required but has no foreign key, so SQLite accepts an event whose change is not in
// software_changes.
constexpr const char* kDegradationEvents = R"(
CREATE TABLE IF NOT EXISTS performance_degradation_events (
    degradation_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    change_id TEXT NOT NULL,
    detection_timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    cpu_impact REAL,
    memory_impact REAL,
    disk_impact REAL,
    network_impact REAL DEFAULT 0.0,
    overall_score REAL,
    confidence_level REAL,
    resolved INTEGER DEFAULT 0
);)";

// The severity words differ from those of alerts: 'error' is valid only here and 'emergency' only
// there, so a severity cannot be copied between the two tables unchecked.
constexpr const char* kSystemEvents = R"(
CREATE TABLE IF NOT EXISTS system_events (
    event_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    event_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    source TEXT NOT NULL,
    description TEXT,
    details TEXT,
    CHECK (severity IN ('info', 'warning', 'error', 'critical'))
);)";

// The unique pair allows one reading per drive and timestamp value. With timestamp 1000, rows for
// C and D both fit, but a second row for C at 1000 conflicts.
constexpr const char* kSmartData = R"(
CREATE TABLE IF NOT EXISTS smart_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    drive_letter TEXT NOT NULL,
    device_model TEXT,
    serial_number TEXT,
    health_status TEXT,
    health_percentage INTEGER,
    temperature_celsius INTEGER,
    power_on_hours INTEGER,
    power_cycles INTEGER,
    reallocated_sectors INTEGER,
    pending_sectors INTEGER,
    uncorrectable_errors INTEGER,
    crc_errors INTEGER,
    wear_leveling_count INTEGER,
    ssd_life_left INTEGER,
    media_wearout INTEGER,
    avg_response_time_ms REAL,
    peak_response_time_ms REAL,
    total_writes_gb REAL,
    total_reads_gb REAL,
    UNIQUE(timestamp, drive_letter)
);)";

// A row inserted with start_time alone counts as active, with no end or duration yet.
// AUTOINCREMENT keeps the id of a deleted session from being used again.
constexpr const char* kMachineSessions = R"(
CREATE TABLE IF NOT EXISTS machine_sessions (
    session_id INTEGER PRIMARY KEY AUTOINCREMENT,
    start_time INTEGER NOT NULL,
    end_time INTEGER,
    duration_seconds INTEGER,
    is_active INTEGER DEFAULT 1,
    last_heartbeat INTEGER,
    termination_type TEXT
);)";

// Tables that other parts of the service write but the original layout never
// created. Additive: they change nothing of the tables above.
//
// alert_processes: the processes active when an alert was raised, one row per
// process group and alert (the unique key makes a repeated capture a no-op).
constexpr const char* kAlertProcesses = R"(
CREATE TABLE IF NOT EXISTS alert_processes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    alert_id TEXT NOT NULL,
    process_name TEXT NOT NULL,
    process_pid INTEGER,
    cpu_percent REAL,
    memory_mb REAL,
    gpu_percent REAL,
    network_mbps REAL,
    disk_mbps REAL,
    rank_cpu INTEGER,
    rank_memory INTEGER,
    rank_disk INTEGER,
    user_name TEXT,
    command_line TEXT,
    captured_at INTEGER DEFAULT (strftime('%s', 'now')),
    UNIQUE(alert_id, process_name)
);)";

// feedback_learning: the users' verdicts on alerts and the learning outcomes
// drawn from them (both kinds of row in one table, every column nullable).
constexpr const char* kFeedbackLearning = R"(
CREATE TABLE IF NOT EXISTS feedback_learning (
    feedback_id TEXT,
    alert_id TEXT,
    feedback_type INTEGER,
    component_type TEXT,
    metric_name TEXT,
    confidence_score REAL,
    user_comment TEXT,
    severity_rating INTEGER,
    was_helpful INTEGER,
    learning_impact REAL,
    outcome_id TEXT,
    adjustment_count INTEGER,
    expected_fp_reduction REAL,
    expected_fn_reduction REAL,
    confidence_improvement REAL,
    validated INTEGER,
    actual_improvement REAL,
    timestamp INTEGER
);)";

// idx_alerts_active is a partial index: it holds only rows with status 'active', and SQLite can
// use it only for queries whose WHERE clause implies that condition.
constexpr const char* kCoreIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_machine_last_seen ON machine_identity(last_seen);",
    "CREATE INDEX IF NOT EXISTS idx_snapshots_machine_time ON hardware_inventory_snapshots(machine_id, timestamp "
    "DESC);",
    "CREATE INDEX IF NOT EXISTS idx_components_snapshot ON hardware_components(snapshot_id, component_type);",
    "CREATE INDEX IF NOT EXISTS idx_alerts_active ON alerts(status, severity, timestamp DESC) WHERE status = "
    "'active';",
    "CREATE INDEX IF NOT EXISTS idx_alerts_component ON alerts(component_type, component_id, timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_smart_data_time ON smart_data(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_smart_data_drive_time ON smart_data(drive_letter, timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_software_changes_time ON software_changes(timestamp DESC);",
};

// Run at the end of CreateCoreTables, straight after the table it covers, and not by
// CreateIndexes.
constexpr const char* kAddedIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_alert_processes_alert ON alert_processes(alert_id);",
};

// True when the table has the column (PRAGMA table_info, exact name).
bool HasColumn(SQLiteManager* manager, const std::string& table, const std::string& column) {
  auto info = manager->CreateStatement("PRAGMA table_info(" + table + ")");
  while (info && info->Step()) {
    // table_info gives one row per column of the table, with the column's name in field 1, counted
    // from 0.
    if (info->ColumnText(1) == column) return true;
  }
  // Also reached when the table does not exist or the statement could not be prepared, so false
  // does not prove that the table is there without the column.
  return false;
}

// Creates or upgrades the core tables and stops with false at the first required step that fails.
// Seeding the version row and adding the session columns are the optional steps: their failure
// does not change the result.
bool CreateCoreTables(SQLiteManager* manager) {
  if (!manager->ExecuteSQL(kSchemaVersion)) return false;
  {
    auto count = manager->CreateStatement("SELECT COUNT(*) FROM schema_version WHERE version = ?");
    // The row is inserted only when the count is 0, so later runs keep the first applied_at. The
    // upgrades below do not read this version; they look at the actual columns.
    if (count && count->BindInt(1, 1) && count->Step() && count->ColumnInt(0) == 0) {
      auto insert = manager->CreateStatement("INSERT INTO schema_version (version, description) VALUES (?, ?)");
      if (insert && insert->BindInt(1, 1) && insert->BindText(2, "Initial schema version")) insert->Execute();
    }
  }
  if (!manager->ExecuteSQL(kMachineIdentity)) return false;
  if (!manager->ExecuteSQL(kSnapshots) || !manager->ExecuteSQL(kComponents)) return false;

  if (!manager->ExecuteSQL(kAlerts)) return false;
  // SQLite adds a NOT NULL column only with a non-NULL default, hence the 'alarm' on tier, which
  // existing rows then take.
  static const std::pair<const char*, const char*> kAlertMigrations[] = {
      {"tier", "ALTER TABLE alerts ADD COLUMN tier TEXT NOT NULL DEFAULT 'alarm'"},
      {"proposal_key", "ALTER TABLE alerts ADD COLUMN proposal_key TEXT"},
      {"decision_confidence", "ALTER TABLE alerts ADD COLUMN decision_confidence REAL DEFAULT 0"},
      {"cooling_until", "ALTER TABLE alerts ADD COLUMN cooling_until INTEGER"},
      {"reason_codes", "ALTER TABLE alerts ADD COLUMN reason_codes TEXT"},
      {"source", "ALTER TABLE alerts ADD COLUMN source TEXT"},
  };
  // Each column is tested by itself, so a partly upgraded table gets just what it lacks: with tier
  // and proposal_key present, the other four are added. A new table already has all six and no
  // ALTER runs.
  for (const auto& [column, statement] : kAlertMigrations) {
    if (!HasColumn(manager, "alerts", column) && !manager->ExecuteSQL(statement)) return false;
  }

  for (const char* table :
       {kSoftwareChanges, kPerformanceDegradation, kDegradationEvents, kSystemEvents, kSmartData, kMachineSessions}) {
    if (!manager->ExecuteSQL(table)) return false;
  }
  // Older session tables lack the two later columns; failures are tolerated.
  bool has_heartbeat = false, has_termination = false;
  {
    auto info = manager->CreateStatement("PRAGMA table_info(machine_sessions)");
    while (info && info->Step()) {
      const std::string name = info->ColumnText(1);
      // Each row names one column, so the flags accumulate over the loop and a match is not lost
      // on the next row.
      has_heartbeat = has_heartbeat || name == "last_heartbeat";
      has_termination = has_termination || name == "termination_type";
    }
  }
  if (!has_heartbeat) manager->ExecuteSQL("ALTER TABLE machine_sessions ADD COLUMN last_heartbeat INTEGER");
  if (!has_termination) manager->ExecuteSQL("ALTER TABLE machine_sessions ADD COLUMN termination_type TEXT");

  if (!manager->ExecuteSQL(kAlertProcesses) || !manager->ExecuteSQL(kFeedbackLearning)) return false;
  for (const char* index : kAddedIndexes) {
    if (!manager->ExecuteSQL(index)) return false;
  }
  return true;
}

}  // namespace

// Needs the core tables to exist, since SQLite refuses an index on a missing table. Stops at the
// first failure. An index whose name already exists keeps its old definition, so a changed
// definition needs a new name or a DROP first.
bool DatabaseSchema::CreateIndexes() {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  for (const char* index : kCoreIndexes) {
    if (!manager->ExecuteSQL(index)) {
      DB_LOG_ERROR("Failed to create index: {}", index);
      return false;
    }
  }
  return true;
}

// Requires an initialized, open manager and otherwise returns false without touching the file.
// Past that check, the result is that of the transaction.
bool DatabaseSchema::CreateAllTables() {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  if (!manager->IsInitialized() || !manager->IsOpen()) {
    DB_LOG_ERROR("Database not initialized");
    return false;
  }
  // Without effect on a file already in WAL mode; kept for files that are not.
  manager->ExecuteSQL("PRAGMA auto_vacuum = FULL;");
  // Stands ahead of the table creation because SQLite applies a new page size only while the
  // database is still empty, or at a later VACUUM.
  manager->ExecuteSQL("PRAGMA page_size = 8192;");
  DB_LOG_INFO("[DB] Auto-vacuum enabled and page size optimized");
  // The && chain fixes the order and skips the remaining steps after a failure; the indexes come
  // last because they name tables made in the first step.
  return manager->ExecuteTransaction([manager] {
    return CreateCoreTables(manager) && CHE::CHESchema::CreateAllCHETables() && DatabaseSchema::CreateIndexes();
  });
}

}  // namespace Vantorix::Database
