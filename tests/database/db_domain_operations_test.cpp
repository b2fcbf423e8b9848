/*
 * Checks the facade's counters, baselines, change records, disk health rows, daily aggregation and
 * retention against a real database file. Most tests write through db() and read back with a load
 * call or plain SQL. Disk health rows go through the write queue instead, so they can be read only
 * after it has drained. Retention takes its limits from the shared ConfigManager, so a test
 * publishes its settings before it calls the cleanup.
 */
#include <gtest/gtest.h>

#include "Core/database/db_schema.h"
#include "Core/database/db_timestamp.h"
#include "Core/shared-utils/config_manager.h"
#include "db_test_support.h"

namespace Vantorix::Database::testing {
namespace {

class DomainTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  }
  void TearDown() override {
    // The ConfigManager instance outlives the test, so default settings are put back; otherwise
    // the retention limits of one test would apply in the next.
    ConfigManager::GetInstance().PublishForTesting(ServiceConfig{});
    FacadeTest::TearDown();
  }
  std::string Scalar(const std::string& sql) {
    DbRows rows;
    if (!db()->QueryRows(sql, rows).success || rows.empty()) return "<none>";
    return rows[0][0];
  }
};

TEST_F(DomainTest, CloudStatsLoadCreatesTheRowAndIncrementsAdd) {
  // Empties the table so that the next load has to create the row, whatever setup left there.
  ASSERT_TRUE(db()->ExecuteSQL("DELETE FROM che_cloud_stats").success);
  DbOperationsHandler::CheCloudStatsRow row;
  // A stale value that the load must overwrite: the new row reads as 0. On success error_message
  // is used for a status text, first "initialized" and then "loaded".
  row.advice_success = 9;
  EXPECT_EQ(db()->LoadCheCloudStats(row).error_message, "initialized");
  EXPECT_EQ(row.advice_success, 0);
  EXPECT_EQ(db()->LoadCheCloudStats(row).error_message, "loaded");

  // Negative times count as zero, so the total is 250 + 100 + 0 = 350 ms. The three calls give two
  // successes, one failure and one cache hit.
  struct Increment {
    bool ok;
    int ms;
    bool cached;
  } increments[] = {{false, 250, false}, {true, 100, true}, {true, -5, false}};
  for (const auto& i : increments)
    EXPECT_EQ(db()->UpsertCheCloudStatsIncrement(i.ok, i.ms, i.cached).error_message, "ok");
  // A negative state count adds nothing but the flush is still counted, hence 2 flushes, 4 states
  // and 40 samples after both calls.
  EXPECT_EQ(db()->UpsertCheRollupIncrement(-3, 0).error_message, "ok");
  EXPECT_TRUE(db()->UpsertCheRollupIncrement(4, 40).success);
  ASSERT_TRUE(db()->LoadCheCloudStats(row).success);
  EXPECT_EQ(row.advice_success, 2);
  EXPECT_EQ(row.advice_failure, 1);
  EXPECT_EQ(row.advice_cache_hits, 1);
  EXPECT_EQ(row.advice_total_ms, 350);
  EXPECT_EQ(row.rollup_flushes, 2);
  EXPECT_EQ(row.rollup_states, 4);
  EXPECT_EQ(row.rollup_samples, 40);
  EXPECT_GT(row.updated_at, 0);
}

TEST_F(DomainTest, SeasonalBaselineUpsertKeepsOneRowWithTheLatestValues) {
  DbOperationsHandler::SeasonalBaselineRow row{"CPU", 14, 2, 55.5, 10, 0};
  ASSERT_EQ(db()->UpsertSeasonalBaseline(row).rows_affected, 1);
  // Component, hour and load band stay the same, so the second upsert replaces the values of the
  // first row instead of adding another. The row passes 0 as its last field, yet last_updated
  // reads back above zero because the upsert sets it.
  row.mean_temp = 61.25;
  row.sample_count = 11;
  ASSERT_TRUE(db()->UpsertSeasonalBaseline(row).success);
  std::vector<DbOperationsHandler::SeasonalBaselineRow> rows;
  ASSERT_EQ(db()->LoadSeasonalBaselines(rows).rows_affected, 1);
  EXPECT_EQ(rows[0].component_type, "CPU");
  EXPECT_EQ(rows[0].hour_of_day, 14);
  EXPECT_EQ(rows[0].load_band, 2);
  EXPECT_DOUBLE_EQ(rows[0].mean_temp, 61.25);
  EXPECT_EQ(rows[0].sample_count, 11);
  EXPECT_GT(rows[0].last_updated, 0);
}

