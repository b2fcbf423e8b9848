// Domain operations of the facade: analysis-engine rows, software changes,
// SMART readings, aggregation and maintenance.
#include <chrono>
#include <cmath>

#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_result_make.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Platform/utf8.h"

namespace Vantorix::Database {
namespace {

// The table holds one row, id 1. The first call inserts it; later calls hit the conflict and add
// the bound values, reachable as excluded, to the stored ones. With 4 successes and 500 ms stored,
// a success of 120 ms leaves 5 and 620. The rollup columns are set to zero on the insert only and
// are absent from the update list, so advice calls leave them as they are.
constexpr const char* kCloudStatsIncrementSql =
    "INSERT INTO che_cloud_stats (id, advice_success, advice_failure, advice_cache_hits, advice_total_ms, "
    "rollup_flushes, rollup_states, rollup_samples, updated_at) VALUES (1, ?, ?, ?, ?, 0, 0, 0, "
    "strftime('%s','now')) ON CONFLICT(id) DO UPDATE SET  advice_success = advice_success + "
    "excluded.advice_success, advice_failure = advice_failure + excluded.advice_failure, advice_cache_hits = "
    "advice_cache_hits + excluded.advice_cache_hits, advice_total_ms = advice_total_ms + excluded.advice_total_ms, "
    "updated_at = strftime('%s','now')";

// This is the counterpart for the rollup columns of the same row. Flushes is the constant 1, so
// only states and samples are bound, and the advice columns stay out of the update list.
constexpr const char* kRollupIncrementSql =
    "INSERT INTO che_cloud_stats (id, advice_success, advice_failure, advice_cache_hits, advice_total_ms, "
    "rollup_flushes, rollup_states, rollup_samples, updated_at) VALUES (1, 0, 0, 0, 0, 1, ?, ?, "
    "strftime('%s','now')) ON CONFLICT(id) DO UPDATE SET  rollup_flushes = rollup_flushes + "
    "excluded.rollup_flushes, rollup_states = rollup_states + excluded.rollup_states, rollup_samples = "
    "rollup_samples + excluded.rollup_samples, updated_at = strftime('%s','now')";

// A conflict replaces the mean and the count instead of merging them, so the caller must pass
// values that already include the earlier samples. The conflict target needs a unique constraint
// over the same three columns, or SQLite refuses to prepare the statement.
constexpr const char* kSeasonalUpsertSql = R"(
    INSERT INTO che_seasonal_temp_baselines (
    component_type, hour_of_day, load_band, mean_temp, sample_count, last_updated
    ) VALUES (?, ?, ?, ?, ?, strftime('%s','now'))
    ON CONFLICT(component_type, hour_of_day, load_band) DO UPDATE SET
    mean_temp = excluded.mean_temp,
    sample_count = excluded.sample_count,
    last_updated = excluded.last_updated
)";

// The sixteen placeholders are bound by position in StoreSmartData; a column added or moved here
// needs the same change in the bind numbers there.
constexpr const char* kSmartInsertSql = R"(
    INSERT INTO smart_data (
    timestamp, drive_letter, device_model, serial_number,
    health_status, health_percentage, temperature_celsius,
    power_on_hours, power_cycles, reallocated_sectors,
    pending_sectors, uncorrectable_errors, crc_errors,
    wear_leveling_count, ssd_life_left, media_wearout
    ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
)";

// The daily mean weights each hour by its samples: 40 over 10 samples and 60 over 30 give 2200 /
// 40 = 55. The p50 is the plain mean of the hourly values and the p95 the highest of them. The
// deviation averages, per hour, its own variance plus its squared distance from the daily mean:
// two hours with equal counts, means 40 and 60 and no spread of their own give sqrt(100) = 10.
// HAVING drops groups without samples, whose weighted mean would divide by zero.
constexpr const char* kDailyAggregationSql =
    "INSERT OR REPLACE INTO telemetry_daily (date_timestamp, component_type, component_id, metric_name, "
    "min_value, max_value, avg_value, p50_value, p95_value, std_dev, sample_count) "
    "SELECT ?, th.component_type, th.component_id, th.metric_name, MIN(th.min_value), MAX(th.max_value), "
    "SUM(th.avg_value * th.sample_count) / SUM(th.sample_count), AVG(th.p50_value), MAX(th.p95_value), "
    "SQRT(AVG(th.std_dev * th.std_dev + "
    "(th.avg_value - (SELECT SUM(th2.avg_value * th2.sample_count) / SUM(th2.sample_count) FROM telemetry_hourly th2 "
    "WHERE th2.component_type = th.component_type AND th2.component_id = th.component_id "
    "AND th2.metric_name = th.metric_name AND th2.hour_timestamp >= ? AND th2.hour_timestamp < ?)) * "
    "(th.avg_value - (SELECT SUM(th3.avg_value * th3.sample_count) / SUM(th3.sample_count) FROM telemetry_hourly th3 "
    "WHERE th3.component_type = th.component_type AND th3.component_id = th.component_id "
    "AND th3.metric_name = th.metric_name AND th3.hour_timestamp >= ? AND th3.hour_timestamp < ?)))), "
    "SUM(th.sample_count) FROM telemetry_hourly th WHERE hour_timestamp >= ? AND hour_timestamp < ? "
    "GROUP BY component_type, component_id, metric_name HAVING SUM(sample_count) > 0";

// A statement that cannot be created, bound or stepped also gives false, so callers treat a failed
// lookup like an absent table. Views do not count, because the type must be 'table'.
bool TableExists(SQLiteManager* manager, const char* name) {
  auto statement = manager->CreateStatement("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  return statement && statement->BindText(1, name) && statement->Step();
}

// Deletes rows older than days; 0 (or less) keeps everything. Returns the
// rows deleted, or -1 when the statement failed.
int PruneOlderThan(SQLiteManager* manager, const std::string& sql, int days) {
  if (days <= 0) return 0;
  std::lock_guard connection(manager->ConnectionLock());  // step and change count together
  auto statement = manager->CreateStatement(sql);
  if (!statement || !statement->IsPrepared()) return -1;
  // The window rolls with the current second and is not aligned to midnight: 30 days means
  // 2,592,000 seconds back. The cast comes before the multiplication because an int product would
  // overflow from 24,856 days on.
  const std::int64_t cutoff = SystemClock().UnixSeconds() - static_cast<std::int64_t>(days) * 86400;
  // The rules write their placeholder as ?1, so this single bind fills every place where it
  // appears, such as both cut-offs of the SMART rule.
  if (!statement->BindInt64(1, cutoff) || !statement->Execute()) return -1;
  return manager->GetChanges();
}

}  // namespace

// The first value passed to Ok separates the two successes: 1 when the stored row was read, 0 when
// the row was seeded and the caller got fresh counters.
DbResult DbOperationsHandler::LoadCheCloudStats(CheCloudStatsRow& row) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        auto statement = manager->CreateStatement(
            "SELECT advice_success, advice_failure, advice_cache_hits, advice_total_ms, rollup_flushes, "
            "rollup_states, rollup_samples, COALESCE(updated_at, strftime('%s','now')) FROM che_cloud_stats "
            "WHERE id=1");
        if (!statement) return Fail("Failed to create query");
        if (statement->Step()) {
          row.advice_success = statement->ColumnInt64(0);
          row.advice_failure = statement->ColumnInt64(1);
          row.advice_cache_hits = statement->ColumnInt64(2);
          row.advice_total_ms = statement->ColumnInt64(3);
          row.rollup_flushes = statement->ColumnInt64(4);
          row.rollup_states = statement->ColumnInt64(5);
          row.rollup_samples = statement->ColumnInt64(6);
          row.updated_at = statement->ColumnInt64(7);
          return Ok(1, "loaded");
        }
        // OR IGNORE leaves a row with id 1 unchanged if it already exists, so counters are not
        // reset by this insert.
        manager->ExecuteSQL(
            "INSERT OR IGNORE INTO che_cloud_stats (id, advice_success, advice_failure, advice_cache_hits, "
            "advice_total_ms, rollup_flushes, rollup_states, rollup_samples, updated_at) VALUES "
            "(1,0,0,0,0,0,0,0,strftime('%s','now'))");
        // The caller's row is reset in memory and not read back, so updated_at holds the default
        // of the struct and not the time just written to the table.
        row = CheCloudStatsRow{};
        return Ok(0, "initialized");
      },
      "LoadCheCloudStats");
}

