#include "Core/service-engine/periodic_workers.h"

#include <algorithm>
#include <exception>

#include "Core/che/che_engine.h"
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

// The sleeps end at once when the workers are woken for a stop, so a worker
// sleeps until its next job is due rather than waking every second to look.

// Sleeps until `due` (at least min_sleep), unless a stop is under way.
void SleepUntilDue(const WorkerHooks& hooks, SteadyTime due, WorkerHooks::Duration min_sleep = 0s) {
  if (ShouldStop()) return;
  const SteadyTime now = hooks.clock->SteadyNow();
  hooks.sleep(std::max(min_sleep, due > now ? due - now : WorkerHooks::Duration::zero()));
}

// The initial wait of BASELINE and ALERT: five minutes, left as soon as a
// stop is under way.
void InitialWait(const WorkerHooks& hooks) { SleepUntilDue(hooks, hooks.clock->SteadyNow() + 5min); }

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

// The records of a job that failed; no exception leaves a job.
struct JobGuard {
  const char* error_prefix;         // followed by the exception's text
  const char* second_error_prefix;  // a second record of the same failure; nullptr: none
  const char* unknown;              // for anything that is not a std::exception
};

// Runs job when interval has passed between last and now (the reading at the
// top of the pass), then sets last to now whether the job succeeded, failed
// or threw.
template <typename Job>
void RunWhenDue(SteadyTime now, SteadyTime& last, WorkerHooks::Duration interval, const JobGuard& guard, Job&& job) {
  if (now - last < interval) return;
  try {
    job();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "{}{}", guard.error_prefix, e.what());
    if (guard.second_error_prefix != nullptr) VLOG_ERROR(SERVICE_MAIN, "{}{}", guard.second_error_prefix, e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "{}", guard.unknown);
  }
  last = now;
}

// The record of a job that reports only how many rows it changed: written
// when it succeeded and changed any, as before + count + after.
void ReportRows(const DbResult& result, const char* before, const char* after) {
  if (result.success && result.rows_affected > 0) {
    VLOG_INFO(SERVICE_MAIN, "{}{}{}", before, result.rows_affected, after);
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
  hooks.analyse_smart = [](const Database::DiskSmartData& d) {
    CHE::CHEEngine::GetInstance().ProcessSMARTData(d.drive_letter, d.reallocated_sectors, d.pending_sectors,
                                                   d.uncorrectable_errors, d.crc_errors, d.power_on_hours,
                                                   d.power_cycles, d.temperature_celsius);
  };
  hooks.submit_proposal = [](const CHE::ProposedEvent& event) {
    return CHE::CHEEngine::GetInstance().SubmitProposal(event);
  };
  if (const auto interval = TestSmartInterval(); interval.count() > 0) hooks.smart_interval = interval;
  return hooks;
}

void SmartThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[SMART] Thread started, waiting for first collection...");
  static constexpr JobGuard kGuard{
      "[SMART] ERROR: ", "Failed to collect SMART data: ", "[SMART] CRITICAL: Unknown exception!"};
  SteadyTime last = hooks.clock->SteadyNow();
  while (!StopFlag().load()) {
    const SteadyTime now = hooks.clock->SteadyNow();
    RunWhenDue(now, last, hooks.smart_interval, kGuard, [&] { CollectSmart(hooks); });
    // A pass a second at most, whatever interval a test sandbox sets.
    SleepUntilDue(hooks, last + hooks.smart_interval, 1s);
  }
}

void BaselineThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[BASELINE] Thread started, waiting {} minutes before first calculation...", 5);
  static constexpr JobGuard kGuard{
      "[BASELINE] ERROR: ", "Failed to recalculate baselines: ", "[BASELINE] CRITICAL: Unknown exception!"};
  // The schedule counts from the thread's start, not from the end of the wait.
  SteadyTime last = hooks.clock->SteadyNow();
  InitialWait(hooks);
  while (!StopFlag().load()) {
    const SteadyTime now = hooks.clock->SteadyNow();
    RunWhenDue(now, last, 60min, kGuard, [&] { RecalculateBaselines(hooks); });
    SleepUntilDue(hooks, last + 60min);
  }
}

void DbCleanupThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[DB_CLEANUP] Thread started, will clean old telemetry data every minute...");
  static constexpr JobGuard kGuard{"[DB_CLEANUP] ERROR: ", nullptr, "[DB_CLEANUP] CRITICAL: Unknown exception!"};
  SteadyTime last = hooks.clock->SteadyNow();
  while (!StopFlag().load()) {
    const SteadyTime now = hooks.clock->SteadyNow();
    RunWhenDue(now, last, 60s, kGuard,
               [&] { ReportRows(hooks.clean_old_data(), "[DB_CLEANUP] Cleaned ", " old telemetry records"); });
    SleepUntilDue(hooks, last + 60s);
  }
}

void AggregationThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[AGGREGATION] Data aggregation thread started...");
  static constexpr JobGuard kMinuteGuard{"[AGGREGATION] Minute error: ", nullptr,
                                         "[AGGREGATION] CRITICAL: Minute job: Unknown exception!"};
  static constexpr JobGuard kDailyGuard{"[AGGREGATION] Daily error: ", nullptr,
                                        "[AGGREGATION] CRITICAL: Daily job: Unknown exception!"};
  SteadyTime last_minute = hooks.clock->SteadyNow();
  SteadyTime last_daily = last_minute;
  while (!StopFlag().load()) {
    const SteadyTime now = hooks.clock->SteadyNow();
    RunWhenDue(now, last_minute, 60s, kMinuteGuard,
               [&] { ReportRows(hooks.aggregate_minute(), "[AGGREGATION] Minute: ", " metrics aggregated"); });
    RunWhenDue(now, last_daily, 24h, kDailyGuard,
               [&] { ReportRows(hooks.aggregate_daily(), "[AGGREGATION] Daily: ", " metrics aggregated"); });
    SleepUntilDue(hooks, std::min(last_minute + 60s, last_daily + 24h));
  }
}

void AlertThread(const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[ALERT] Thread started, waiting {} minutes before first check...", 5);
  InitialWait(hooks);
  while (!StopFlag().load()) SleepUntilDue(hooks, hooks.clock->SteadyNow() + 1h);
}

}  // namespace Vantorix
