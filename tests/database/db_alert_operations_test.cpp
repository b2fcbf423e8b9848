/*
 * Runs the alert operations of the database facade against a real database file and checks what
 * they store. Every test starts with an opened file and created tables, writes through db(), then
 * compares either the Alert structs that QueryActiveAlerts fills or text fetched with plain SQL.
 * Operations report through a result whose success flag and rows_affected are separate, so an id
 * that matches nothing is a success with zero rows. Process capture also needs a source registered
 * with SetHardwareMonitor, which the test owns.
 */
#include <gtest/gtest.h>

#include "Core/database/db_schema.h"
#include "db_test_support.h"

namespace Vantorix::Database::testing {
namespace {

// The file is opened before the tables are created. A failed ASSERT in SetUp makes GoogleTest skip
// the test body, while TearDown still runs.
class AlertTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  }
  void TearDown() override {
    // The capture test registers a local object and clears it only at its end. A failed ASSERT
    // there returns early, so without this reset the facade would keep a pointer to a destroyed
    // source.
    db()->SetHardwareMonitor(nullptr);
    FacadeTest::TearDown();
  }
  // Status is left at its default, which is stored as "active", so these alerts count as open
  // unless a test changes it.
  static Alert MakeAlert(const std::string& id, std::int64_t timestamp) {
    Alert alert;
    alert.alert_id = id;
    alert.timestamp = timestamp;
    alert.component_type = "CPU";
    alert.component_id = "CPU0";
    alert.title = "Hot";
    return alert;
  }
  std::string Scalar(const std::string& sql) {
    DbRows rows;
    if (!db()->QueryRows(sql, rows).success || rows.empty()) return "<none>";
    return rows[0][0];
  }
};

TEST_F(AlertTest, UpsertAndReadBackSplitsTheDescriptionAndTheLists) {
  Alert alert = MakeAlert("a1", 1700000000);
  alert.alert_type = AlertType::Prediction;
  alert.severity = AlertSeverity::Critical;
  // One text column carries three parts. Reading cuts it at the two markers, so A, B and C come
  // back in description, why_important and how_to_fix.
  alert.description = std::string("A") + kWhyMattersMarker + "B" + kHowToFixMarker + "C";
  alert.current_value = 91.5;
  alert.threshold_value = 85;
  alert.baseline_value = 60;
  alert.deviation_sigma = 3.2;
  alert.failure_probability = 0.4;
  alert.time_to_failure_hours = 12;
  alert.confidence_score = 0.9;
  // An empty tier is not stored as empty: this critical alert gets "alarm", both in the column and
  // when read back.
  alert.tier = "";
  alert.reason_codes = {"temp_high", "trend_up"};
  alert.source = "decision";
  alert.proposal_key = "CPU|temp";
  alert.decision_confidence = 0.75;
  alert.cooling_until = 1700000600;
  ASSERT_EQ(db()->UpsertDecisionAlert(alert).rows_affected, 1);
  // In SQLite, joining with NULL gives NULL, so this match also proves that the unset failure_mode
  // is stored as an empty string.
  EXPECT_EQ(Scalar("SELECT tier || '|' || reason_codes || '|' || failure_mode || '|' || status FROM alerts"),
            "alarm|temp_high,trend_up||active");

  std::vector<Alert> alerts;
  ASSERT_EQ(db()->QueryActiveAlerts(alerts).rows_affected, 1);
  const Alert& read = alerts[0];
  EXPECT_EQ(read.description, "A");
  EXPECT_EQ(read.why_important, "B");
  EXPECT_EQ(read.how_to_fix, "C");
  EXPECT_EQ(read.alert_type, AlertType::Prediction);
  EXPECT_EQ(read.severity, AlertSeverity::Critical);
  EXPECT_EQ(read.tier, "alarm");
  EXPECT_EQ(read.reason_codes, (std::vector<std::string>{"temp_high", "trend_up"}));
  EXPECT_DOUBLE_EQ(read.current_value, 91.5);
  EXPECT_DOUBLE_EQ(read.threshold_value, 85);
  EXPECT_DOUBLE_EQ(read.baseline_value, 60);
  EXPECT_DOUBLE_EQ(read.deviation_sigma, 3.2);
  EXPECT_DOUBLE_EQ(read.time_to_failure_hours, 12);
  EXPECT_DOUBLE_EQ(read.decision_confidence, 0.75);
  EXPECT_EQ(read.cooling_until, 1700000600);
  EXPECT_EQ(read.proposal_key, "CPU|temp");
  EXPECT_EQ(read.source, "decision");
}