// Exactly one of the success and failure counters grows by 1 per call. The cache hit is counted
// independently of them, so a call can add to both advice_success and advice_cache_hits.
DbResult DbOperationsHandler::UpsertCheCloudStatsIncrement(bool advice_succeeded, int advice_ms, bool cache_hit) {
  return SafeExecute(
      [&]() -> DbResult {
        auto statement = SQLiteManager::GetInstance()->CreateStatement(kCloudStatsIncrementSql);
        if (!statement) return Fail("prepare failed");
        statement->BindInt(1, advice_succeeded ? 1 : 0);
        statement->BindInt(2, advice_succeeded ? 0 : 1);
        statement->BindInt(3, cache_hit ? 1 : 0);
        // Zero and negative durations add 0, so the running total cannot shrink: -5 adds 0 and 1
        // adds 1.
        statement->BindInt(4, advice_ms < 1 ? 0 : advice_ms);
        if (!statement->Execute()) return Fail("execute failed: " + SQLiteManager::GetInstance()->GetLastError());
        return Ok(1, "ok");
      },
      "UpsertCheCloudStatsIncrement");
}

// Each successful call counts as one flush, even with nothing in it. Negative states or samples
// are raised to 0 before binding, so the totals never go down.
DbResult DbOperationsHandler::UpsertCheRollupIncrement(int states, int samples) {
  return SafeExecute(
      [&]() -> DbResult {
        auto statement = SQLiteManager::GetInstance()->CreateStatement(kRollupIncrementSql);
        if (!statement) return Fail("prepare failed");
        statement->BindInt(1, states < 1 ? 0 : states);
        statement->BindInt(2, samples < 1 ? 0 : samples);
        if (!statement->Execute()) return Fail("execute failed: " + SQLiteManager::GetInstance()->GetLastError());
        return Ok(1, "ok");
      },
      "UpsertCheRollupIncrement");
}

