/*
 * Checks what DatabaseSchema::CreateAllTables leaves in a SQLite file: tables, indexes, seed rows,
 * added columns and constraints. Open() has to run first, because CreateAllTables takes no path
 * and works on the database the facade has opened. The fixture's helpers then read the result back
 * as text from SQLite's own catalogue, and the tests compare it with literal lists and values. A
 * deliberate change to the schema therefore needs the matching literals changed here as well.
 */
#include "Core/database/db_schema.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "db_test_support.h"
#include "support/build_paths.h"

namespace Vantorix::Database::testing {
namespace {

// The readers do not report a failed query themselves: they return an empty list or a marker text,
// so the failure shows up in the comparison of the calling test.
class SchemaTest : public FacadeTest {
 protected:
  void Open() { ASSERT_TRUE(db()->Initialize(DbFile()).success); }
  std::vector<std::string> Names(const std::string& type) {
    DbRows rows;
    // The name filter drops SQLite's internal objects, such as the automatic indexes behind
    // PRIMARY KEY and UNIQUE. Sorting by name uses byte order, the same order std::sort gives the
    // expected lists.
    db()->QueryRowsBound("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
                         {type}, rows);
    std::vector<std::string> names;
    for (auto& row : rows) names.push_back(row[0]);
    return names;
  }
  std::vector<std::string> Columns(const std::string& table) {
    DbRows rows;
    db()->QueryRowsBound("SELECT name FROM pragma_table_info(?)", {table}, rows);
    std::vector<std::string> names;
    for (auto& row : rows) names.push_back(row[0]);
    return names;
  }
  std::string Scalar(const std::string& sql) {
    DbRows rows;
    // A failed query and an empty result give the same marker, so neither can pass for a real
    // value such as "0" or an empty text.
    if (!db()->QueryRows(sql, rows).success || rows.empty()) return "<none>";
    return rows[0][0];
  }
  // Everything the file holds: the schema and the row counts of every table.
  std::string Dump() {
    std::string out;
    DbRows rows;
    // The stored CREATE text is part of the dump, so a changed column or constraint shows up even
    // when the object names stay the same.
    db()->QueryRows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name", rows);
    for (auto& row : rows) out += row[0] + " " + row[1] + " " + row[2] + "\n";
    // An identifier cannot be bound as a parameter, so the name is joined into the statement; it
    // comes from the catalogue just read.
    for (const auto& table : Names("table")) out += table + "=" + Scalar("SELECT COUNT(*) FROM " + table) + "\n";
    return out;
  }
};

TEST_F(SchemaTest, FreshFileGetsEveryTableIndexAndSeedRow) {
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  std::vector<std::string> tables = {
      // core
      "schema_version", "machine_identity", "hardware_inventory_snapshots", "hardware_components", "alerts",
      "software_changes", "performance_degradation", "performance_degradation_events", "system_events", "smart_data",
      "machine_sessions",
      // written by other parts of the service
      "alert_processes", "feedback_learning",
      // analysis engine
      "che_learned_baselines", "che_context_mapping", "che_seasonal_temp_baselines", "che_behavioral_signatures",
      "che_process_relationships", "che_anomaly_memory", "che_anomaly_patterns", "che_state_definitions",
      "che_state_history", "che_state_transitions", "che_baselines", "che_temporal_patterns", "che_activity_patterns",
      "che_environmental_patterns", "che_learning_stages", "che_learning_progress", "che_learning_metrics",
      "che_component_learning", "che_cloud_stats", "che_confidence_scores", "che_alert_pipeline",
      "che_adaptive_thresholds", "che_feedback_learning", "che_ensemble_votes"};
  // The list above is grouped by area for the reader and has to be sorted to match Names(). Whole
  // lists are compared, so an unexpected extra table fails the test just as a lost one does.
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(Names("table"), tables);

  std::vector<std::string> indexes = {"idx_machine_last_seen",         "idx_snapshots_machine_time",
                                      "idx_components_snapshot",       "idx_alerts_active",
                                      "idx_alerts_component",          "idx_smart_data_time",
                                      "idx_smart_data_drive_time",     "idx_software_changes_time",
                                      "idx_alert_processes_alert",     "idx_che_confidence_time",
                                      "idx_che_confidence_component",  "idx_che_pipeline_time",
                                      "idx_che_adaptive_component",    "idx_che_feedback_alert",
                                      "idx_che_feedback_time",         "idx_che_votes_time",
                                      "idx_che_votes_anomaly",         "idx_che_baselines_machine",
                                      "idx_che_baselines_context",     "idx_che_baselines_confidence",
                                      "idx_che_signatures_process",    "idx_che_signatures_category",
                                      "idx_che_signatures_machine",    "idx_che_anomalies_time",
                                      "idx_che_anomalies_machine",     "idx_che_anomalies_feedback",
                                      "idx_che_state_history_time",    "idx_che_state_history_state",
                                      "idx_che_temporal_confidence",   "idx_che_activity_name",
                                      "idx_che_learning_metrics_time", "idx_che_component_learning_accuracy"};
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(Names("index"), indexes);

  // Scalar() returns one column only, so several values are joined into one text here and in the
  // checks below.
  EXPECT_EQ(Scalar("SELECT version || '|' || description FROM schema_version"), "1|Initial schema version");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM schema_version"), "1");
  // Counts only seed rows in their untouched state: no samples, no adjustments, no mean yet, but a
  // time set. One seed row that breaks any of these conditions brings the count below 14.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM che_adaptive_thresholds WHERE samples_collected = 0 AND "
                   "adjustment_count = 0 AND mean_value IS NULL AND last_adjusted > 0"),
            "14");
  // The ".0" endings show that the thresholds are stored as real numbers; integers would read
  // "80/95".
  EXPECT_EQ(Scalar("SELECT warning_threshold || '/' || critical_threshold FROM che_adaptive_thresholds WHERE "
                   "component_type = 'Memory' AND system_state = 'GAMING'"),
            "80.0/95.0");
  // Reads as id 1, a colon, then the two counters side by side, 0 and 0. It is not a time of day.
  EXPECT_EQ(Scalar("SELECT id || ':' || advice_success || rollup_flushes FROM che_cloud_stats"), "1:00");
  EXPECT_EQ(Columns("alerts").size(), 34u);
  EXPECT_EQ(Columns("hardware_components").size(), 27u);
  EXPECT_EQ(Columns("che_behavioral_signatures").size(), 20u);
  EXPECT_EQ(Columns("che_learning_progress").back(), "last_lstm_training_sample");
}

