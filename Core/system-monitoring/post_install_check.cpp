// The post-install performance check: after a wait, how far the memory load
// rose above the figure taken before the change; one degradation row per
// change and, for a large rise, a proposal to the analysis engine.

#include <algorithm>
#include <chrono>
#include <exception>

#include "Core/shared-utils/logger.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "Platform/thread_name.h"

namespace Vantorix::SystemMonitoring {

// Turns two memory-load percentages into one set of figures. A baseline of zero means that no load
// was ever captured, so the impact stays 0 instead of counting the whole current load as a rise; a
// fall in load also gives 0. With baseline 40 and current 58 the impact is 18, the index 82, the
// drop 18 and the severity 1.
PostInstallFigures ComputePostInstallFigures(double baseline_load, double current_load) {
  PostInstallFigures f;
  f.memory_impact = baseline_load > 0.0 ? std::max(0.0, current_load - baseline_load) : 0.0;
  // The impact is capped at 50 here, so the index stays within 50 to 100 and the drop within 0 to
  // 50, while memory_impact itself keeps the uncapped rise.
  f.performance_index = std::max(0.0, 100.0 - std::min(f.memory_impact, 50.0));
  f.drop = 100.0 - f.performance_index;
  f.severity = f.drop >= 30.0 ? 2 : f.drop >= 15.0 ? 1 : 0;
  return f;
}

// Fills a proposal whatever the severity; CheckPostInstallDegradation decides whether it is
// submitted.
PerformanceProposal BuildPostInstallProposal(const SoftwareChange& change, const PostInstallFigures& figures,
                                             std::int64_t now_ticks) {
  PerformanceProposal p;
  p.kind = "degradation";
  p.component_type = "System";
  p.component_id = change.software_name;
  p.metric_name = "perf_index_drop";
  p.unit = "%";
  p.value = figures.drop;
  // The same 15 points at which ComputePostInstallFigures starts to report severity 1; the two
  // must change together.
  p.reference_value = 15.0;
  p.confidence = 0.7;
  p.severity = figures.severity;
  p.summary = "Performance drop after installing " + change.software_name;
  // The cast cuts off the fraction, so an impact of 18.7 reads "+18%", while value keeps the full
  // figure.
  p.evidence = "Memory impact: +" + std::to_string(static_cast<long long>(figures.memory_impact)) + "%.";
  if (!change.install_location.empty()) p.evidence += " Install path: " + change.install_location;
  p.signals = {"software_install", change.change_id};
  p.source = "SoftwareMonitor";
  p.timestamp = now_ticks;
  p.time_to_live_seconds = 86400;
  return p;
}

void SoftwareMonitor::StartPostInstallCheck(std::vector<SoftwareChange> changes) {
  // Reaps the workers that are done, so the list does not grow with each change. It must come
  // before the lock below, because JoinImpactThreads takes the same non-recursive mutex.
  JoinImpactThreads(true);
  std::lock_guard lock(impact_mutex_);
  if (impact_stop_) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Copied on the caller's thread: a later quiet scan may overwrite the member while the worker is
  // still waiting.
  const double baseline = baseline_memory_load_;
  std::thread thread([this, baseline, changes = std::move(changes), finished] {
    vantorix::platform::SetCurrentThreadName("vx-post-install");
    CheckPostInstallDegradation(baseline, changes);
    // Set as the worker's last step, so joining a thread marked finished waits for little more
    // than its exit.
    finished->store(true);
  });
  // The lock is held from the impact_stop_ test to this point, so a concurrent stop either
  // prevents the thread or finds it in the list to join.
  impact_threads_.push_back(ImpactThread{std::move(thread), std::move(finished)});
}

// Moves the chosen threads out under the lock and joins them after releasing it. A worker needs
// impact_mutex_ to leave its wait, so joining with the mutex held would deadlock.
void SoftwareMonitor::JoinImpactThreads(bool only_finished) {
  std::vector<ImpactThread> to_join;
  {
    std::lock_guard lock(impact_mutex_);
    // Threads to keep go to the front and those from split onward are joined; with only_finished
    // false nothing is kept.
    auto split = std::partition(impact_threads_.begin(), impact_threads_.end(),
                                [&](const ImpactThread& t) { return only_finished && !t.finished->load(); });
    std::move(split, impact_threads_.end(), std::back_inserter(to_join));
    impact_threads_.erase(split, impact_threads_.end());
  }
  for (auto& t : to_join) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void SoftwareMonitor::CheckPostInstallDegradation(double baseline_memory_load,
                                                  const std::vector<SoftwareChange>& changes) {
  try {
    {
      // The wait ends early when the monitor stops; a stopped monitor's
      // database path may be closing, so nothing is measured or written then.
      std::unique_lock lock(impact_mutex_);
      // wait_for returns the predicate's value: true means stopped, false means that the full wait
      // has passed.
      if (impact_cv_.wait_for(lock, environment_.post_install_wait, [this] { return impact_stop_; })) return;
    }
    const auto load = environment_.memory_load_percent();
    if (!load) {
      VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] Impact worker error: memory load unavailable");
      return;
    }
    const PostInstallFigures figures = ComputePostInstallFigures(baseline_memory_load, *load);
    for (const auto& change : changes) {
      if (db_wrapper_ != nullptr) {
        // Each change gets a row, even at severity 0, and all changes of one scan share the same
        // figures.
        db_wrapper_->SavePerformanceDegradationAsync(change.change_id, 0.0, figures.memory_impact, 0.0,
                                                     figures.performance_index);
      }
      // Caught per change, so one failing submission does not cost the remaining changes their
      // rows and proposals.
      try {
        const PerformanceProposal proposal = BuildPostInstallProposal(change, figures, NowTicks());
        if (figures.severity > 0 && environment_.submit_proposal) environment_.submit_proposal(proposal);
      } catch (const std::exception& e) {
        VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] Failed to submit CHE proposal: {}", e.what());
      } catch (...) {
        VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] Unknown error submitting CHE proposal");
      }
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] Impact worker error: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] Impact worker unknown error");
  }
}

}  // namespace Vantorix::SystemMonitoring