// The rows come in no fixed order, since the query has no ORDER BY. The vector is cleared inside
// the guarded body, so when SafeExecute refuses the call the caller's old content is still there;
// check the result before using the rows.
DbResult DbOperationsHandler::LoadSeasonalBaselines(std::vector<SeasonalBaselineRow>& rows) {
  return SafeExecute(
      [&]() -> DbResult {
        rows.clear();
        SQLiteManager* manager = SQLiteManager::GetInstance();
        auto statement = manager->CreateStatement(
            "SELECT component_type, hour_of_day, load_band, mean_temp, sample_count, last_updated FROM "
            "che_seasonal_temp_baselines");
        if (!statement || !statement->IsPrepared()) return Fail("prepare failed");
        while (statement->Step()) {
          SeasonalBaselineRow row;
          row.component_type = statement->ColumnText(0);
          row.hour_of_day = statement->ColumnInt(1);
          row.load_band = statement->ColumnInt(2);
          row.mean_temp = statement->ColumnDouble(3);
          row.sample_count = statement->ColumnInt(4);
          row.last_updated = statement->ColumnInt64(5);
          rows.push_back(std::move(row));
        }
        // Step gives false at the end of the data and also on an error, and only Failed tells them
        // apart. The rows read so far are dropped, so an error does not pass for a shorter list of
        // baselines.
        if (statement->Failed()) {
          rows.clear();
          return Fail("step failed: " + manager->GetLastError());
        }
        return Ok(static_cast<int>(rows.size()));
      },
      "LoadSeasonalBaselines");
}