TEST_F(SchemaTest, SecondCreationChangesNothing) {
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  ASSERT_TRUE(db()->ExecuteSQL("UPDATE che_adaptive_thresholds SET warning_threshold = 70 WHERE component_type = "
                               "'CPU' AND metric_name = 'temperature' AND system_state = 'IDLE'")
                  .success);
  const std::string before = Dump();
  // A repeated run must not insert the seed rows again or rewrite a table definition; the first
  // would change a row count in the dump, the second its stored CREATE text.
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  EXPECT_EQ(Dump(), before);
}

TEST_F(SchemaTest, OldSchemaGainsTheMigrationColumnsWithItsRowsIntact) {
  {
    std::ifstream in(std::string(VANTORIX_FIXTURES_DIR) + "/database/old_schema.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    // The raw connection lives in this inner block, so it is closed before the facade opens the
    // same file.
    RawDb raw(DbFile());
    ASSERT_TRUE(raw.Exec(sql.str()));
  }
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  auto alerts = Columns("alerts");
  // A migrated file must reach the same 34 columns as a fresh one. The check is fatal because the
  // next line steps back six places from the end.
  ASSERT_EQ(alerts.size(), 34u);
  // ALTER TABLE ADD COLUMN appends at the end, so the added columns must be the last six, in the
  // order in which they were added.
  EXPECT_EQ(std::vector<std::string>(alerts.end() - 6, alerts.end()),
            (std::vector<std::string>{"tier", "proposal_key", "decision_confidence", "cooling_until", "reason_codes",
                                      "source"}));
  // Old rows must receive the defaults of the new columns. If one were NULL, the whole joined text
  // of its row would be NULL, and group_concat would skip it, so the row would be absent from the
  // result.
  EXPECT_EQ(Scalar("SELECT group_concat(alert_id || ':' || tier || ':' || decision_confidence, ',') FROM "
                   "(SELECT * FROM alerts ORDER BY alert_id)"),
            "old-1:alarm:0.0,old-2:alarm:0.0");
  auto sessions = Columns("machine_sessions");
  EXPECT_EQ(std::vector<std::string>(sessions.end() - 2, sessions.end()),
            (std::vector<std::string>{"last_heartbeat", "termination_type"}));
  EXPECT_EQ(Scalar("SELECT duration_seconds FROM machine_sessions"), "3600");
}

TEST_F(SchemaTest, FailingCreationLeavesNothingOfTheRun) {
  Open();
  // An object of another kind holding a table's name makes its CREATE fail.
  ASSERT_TRUE(db()->ExecuteSQL("CREATE VIEW smart_data AS SELECT 1 AS x").success);
  EXPECT_FALSE(DatabaseSchema::CreateAllTables());
  // Tables created before the failing step must be gone as well, so the run has to be undone as a
  // whole. The view is not listed because its type is not 'table'.
  EXPECT_EQ(Names("table"), std::vector<std::string>{});
}

TEST_F(SchemaTest, ConstraintsRejectOutOfRangeValues) {
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  // In the first three statements only one value lies outside its allowed list: severity 'error',
  // status 'closed' and tier 'warning'. The last two point at parents that do not exist, so they
  // depend on foreign keys being enforced, which SQLite by default leaves off for each connection.
  const char* rejected[] = {
      "INSERT INTO alerts (component_type, component_id, alert_type, severity, title) VALUES "
      "('CPU','0','threshold','error','t')",
      "INSERT INTO alerts (component_type, component_id, alert_type, severity, title, status) VALUES "
      "('CPU','0','threshold','info','t','closed')",
      "INSERT INTO alerts (component_type, component_id, alert_type, severity, title, tier) VALUES "
      "('CPU','0','threshold','info','t','warning')",
      "INSERT INTO software_changes (change_type) VALUES ('upgrade')",
      "INSERT INTO system_events (event_type, severity, source) VALUES ('x', 'emergency', 'y')",
      "INSERT INTO che_cloud_stats (id) VALUES (2)",
      "INSERT INTO che_feedback_learning (alert_id, timestamp, user_response) VALUES ('a', 1, 'wrong')",
      "INSERT INTO che_ensemble_votes (timestamp, anomaly_id, decision) VALUES (1, 'a', 'escalate')",
      "INSERT INTO che_learning_stages (stage_number, stage_name, min_hours_required, min_samples_required, "
      "target_accuracy) VALUES (6, 's', 1, 1, 1)",
      "INSERT INTO che_temporal_patterns (pattern_type) VALUES ('hourly')",
      "INSERT INTO hardware_inventory_snapshots (machine_id, snapshot_hash) VALUES ('nobody', 'h')",
      "INSERT INTO hardware_components (snapshot_id, component_type) VALUES ('none', 'CPU')",
  };
  // Not fatal, so the loop tries every statement and prints the text of each one that was wrongly
  // accepted.
  for (const char* sql : rejected) EXPECT_FALSE(db()->ExecuteSQL(sql).success) << sql;
  // The counterpart of the first rejected statement: only the severity differs, so that refusal
  // came from the value and not from an absent column. The word 'emergency' is allowed here
  // although system_events refuses it; the two tables have separate lists.
  EXPECT_TRUE(db()->ExecuteSQL("INSERT INTO alerts (component_type, component_id, alert_type, severity, title) "
                               "VALUES ('CPU','0','threshold','emergency','t')")
                  .success);
  // The insert gave no alert_id, so the 32 characters must come from the column's default.
  EXPECT_EQ(Scalar("SELECT length(alert_id) FROM alerts"), "32");
  ASSERT_TRUE(db()->ExecuteSQL("INSERT INTO che_learning_progress (phase_number, phase_name, samples_required) "
                               "VALUES (1, 'p', 10)")
                  .success);
  // The insert left updated_at out, so this tests its default. GLOB has to match the whole value:
  // "2024-01-31 08:05:09" gives 1, while a plain number of seconds, or a time with fractions or a
  // zone, gives 0.
  EXPECT_EQ(
      Scalar("SELECT updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' "
             "FROM che_learning_progress"),
      "1");
}

}  // namespace
}  // namespace Vantorix::Database::testing
