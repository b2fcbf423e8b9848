#include "Core/service-engine/periodic_workers.h"

#include <exception>

#include "Core/database/db_operations_handler.h"
#include "Core/hardware-monitoring/smart_collection.h"
#include "Core/service-engine/test_seams.h"
#include "Core/service-engine/worker_wake.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"

namespace Vantorix {
namespace {

using SteadyTime = Clock::SteadyTime;
using namespace std::chrono_literals;
using Database::DbOperationsHandler;
using Database::DbResult;

// Up to `steps` sleeps of 1 s, each skipped once a stop is under way.
void WakeStep(const WorkerHooks& hooks, int steps) {
  for (int i = 0; i < steps; ++i) {
    if (ShouldStop()) return;
    hooks.sleep(1s);
  }
}

// The initial wait of BASELINE and ALERT: five minutes in one-second steps,
// left as soon as a stop is under way.
void InitialWait(const WorkerHooks& hooks) {
  for (int minute = 0; minute < 5; ++minute) {
    if (ShouldStop()) return;
    WakeStep(hooks, 60);
    if (ShouldStop()) return;
  }
}

DbOperationsHandler& Db() { return *DbOperationsHandler::GetInstance(); }

void CollectSmart(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[SMART] Starting SMART data collection...");
  const std::vector<Database::DiskSmartData> records = hooks.collect_smart();
  VLOG_INFO(SERVICE_MAIN, "[SMART] Collected data for {} disks", records.size());
  if (records.empty()) return;
  VLOG_INFO(SERVICE_MAIN, "[SMART] Storing to database (safe mode)...");
  const DbResult result = hooks.store_smart(records);
  if (!result.success) {
    VLOG_ERROR(SERVICE_MAIN, "[SMART] Failed to store: {}", result.error_message);
    return;
  }
  VLOG_INFO(SERVICE_MAIN, "[SMART] Successfully stored {} disk records", result.rows_affected);
  VLOG_INFO(SERVICE_MAIN, "SMART data collected for {} disks", records.size());
  if (!hooks.analyse_smart) return;  // empty without an analysis engine
  for (const auto& record : records) hooks.analyse_smart(record);
  VLOG_INFO(SERVICE_MAIN, "[SMART] Data sent to CHE for analysis");
}

void RecalculateBaselines(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[BASELINE] Starting recalculation (safe mode)...");
  const DbResult result = hooks.recalculate_baselines();
  if (result.success) {
    VLOG_INFO(SERVICE_MAIN, "Performance baselines recalculated successfully");
    VLOG_INFO(SERVICE_MAIN, "[BASELINE] Successfully recalculated");
  } else {
    VLOG_ERROR(SERVICE_MAIN, "[BASELINE] Failed: {}", result.error_message);
    VLOG_ERROR(SERVICE_MAIN, "Failed to recalculate baselines: {}", result.error_message);
  }
}

}  // namespace

WorkerHooks DefaultWorkerHooks() {
  WorkerHooks hooks;
  hooks.sleep = [](WorkerHooks::Duration d) { WorkerSleep(d); };
  hooks.collect_smart = [] { return vantorix::hardware::CollectDiskSmartData(); };
  hooks.store_smart = [](const std::vector<Database::DiskSmartData>& disks) { return Db().StoreSmartData(disks); };
  hooks.recalculate_baselines = [] { return Db().RecalculateBaselines(); };
  hooks.clean_old_data = [] { return Db().CleanOldData(0); };
  hooks.aggregate_minute = [] { return Db().AggregateMinuteData(); };
  hooks.aggregate_daily = [] { return Db().AggregateToDaily(); };
  if (const auto interval = TestSmartInterval(); interval.count() > 0) hooks.smart_interval = interval;
  return hooks;
}

void SmartThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[SMART] Thread started, waiting for first collection...");
  SteadyTime last = hooks.clock->SteadyNow();
  while (!StopFlag().load()) {
    const SteadyTime now = hooks.clock->SteadyNow();
    if (now - last >= hooks.smart_interval) {
      try {
        CollectSmart(hooks);
      } catch (const std::exception& e) {
        VLOG_ERROR(SERVICE_MAIN, "[SMART] ERROR: {}", e.what());
        VLOG_ERROR(SERVICE_MAIN, "Failed to collect SMART data: {}", e.what());
      } catch (...) {
        VLOG_ERROR(SERVICE_MAIN, "[SMART] CRITICAL: Unknown exception!");
      }
      last = now;
    }
    hooks.sleep(1s);
  }
}

void BaselineThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[BASELINE] Thread started, waiting {} minutes before first calculation...", 5);
  // The schedule counts from the thread's start, not from the end of the wait.
  SteadyTime last = hooks.clock->SteadyNow();
  InitialWait(hooks);
  while (!StopFlag().load()) {
    const SteadyTime now = hooks.clock->SteadyNow();
    if (std::chrono::duration_cast<std::chrono::minutes>(now - last).count() >= 60) {
      try {
        RecalculateBaselines(hooks);
      } catch (const std::exception& e) {
        VLOG_ERROR(SERVICE_MAIN, "[BASELINE] ERROR: {}", e.what());
        VLOG_ERROR(SERVICE_MAIN, "Failed to recalculate baselines: {}", e.what());
      } catch (...) {
        VLOG_ERROR(SERVICE_MAIN, "[BASELINE] CRITICAL: Unknown exception!");
      }
      last = now;
    }
    WakeStep(hooks, 1);
  }
}

void DbCleanupThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[DB_CLEANUP] Thread started, will clean old telemetry data every minute...");
  SteadyTime last = hooks.clock->SteadyNow();
  while (!StopFlag().load()) {
    const SteadyTime now = hooks.clock->SteadyNow();
    if (now - last >= 60s) {
      try {
        const DbResult result = hooks.clean_old_data();
        if (result.success && result.rows_affected > 0) {
          VLOG_INFO(SERVICE_MAIN, "[DB_CLEANUP] Cleaned {} old telemetry records", result.rows_affected);
        }
      } catch (const std::exception& e) {
        VLOG_ERROR(SERVICE_MAIN, "[DB_CLEANUP] ERROR: {}", e.what());
      } catch (...) {
        VLOG_ERROR(SERVICE_MAIN, "[DB_CLEANUP] CRITICAL: Unknown exception!");
      }
      last = now;
    }
    WakeStep(hooks, 10);
  }
}

void AggregationThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[AGGREGATION] Data aggregation thread started...");
  SteadyTime last_minute = hooks.clock->SteadyNow();
  SteadyTime last_daily = last_minute;
  while (!StopFlag().load()) {
    const SteadyTime now = hooks.clock->SteadyNow();
    if (now - last_minute >= 60s) {
      try {
        const DbResult result = hooks.aggregate_minute();
        if (result.success && result.rows_affected > 0) {
          VLOG_INFO(SERVICE_MAIN, "[AGGREGATION] Minute: {} metrics aggregated", result.rows_affected);
        }
      } catch (const std::exception& e) {
        VLOG_ERROR(SERVICE_MAIN, "[AGGREGATION] Minute error: {}", e.what());
      } catch (...) {
        VLOG_ERROR(SERVICE_MAIN, "[AGGREGATION] CRITICAL: Minute job: Unknown exception!");
      }
      last_minute = now;
    }
    if (std::chrono::duration_cast<std::chrono::hours>(now - last_daily).count() >= 24) {
      try {
        const DbResult result = hooks.aggregate_daily();
        if (result.success && result.rows_affected > 0) {
          VLOG_INFO(SERVICE_MAIN, "[AGGREGATION] Daily: {} metrics aggregated", result.rows_affected);
        }
      } catch (const std::exception& e) {
        VLOG_ERROR(SERVICE_MAIN, "[AGGREGATION] Daily error: {}", e.what());
      } catch (...) {
        VLOG_ERROR(SERVICE_MAIN, "[AGGREGATION] CRITICAL: Daily job: Unknown exception!");
      }
      last_daily = now;
    }
    WakeStep(hooks, 10);
  }
}

void AlertThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[ALERT] Thread started, waiting {} minutes before first check...", 5);
  InitialWait(hooks);
  while (!StopFlag().load()) hooks.sleep(1s);
}

}  // namespace Vantorix