// The last_updated of the given row is not used: the SQL stamps the current time on both insert
// and update.
DbResult DbOperationsHandler::UpsertSeasonalBaseline(const SeasonalBaselineRow& row) {
  return SafeExecute(
      [&]() -> DbResult {
        auto statement = SQLiteManager::GetInstance()->CreateStatement(kSeasonalUpsertSql);
        if (!statement) return Fail("prepare failed");
        statement->BindText(1, row.component_type);
        statement->BindInt(2, row.hour_of_day);
        statement->BindInt(3, row.load_band);
        statement->BindDouble(4, row.mean_temp);
        statement->BindInt(5, row.sample_count);
        if (statement->Execute()) return Ok(1);
        return Fail("execute failed");
      },
      "UpsertSeasonalBaseline");
}

// When the new row collides with a unique key, OR REPLACE deletes the old row and inserts a new
// one instead of updating it in place. The replacement can therefore get another rowid, which
// CleanOldData uses to choose between rows of equal timestamp.
DbResult DbOperationsHandler::SaveSoftwareChange(const std::string& change_id, std::int64_t timestamp,
                                                 const std::string& change_type, const std::string& software_name,
                                                 const std::string& version_before, const std::string& version_after,
                                                 const std::string& publisher, std::int64_t size_bytes,
                                                 const std::string& install_location) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        auto statement = manager->CreateStatement(
            "INSERT OR REPLACE INTO software_changes ("
            "change_id, timestamp, change_type, software_name, "
            "version_before, version_after, publisher, size_mb, "
            "install_location) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!statement) return Fail("Failed to prepare software change query");
        statement->BindText(1, change_id);
        statement->BindInt64(2, timestamp);
        statement->BindText(3, change_type);
        statement->BindText(4, software_name);
        statement->BindText(5, version_before);
        statement->BindText(6, version_after);
        statement->BindText(7, publisher);
        // The size column holds units of 1,048,576 bytes with their fraction: 1,572,864 bytes are
        // stored as 1.5.
        statement->BindDouble(8, static_cast<double>(size_bytes) * (1.0 / 1048576.0));
        statement->BindText(9, install_location);
        if (statement->Execute()) return Ok();
        return Fail("Failed to save software change: " + manager->GetLastError());
      },
      "SaveSoftwareChange");
}

// The id is made inside the SQL from 16 random bytes, written as 32 hex digits, so two calls with
// one change_id get different ids. Network impact 0.0, confidence 0.85 and resolved 0 are
// constants in the statement, which is why only six values are bound.
DbResult DbOperationsHandler::SavePerformanceDegradation(const std::string& change_id, double cpu_impact,
                                                         double memory_impact, double disk_impact,
                                                         double overall_score) {
  return SafeExecute(
      [&]() -> DbResult {
        auto statement = SQLiteManager::GetInstance()->CreateStatement(
            "INSERT OR REPLACE INTO performance_degradation_events ("
            "degradation_id, change_id, detection_timestamp, "
            "cpu_impact, memory_impact, disk_impact, "
            "network_impact, overall_score, confidence_level, resolved) "
            "VALUES ("
            "(lower(hex(randomblob(16)))), ?, ?, ?, ?, ?, 0.0, ?, 0.85, 0)");
        if (!statement) return Fail("Failed to prepare performance degradation query");
        statement->BindText(1, change_id);
        // CleanOldData compares this column with its cut-off, so it must stay in Unix seconds.
        statement->BindInt64(2, SystemClock().UnixSeconds());
        statement->BindDouble(3, cpu_impact);
        statement->BindDouble(4, memory_impact);
        statement->BindDouble(5, disk_impact);
        statement->BindDouble(6, overall_score);
        if (statement->Execute()) return Ok();
        return Fail("Failed to save performance degradation");
      },
      "SavePerformanceDegradation");
}