// The rows are inserted with SQL rather than UpsertDecisionAlert, so the reader meets texts
// exactly as written here. Empty items in ",x,,y," are dropped, leaving x and y. A how-to-fix
// marker with no why-matters marker before it is not split off and stays in the description.
TEST_F(AlertTest, DescriptionMarkersAndReasonCodesReadBack) {
  struct Case {
    std::string stored_description, stored_reasons;
    std::string description, why, fix;
    std::vector<std::string> reasons;
  } cases[] = {
      {"plain", "", "plain", "", "", {}},
      {std::string("A") + kWhyMattersMarker + "B", ",x,,y,", "A", "B", "", {"x", "y"}},
      {std::string("A") + kHowToFixMarker + "C", "z", std::string("A") + kHowToFixMarker + "C", "", "", {"z"}},
      {std::string(kWhyMattersMarker) + kHowToFixMarker, "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    // Every case inserts the same alert_id, and the check below expects exactly one open alert, so
    // the previous row has to go first.
    ASSERT_TRUE(db()->ExecuteSQL("DELETE FROM alerts").success);
    ASSERT_TRUE(db()->ExecuteBound("INSERT INTO alerts (alert_id, component_type, component_id, alert_type, severity, "
                                   "title, description, reason_codes, tier) VALUES ('a', 'CPU', '0', 'bogus', 'info', "
                                   "'t', ?, ?, 'proposal')",
                                   {c.stored_description, c.stored_reasons})
                    .success);
    std::vector<Alert> alerts;
    ASSERT_TRUE(db()->QueryActiveAlerts(alerts).success);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].description, c.description);
    EXPECT_EQ(alerts[0].why_important, c.why);
    EXPECT_EQ(alerts[0].how_to_fix, c.fix);
    EXPECT_EQ(alerts[0].reason_codes, c.reasons);
    EXPECT_EQ(alerts[0].alert_type, AlertType::Threshold);  // unknown text reads as 0
    EXPECT_EQ(alerts[0].tier, "proposal");
  }
}

// Timestamps run from 1000 to 1149. The resolved alert is the newest of all but is left out, while
// the acknowledged one still counts as open and comes first. That leaves 99 places, filled by a149
// down to a51.
TEST_F(AlertTest, OpenAlertsAreTheNewestHundred) {
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(db()->UpsertDecisionAlert(MakeAlert("a" + std::to_string(i), 1000 + i)).success);
  Alert closed = MakeAlert("resolved", 999999);
  closed.status = AlertStatus::Resolved;
  ASSERT_TRUE(db()->UpsertDecisionAlert(closed).success);
  Alert acked = MakeAlert("acked", 999998);
  acked.status = AlertStatus::Acknowledged;
  ASSERT_TRUE(db()->UpsertDecisionAlert(acked).success);
  std::vector<Alert> alerts;
  ASSERT_EQ(db()->QueryActiveAlerts(alerts).rows_affected, 100);
  EXPECT_EQ(alerts.front().alert_id, "acked");
  EXPECT_EQ(alerts[1].alert_id, "a149");
  EXPECT_EQ(alerts.back().alert_id, "a51");
}

TEST_F(AlertTest, ResolveAndStatusUpdatesReportTheRowsTheyChanged) {
  Alert alert = MakeAlert("a1", 1);
  alert.tier = "early_warning";
  ASSERT_TRUE(db()->UpsertDecisionAlert(alert).success);
  // The cases run in order on one row, so each starts from the tier the last one left. An empty
  // tier keeps the stored value, here "early_warning". The reason is added to the notes in
  // brackets, with no leading space if the notes are empty and no brackets if the reason is empty.
  struct Case {
    std::string reason, notes, tier, expected_notes, expected_tier;
  } cases[] = {
      {"alarm_resolved", "cooled down", "", "cooled down [alarm_resolved]", "early_warning"},
      {"warning_resolved", "", "alarm", "[warning_resolved]", "alarm"},
      {"", "just notes", "proposal", "just notes", "proposal"},
  };
  for (const auto& c : cases) {
    auto result = db()->ResolveDecisionAlert("a1", c.reason, c.notes, 1234, 0.6, c.tier);
    ASSERT_TRUE(result.success);
    // From the second case on the alert is already resolved, yet resolving it again still changes
    // the row and counts as 1.
    EXPECT_EQ(result.rows_affected, 1);
    EXPECT_EQ(Scalar("SELECT resolution_notes || '|' || tier || '|' || status || '|' || cooling_until FROM alerts"),
              c.expected_notes + "|" + c.expected_tier + "|resolved|1234");
  }
  auto unknown = db()->ResolveDecisionAlert("nope", "r", "", 0, 0, "");
  EXPECT_TRUE(unknown.success);
  EXPECT_EQ(unknown.rows_affected, 0);

  // A resolved alert can be moved back to acknowledged; an unknown id succeeds with zero rows, and
  // the status "closed" gives the error text.
  EXPECT_EQ(db()->UpdateAlertStatus("a1", "acknowledged").rows_affected, 1);
  auto missing = db()->UpdateAlertStatus("nope", "acknowledged");
  EXPECT_TRUE(missing.success);
  EXPECT_EQ(missing.rows_affected, 0);
  EXPECT_EQ(db()->UpdateAlertStatus("a1", "closed").error_message, "Failed to update alert status");
}

