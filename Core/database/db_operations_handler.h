#pragma once
// The one facade through which the service's subsystems read and write the
// local database.
//
// Synchronous operations return a DbResult and run on the caller's thread,
// one at a time under the facade's recursive mutex (lock order: this mutex,
// then the connection lock, then a process monitor's views lock on the alert
// capture path). Queued operations return at once; their work runs later on
// the single writer thread (DbWriteQueue) and reports failures only in the log.
//
// Outside text (HTTP ids, process names, device strings) always travels as a
// bound parameter: use ExecuteBound, QueryRowsBound, ExecuteQueuedBound or the
// domain operations, never ExecuteSQL with text built from it. ExecuteSQL runs
// exactly one statement and refuses a text that holds more.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/database/alert.h"
#include "Core/database/db_result.h"
#include "Core/database/db_value.h"
#include "Core/database/disk_smart_data.h"
#include "Core/database/top_process_source.h"

namespace Vantorix::Database {

using DbRows = std::vector<std::vector<std::string>>;

class DbOperationsHandler {
 public:
  // The one cloud-statistics row.
  struct CheCloudStatsRow {
    std::int64_t advice_success = 0;
    std::int64_t advice_failure = 0;
    std::int64_t advice_cache_hits = 0;
    std::int64_t advice_total_ms = 0;
    std::int64_t rollup_flushes = 0;
    std::int64_t rollup_states = 0;
    std::int64_t rollup_samples = 0;
    std::int64_t updated_at = 0;
  };

  struct SeasonalBaselineRow {
    std::string component_type;
    int hour_of_day = 0;
    int load_band = 0;
    double mean_temp = 0.0;
    int sample_count = 0;
    std::int64_t last_updated = 0;  // read back only
  };

  static DbOperationsHandler* GetInstance();

  ~DbOperationsHandler();
  DbOperationsHandler(const DbOperationsHandler&) = delete;
  DbOperationsHandler& operator=(const DbOperationsHandler&) = delete;

  // ---- core
  // Empty path: the default file. A named existing file that fails its quick
  // check is set aside (".corrupted_<seconds>", with its -wal and -shm).
  DbResult Initialize(const std::string& path);
  // Drains the write queue (at most 10 s), stops it, checkpoints and closes.
  DbResult Shutdown();
  bool IsInitialized() const { return initialized_; }

  // Not owned. Cleared with nullptr by the owner before the source goes away;
  // the call waits for a capture that is using it.
  void SetHardwareMonitor(TopProcessSource* source);

  // Exactly one statement; "SQL execution failed" otherwise.
  DbResult ExecuteSQL(const std::string& sql);
  // One row per result row, one string per column (NULL as empty text).
  // Fails when the statement cannot be prepared or a step fails.
  DbResult QueryRows(const std::string& sql, DbRows& rows);
  DbResult QuerySingleInt(const std::string& sql, int& value);

  // One statement with "?" parameters bound from params, in order.
  // rows_affected: the rows the statement changed.
  DbResult ExecuteBound(const std::string& sql, const DbParams& params);
  DbResult QueryRowsBound(const std::string& sql, const DbParams& params, DbRows& rows);

  // Queued: always success at once.
  DbResult ExecuteQueuedSQL(const std::string& sql);
  DbResult ExecuteQueuedBound(const std::string& sql, DbParams params);
  void QueueWriteOperation(std::function<void()> task, const std::string& caller = "Unknown");

  // Runs the task on the writer thread and waits for its result: inline when
  // already there (a task must not wait for the queue it runs on), else queued
  // and waited for at most timeout_ms. False on time-out or refusal.
  bool RunOnWriterAndWait(std::function<bool()> task, std::int64_t timeout_ms, const std::string& caller);

  // Runs body inside one transaction that holds this facade's lock and the
  // connection from BEGIN to COMMIT, so no statement of another thread falls
  // inside it (nor is rolled back with it). COMMIT when body returns true;
  // ROLLBACK when it returns false or throws, or when COMMIT fails. body may
  // call the synchronous operations of this facade.
  DbResult ExecuteTransaction(const std::function<bool()>& body, const std::string& name);

  DbResult SafeExecute(std::function<DbResult()> body, const std::string& name);
  // Index repair (REINDEX and an integrity check), else RecoverConnection.
  DbResult EmergencyRecovery();
  // Closes and reopens the connection in place. The writer holds its tasks
  // (none is run against the closed connection, none is lost) until the
  // connection is back. Refused once shut-down has begun.
  DbResult RecoverConnection();
  bool IsShuttingDown() const { return shutting_down_; }

  // ---- domain operations
  DbResult LoadCheCloudStats(CheCloudStatsRow& row);
  DbResult UpsertCheCloudStatsIncrement(bool advice_succeeded, int advice_ms, bool cache_hit);
  DbResult UpsertCheRollupIncrement(int states, int samples);
  DbResult LoadSeasonalBaselines(std::vector<SeasonalBaselineRow>& rows);
  DbResult UpsertSeasonalBaseline(const SeasonalBaselineRow& row);
  DbResult SaveSoftwareChange(const std::string& change_id, std::int64_t timestamp, const std::string& change_type,
                              const std::string& software_name, const std::string& version_before,
                              const std::string& version_after, const std::string& publisher, std::int64_t size_bytes,
                              const std::string& install_location);
  DbResult SavePerformanceDegradation(const std::string& change_id, double cpu_impact, double memory_impact,
                                      double disk_impact, double overall_score);
  // Queued: success at once with rows_affected = number of records.
  DbResult StoreSmartData(const std::vector<DiskSmartData>& disks);
  DbResult AggregateToDaily();
  DbResult AggregateMinuteData();
  // Prunes by the DB_RETAIN_* settings (0 keeps everything); the argument is unused.
  DbResult CleanOldData(int retention_days);
  DbResult RecalculateBaselines();

  // ---- alerts
  DbResult QueryActiveAlerts(std::vector<Alert>& alerts);
  DbResult UpsertDecisionAlert(const Alert& alert);
  // resolved_at: whole seconds since 1970 of the resolving clock; now when
  // not given.
  DbResult ResolveDecisionAlert(const std::string& alert_id, const std::string& reason, const std::string& notes,
                                std::int64_t cooling_until, double decision_confidence, const std::string& tier,
                                std::optional<std::int64_t> resolved_at = std::nullopt);
  // rows_affected: the rows changed (0 for an unknown id).
  DbResult UpdateAlertStatus(const std::string& alert_id, const std::string& status);
  DbResult CaptureProcessesForAlert(const std::string& alert_id);
  DbResult CaptureProcessesForAlert(const Alert& alert) { return CaptureProcessesForAlert(alert.alert_id); }
  // The dismiss and suppress actions of the HTTP API.
  DbResult DeleteAlert(const std::string& alert_id);
  DbResult SuppressAlert(const std::string& alert_id, std::int64_t suppressed_until);

 private:
  DbOperationsHandler();
  // Folder, damaged-file handling and the connection; no queue start.
  DbResult OpenConnection(const std::string& path);

  std::atomic<bool> initialized_{false};
  std::atomic<int> consecutive_errors_{0};
  std::recursive_mutex mutex_;
  std::atomic<bool> emergency_shutdown_{false};
  std::atomic<bool> shutting_down_{false};        // written under mutex_
  TopProcessSource* hardware_monitor_ = nullptr;  // guarded by mutex_
  std::string db_path_;                           // guarded by mutex_
};

}  // namespace Vantorix::Database