// The write happens later on the queue, so the returned number is how many records were handed in
// and not how many were stored. Failures appear only in the log, and as the call bypasses
// SafeExecute they do not add to its error count. An empty list queues nothing and returns success
// with 0.
DbResult DbOperationsHandler::StoreSmartData(const std::vector<DiskSmartData>& disks) {
  if (!disks.empty()) {
    // The list is captured by value because the caller's vector may be gone by the time the writer
    // runs the task.
    DbWriteQueue::GetInstance()->EnqueueWrite([disks] {
      SQLiteManager* manager = SQLiteManager::GetInstance();
      // The state is tested when the task runs, not when it is queued, since the database can be
      // closed in between and SafeExecute does not guard this path.
      if (!manager->IsInitialized() || !manager->IsOpen()) {
        DB_LOG_ERROR("[DB_HANDLER] Database not initialized");
        return;
      }
      // One transaction for the list; a record that fails is rolled back alone.
      manager->ExecuteTransaction([&] {
        try {
          for (const DiskSmartData& disk : disks) {
            auto statement = manager->CreateStatement(kSmartInsertSql);
            if (!statement) {
              DB_LOG_ERROR("[DB_HANDLER] Failed to prepare SMART data query");
              continue;
            }
            // The time is taken per record at the moment of writing, so it is the storing time and
            // the rows of one list may differ by a second.
            statement->BindInt64(1, SystemClock().UnixSeconds());
            statement->BindText(2, disk.drive_letter);
            statement->BindText(3, disk.device_model);
            statement->BindText(4, disk.serial_number);
            statement->BindText(5, disk.health_status);
            statement->BindInt(6, disk.health_percentage);
            statement->BindInt(7, disk.temperature_celsius);
            statement->BindInt(8, disk.power_on_hours);
            statement->BindInt(9, disk.power_cycles);
            statement->BindInt(10, disk.reallocated_sectors);
            statement->BindInt(11, disk.pending_sectors);
            statement->BindInt(12, disk.uncorrectable_errors);
            statement->BindInt(13, disk.crc_errors);
            statement->BindInt(14, disk.wear_leveling_count);
            statement->BindInt(15, disk.ssd_life_left);
            statement->BindInt(16, disk.media_wearout);
            if (!statement->Execute()) {
              DB_LOG_ERROR("[DB_HANDLER] Failed to execute SMART data insert for drive {}",
                           vantorix::platform::SanitizeUtf8(disk.drive_letter));
            }
          }
        } catch (const std::exception& e) {
          DB_LOG_ERROR("[DB_HANDLER] Failed to store SMART data: {}", e.what());
        }
        // The body reports success even after a failed record or a caught exception, so one bad
        // drive does not cost the readings of the others.
        return true;
      });
    });
  }
  return Ok(static_cast<int>(disks.size()));
}

// Each run covers the UTC day before the current one and no other. A run before midnight and one
// after it therefore fill different days, while two runs on one day compute the same groups again.
DbResult DbOperationsHandler::AggregateToDaily() {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        // No schema creates these tables: without both there is nothing to
        // aggregate, which is success with no rows, not a failure every run.
        if (!TableExists(manager, "telemetry_hourly") || !TableExists(manager, "telemetry_daily")) return Ok(0);
        // The integer division cuts off the time of day: 1,000,000 becomes 11 * 86400 = 950,400,
        // and yesterday then starts at 864,000.
        const std::int64_t today = SystemClock().UnixSeconds() / 86400 * 86400;
        const std::int64_t yesterday = today - 86400;
        // Holding the connection from the insert to GetChanges keeps a write of another thread
        // from replacing the change count in between.
        std::lock_guard connection(manager->ConnectionLock());
        auto statement = manager->CreateStatement(kDailyAggregationSql);
        if (!statement) return Fail("Failed to prepare daily aggregation query");
        // The order follows the placeholders: first the date stored in the row, then a start and
        // end for each of the two subqueries and for the outer WHERE. The ranges are half open, so
        // an hour starting exactly at today's midnight belongs to the next run. All three must
        // match, or the deviation is measured against the mean of another period.
        const std::int64_t values[] = {yesterday, yesterday, today, yesterday, today, yesterday, today};
        for (int i = 0; i < 7; ++i) statement->BindInt64(i + 1, values[i]);
        if (!statement->Execute()) return Fail("Failed to aggregate daily data: " + manager->GetLastError());
        const int changes = manager->GetChanges();
        DB_LOG_DEBUG("[DB_HANDLER] Daily aggregation completed: {} metrics aggregated", changes);
        return Ok(changes);
      },
      "AggregateToDaily");
}