TEST_F(AlertTest, DismissAndSuppressTakeTheIdAsAValue) {
  ASSERT_TRUE(db()->UpsertDecisionAlert(MakeAlert("keep", 1)).success);
  // Pasted into the SQL text, this id would close the quoted literal and drop the table. Bound as
  // a value it matches no row, and the count of 1 shows that both table and row survive.
  const std::string hostile = "x'; DROP TABLE alerts; --";
  EXPECT_EQ(db()->DeleteAlert(hostile).rows_affected, 0);
  EXPECT_EQ(db()->SuppressAlert(hostile, 99).rows_affected, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alerts"), "1");

  // Suppressing keeps the row and stores the end time but takes the alert out of the open list;
  // deleting removes the row itself.
  EXPECT_EQ(db()->SuppressAlert("keep", 1700086400).rows_affected, 1);
  EXPECT_EQ(Scalar("SELECT status || '|' || suppressed_until FROM alerts"), "suppressed|1700086400");
  std::vector<Alert> open;
  ASSERT_TRUE(db()->QueryActiveAlerts(open).success);
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(db()->DeleteAlert("keep").rows_affected, 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alerts"), "0");
}

// Returns fixed lists and ignores the requested count, so nothing is sorted or cut before the
// capture code sees it.
class FakeProcesses : public TopProcessSource {
 public:
  std::vector<TopProcessRecord> cpu, memory, gpu, network, disk;
  std::vector<TopProcessRecord> GetTopCpuProcesses(std::size_t) override { return cpu; }
  std::vector<TopProcessRecord> GetTopMemoryProcesses(std::size_t) override { return memory; }
  std::vector<TopProcessRecord> GetTopGpuProcesses(std::size_t) override { return gpu; }
  std::vector<TopProcessRecord> GetTopNetworkProcesses(std::size_t) override { return network; }
  std::vector<TopProcessRecord> GetTopDiskProcesses(std::size_t) override { return disk; }
};

TopProcessRecord Proc(std::uint32_t pid, std::string name, std::string path, double cpu, std::uint64_t mem) {
  TopProcessRecord r;
  r.pid = pid;
  r.name = std::move(name);
  r.executable_path = std::move(path);
  r.cpu_percent = cpu;
  r.memory_mb = mem;
  return r;
}

TEST_F(AlertTest, CaptureGroupsProcessesByExecutableAndRanksTheGroups) {
  // No source is registered yet, so the capture fails with a message.
  EXPECT_EQ(db()->CaptureProcessesForAlert("a1").error_message, "Hardware monitor not available");

  FakeProcesses source;
  // Paths differ in folder, separator and letter case, but all three end in chrome.exe, so pids
  // 400, 300 and 500 form one group. CPU adds up to 10 + 20 + 5 = 35 and memory to 100 + 200 + 300
  // = 600.
  source.cpu = {Proc(400, "Chrome", "/opt/google/CHROME.EXE", 10, 100),
                Proc(300, "chrome-main", "/usr/bin/chrome.exe", 20, 200), Proc(7, "idle", "", 0, 5)};
  source.memory = {Proc(500, "chrome-gpu", "C:\\Apps\\Chrome.exe", 5, 300), Proc(300, "changed", "/x", 99, 99)};
  // This record has no path. It still reaches the chrome group, because pid 400 is already known
  // from the CPU list, and its 2 * 1048576 bytes per second are stored as 2.0.
  auto net = Proc(400, "Chrome", "", 0, 0);
  net.network_bytes_per_sec = 2 * 1048576.0;
  source.network = {net};
  auto io = Proc(7, "idle", "", 0, 0);
  io.disk_bytes_per_sec = 1048576.0;
  source.disk = {io};
  db()->SetHardwareMonitor(&source);

  auto result = db()->CaptureProcessesForAlert("a1");
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.rows_affected, 2);
  DbRows rows;
  ASSERT_TRUE(db()->QueryRows("SELECT process_name, process_pid, cpu_percent, memory_mb, network_mbps, disk_mbps, "
                              "rank_cpu, rank_memory, rank_disk, user_name, command_line FROM alert_processes ORDER "
                              "BY process_name",
                              rows)
                  .success);
  ASSERT_EQ(rows.size(), 2u);
  // The group's name is its lowest pid's name; the later memory record of
  // pid 300 changes nothing.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"chrome-main", "0", "35.0", "600.0", "2.0", "0.0", "1", "1", "999", "",
                                               "<aggregated>"}));
  // Rank 999 marks a group with no use of that resource: idle has 0 CPU, and chrome has no disk
  // traffic. Idle ranks second in memory and first on disk.
  EXPECT_EQ(rows[1],
            (std::vector<std::string>{"idle", "0", "0.0", "5.0", "0.0", "1.0", "999", "2", "1", "", "<aggregated>"}));
  // A second capture of the same alert stores nothing new.
  ASSERT_TRUE(db()->CaptureProcessesForAlert("a1").success);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alert_processes"), "2");
  db()->SetHardwareMonitor(nullptr);
  // Once the source is cleared, the capture fails again, even though rows for a1 are already
  // stored.
  EXPECT_FALSE(db()->CaptureProcessesForAlert("a1").success);
}

}  // namespace
}  // namespace Vantorix::Database::testing