TEST_F(DomainTest, SoftwareChangesAndDegradationEvents) {
  // The size is passed in bytes and stored in megabytes, so 1048576 becomes 1.0. The quote in the
  // name must come back unchanged.
  ASSERT_TRUE(
      db()->SaveSoftwareChange("c1", 1700000000, "install", "vim's editor", "", "9.0", "Debian", 1048576, "/usr/bin")
          .success);
  EXPECT_EQ(Scalar("SELECT size_mb || '|' || software_name FROM software_changes"), "1.0|vim's editor");
  // The table's CHECK constraint refuses "upgrade" as a change type. The message must start with
  // the fixed prefix, which is what rfind with position 0 tests, and must also carry the
  // database's own text.
  auto bad = db()->SaveSoftwareChange("c2", 1, "upgrade", "x", "", "", "", 0, "");
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.error_message.rfind("Failed to save software change: ", 0), 0u) << bad.error_message;
  EXPECT_NE(bad.error_message.find("CHECK"), std::string::npos) << bad.error_message;

  // Two events for the same change are both kept, each under its own 32-character id. Network
  // impact, confidence and the resolved flag are not passed in; they are stored as 0.0, 0.85 and
  // 0.
  ASSERT_TRUE(db()->SavePerformanceDegradation("c1", 1.5, 2.5, 3.5, 4.5).success);
  ASSERT_TRUE(db()->SavePerformanceDegradation("c1", 1, 1, 1, 1).success);
  EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT degradation_id) || '|' || MIN(length(degradation_id)) || '|' || "
                   "MIN(network_impact) || '|' || MIN(confidence_level) || '|' || MAX(resolved) FROM "
                   "performance_degradation_events"),
            "2|32|0.0|0.85|0");
}

TEST_F(DomainTest, SmartRowsAreQueuedAndADuplicateIsRejectedAlone) {
  EXPECT_EQ(db()->StoreSmartData({}).rows_affected, 0);
  DiskSmartData disk;
  disk.drive_letter = "/";
  disk.device_model = "Samsung SSD 980 PRO";
  disk.health_status = "Good";
  disk.health_percentage = 98;
  disk.temperature_celsius = 41;
  disk.reallocated_sectors = 3;
  DiskSmartData other = disk;
  other.drive_letter = "sdb";
  // The same drive twice within one second violates UNIQUE(timestamp, drive_letter).
  auto result = db()->StoreSmartData({disk, disk, other});
  EXPECT_TRUE(result.success);
  // This counts the rows handed to the queue, not the rows stored. The duplicate fails only later,
  // when the queue writes it, and must not take the other two rows with it.
  EXPECT_EQ(result.rows_affected, 3);
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_EQ(Scalar("SELECT group_concat(drive_letter || ':' || temperature_celsius || ':' || reallocated_sectors) "
                   "FROM (SELECT * FROM smart_data ORDER BY id)"),
            "/:41:3,sdb:41:3");
}

TEST_F(DomainTest, DailyAggregationSucceedsWithoutItsTablesAndAggregatesYesterday) {
  // The telemetry tables do not exist at this point, and the aggregation treats that as nothing to
  // do instead of an error.
  auto missing = db()->AggregateToDaily();
  EXPECT_TRUE(missing.success);
  EXPECT_EQ(missing.rows_affected, 0);

  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE telemetry_hourly (hour_timestamp INTEGER, component_type TEXT, "
                               "component_id TEXT, metric_name TEXT, min_value REAL, max_value REAL, avg_value REAL, "
                               "p50_value REAL, p95_value REAL, std_dev REAL, sample_count INTEGER)")
                  .success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE telemetry_daily (date_timestamp INTEGER, component_type TEXT, "
                               "component_id TEXT, metric_name TEXT, min_value REAL, max_value REAL, avg_value REAL, "
                               "p50_value REAL, p95_value REAL, std_dev REAL, sample_count INTEGER, PRIMARY KEY "
                               "(date_timestamp, component_type, component_id, metric_name))")
                  .success);
  // Integer division cuts the time down to midnight UTC, the boundary between the day to aggregate
  // and the hours to leave alone.
  const std::int64_t today = SystemClock().UnixSeconds() / 86400 * 86400;
  const std::int64_t yesterday = today - 86400;
  // Two hours of yesterday (means 10 and 20, 1 and 3 samples), one of today.
  for (const auto& [hour, avg, count] : std::vector<std::tuple<std::int64_t, double, std::int64_t>>{
           {yesterday, 10.0, 1}, {yesterday + 3600, 20.0, 3}, {today, 99.0, 5}}) {
    ASSERT_TRUE(
        db()->ExecuteBound("INSERT INTO telemetry_hourly VALUES (?, 'CPU', 'CPU0', 'temp', ?, ?, ?, ?, ?, 0, ?)",
                           {hour, avg - 1, avg + 1, avg, avg, avg + 0.5, count})
            .success);
  }
  auto result = db()->AggregateToDaily();
  ASSERT_TRUE(result.success) << result.error_message;
  EXPECT_EQ(result.rows_affected, 1);
  // The mean is weighted by samples: (10 * 1 + 20 * 3) / 4 = 17.5. The median is the plain mean of
  // the hourly ones, (10 + 20) / 2 = 15, and p95 is the higher hour's 20.5. The variance counts
  // each hour once around 17.5: (56.25 + 6.25) / 2 = 31.25. Comparing the square avoids needing a
  // rounded root.
  EXPECT_EQ(Scalar("SELECT date_timestamp = " + std::to_string(yesterday) +
                   " AND min_value = 9 AND max_value = 21 AND avg_value = 17.5 AND p50_value = 15 AND p95_value = 20.5 "
                   "AND sample_count = 4 AND abs(std_dev * std_dev - 31.25) < 1e-9 FROM telemetry_daily"),
            "1");
  ASSERT_TRUE(db()->AggregateToDaily().success);  // a second run replaces the row
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM telemetry_daily"), "1");
}