// No rows are touched. The call still passes through SafeExecute, so it fails while the database
// is closed.
DbResult DbOperationsHandler::AggregateMinuteData() {
  return SafeExecute([]() -> DbResult { return Ok(); }, "AggregateMinuteData");
}

// The argument is ignored; each table gets its own period from the configuration, and a period of
// 0 or less keeps that table whole.
DbResult DbOperationsHandler::CleanOldData(int /*retention_days*/) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        const auto config = ConfigManager::GetInstance().GetConfig();
        struct Rule {
          const char* sql;
          int days;
        };
        // The SMART rule keeps, per drive, the newest row older than the
        // cut-off as an anchor for long-term trends.
        const Rule rules[] = {
            {"DELETE FROM smart_data WHERE timestamp < ?1 AND id NOT IN (SELECT id FROM (SELECT id, "
             "MAX(timestamp) FROM smart_data WHERE timestamp < ?1 GROUP BY drive_letter))",
             config->DB_RETAIN_SMART_DATA_DAYS},
            {"DELETE FROM che_learning_metrics WHERE timestamp < ?1", config->DB_RETAIN_CHE_METRICS_DAYS},
            {"DELETE FROM che_confidence_scores WHERE timestamp < ?1", config->DB_RETAIN_CHE_METRICS_DAYS},
            {"DELETE FROM che_ensemble_votes WHERE timestamp < ?1", config->DB_RETAIN_CHE_METRICS_DAYS},
            {"DELETE FROM performance_degradation_events WHERE detection_timestamp < ?1",
             config->DB_RETAIN_DEGRADATION_DAYS},
            {"DELETE FROM performance_degradation WHERE measurement_date < ?1", config->DB_RETAIN_DEGRADATION_DAYS},
            // The installed-software state is rebuilt from these rows: each
            // package's newest row stays, however old.
            {"DELETE FROM software_changes WHERE timestamp < ?1 AND rowid NOT IN (SELECT rowid FROM (SELECT rowid, "
             "ROW_NUMBER() OVER (PARTITION BY software_name ORDER BY timestamp DESC, rowid DESC) AS newest FROM "
             "software_changes) WHERE newest = 1)",
             config->DB_RETAIN_SOFTWARE_CHANGES_DAYS},
            {"DELETE FROM machine_sessions WHERE is_active = 0 AND start_time < ?1", config->DB_RETAIN_SESSIONS_DAYS},
        };
        int deleted = 0;
        for (const Rule& rule : rules) {
          const int n = PruneOlderThan(manager, rule.sql, rule.days);
          // A failed rule returns -1 and is left out of the sum, so it neither stops the later
          // rules nor lowers the total: 12, -1 and 3 give 15.
          if (n > 0) deleted += n;
        }
        if (deleted > 0) DB_LOG_DEBUG("[DB_HANDLER] Retention removed {} rows", deleted);
        // The checkpoint comes after the deletions so that their log records are moved into the
        // database file as well, and the write-ahead log can be cut to zero length.
        manager->ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
        return Ok(deleted);
      },
      "CleanOldData");
}

// Like AggregateMinuteData, this changes nothing and only reports success while the database is
// open; the message tells the caller why.
DbResult DbOperationsHandler::RecalculateBaselines() {
  return SafeExecute([]() -> DbResult { return Ok(0, "CHE handles baselines automatically"); }, "RecalculateBaselines");
}

}  // namespace Vantorix::Database
