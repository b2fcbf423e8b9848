#pragma once
// The service host's periodic workers, each run on a thread of its own by
// StartServices and joined after its main loop: SMART, BASELINE, DB_CLEANUP,
// AGGREGATION and ALERT. Every schedule is measured on the steady clock from
// the worker's start; a job's last run is the reading at the top of the pass
// in which it ran, whether it succeeded, failed or threw. Every job is
// guarded: no exception leaves a worker, and no worker's failure stops
// another. A worker ends at the top of the first pass that finds the stop
// flag set.
//
// WorkerHooks carries the clock, the sleep and every call into another
// subsystem, so tests drive the schedules with a simulated clock.

#include <chrono>
#include <functional>
#include <vector>

#include "Core/che/che_decision_manager.h"
#include "Core/database/db_result.h"
#include "Core/database/disk_smart_data.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix {

struct WorkerHooks {
  using Duration = std::chrono::steady_clock::duration;
  // Every schedule reads its steady time; it must outlive the workers.
  const Clock* clock = &SystemClock();
  // One sleep; may end early once the workers are woken.
  std::function<void(Duration)> sleep;

  std::function<std::vector<Database::DiskSmartData>()> collect_smart;
  std::function<Database::DbResult(const std::vector<Database::DiskSmartData>&)> store_smart;
  // Hands one disk's reading to the analysis engine; empty while there is none.
  std::function<void(const Database::DiskSmartData&)> analyse_smart;
  std::function<Database::DbResult()> recalculate_baselines;
  std::function<Database::DbResult()> clean_old_data;
  std::function<Database::DbResult()> aggregate_minute;
  std::function<Database::DbResult()> aggregate_daily;
  // The analysis engine's proposal door (CHEEngine::SubmitProposal).
  std::function<CHE::Decision(const CHE::ProposedEvent&)> submit_proposal;

  // The SMART collection's interval (300 s; shorter only in a test sandbox).
  Duration smart_interval = std::chrono::seconds(300);
};

// The real clock, WorkerSleep, the process-wide database facade and the
// analysis engine (its SMART analysis and its proposal door).
WorkerHooks DefaultWorkerHooks();

void SmartThread(const WorkerHooks& hooks);
void BaselineThread(const WorkerHooks& hooks);
void DbCleanupThread(const WorkerHooks& hooks);
void AggregationThread(const WorkerHooks& hooks);
void AlertThread(const WorkerHooks& hooks);

}  // namespace Vantorix