TEST_F(DomainTest, RetentionFollowsTheSettingsAndKeepsOneSmartAnchorPerDrive) {
  const std::int64_t day = 86400, now = SystemClock().UnixSeconds();
  for (const auto& [drive, age_days] : std::vector<std::pair<std::string, std::int64_t>>{
           {"/", 40}, {"/", 35}, {"/", 5}, {"sdb", 90}, {"sdb", 60}, {"/home", 1}}) {
    ASSERT_TRUE(db()->ExecuteBound("INSERT INTO smart_data (timestamp, drive_letter) VALUES (?, ?)",
                                   {now - age_days * day, drive})
                    .success);
  }
  // A package installed and updated more than a year ago.
  ASSERT_TRUE(db()->ExecuteBound("INSERT INTO software_changes (change_id, timestamp, change_type, software_name) "
                                 "VALUES ('old', ?, 'install', 'app'), ('newer', ?, 'update', 'app')",
                                 {now - 400 * day, now - 390 * day})
                  .success);
  // Lists the rows in insertion order as drive@age in whole days. Ages are taken from the saved
  // start time, so a slow run does not shift them.
  const std::string smart = "SELECT group_concat(drive_letter || '@' || ((" + std::to_string(now) +
                            " - timestamp) / 86400), ',') FROM (SELECT * FROM smart_data ORDER BY id)";

  ServiceConfig keep_all;
  // Zero turns pruning off for this table: even the 90-day-old row stays.
  keep_all.DB_RETAIN_SMART_DATA_DAYS = 0;
  ConfigManager::GetInstance().PublishForTesting(keep_all);
  EXPECT_EQ(db()->CleanOldData(0).rows_affected, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM smart_data"), "6");

  ServiceConfig prune;
  prune.DB_RETAIN_SMART_DATA_DAYS = 30;
  ConfigManager::GetInstance().PublishForTesting(prune);
  auto result = db()->CleanOldData(0);
  ASSERT_TRUE(result.success);
  // With a 30-day limit, "/" has rows of 40 and 35 days and loses the older; "sdb" has 90 and 60
  // and loses the 90. Rows within the limit are untouched.
  EXPECT_EQ(result.rows_affected, 2);
  // Older than 30 days: only the newest such row per drive stays.
  EXPECT_EQ(Scalar(smart), "/@35,/@5,sdb@60,/home@1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM software_changes"), "2");  // its setting is 0

  prune.DB_RETAIN_SOFTWARE_CHANGES_DAYS = 365;
  ConfigManager::GetInstance().PublishForTesting(prune);
  // The 30-day disk limit still applies here, so a count of 1 also shows that a repeated cleanup
  // leaves the kept disk rows alone.
  EXPECT_EQ(db()->CleanOldData(0).rows_affected, 1);
  // The package's newest row stays: it tells what is installed.
  EXPECT_EQ(Scalar("SELECT group_concat(change_id) FROM software_changes"), "newer");
}

TEST_F(DomainTest, PeriodicOperationsReportSuccess) {
  EXPECT_TRUE(db()->AggregateMinuteData().success);
  // The recalculation answers with a fixed note in error_message, which here is not a failure
  // text.
  EXPECT_EQ(db()->RecalculateBaselines().error_message, "CHE handles baselines automatically");
}

}  // namespace
}  // namespace Vantorix::Database::testing
