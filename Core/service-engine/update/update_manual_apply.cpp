// The manual apply's thread, and how the updater starts its detached threads.

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"

namespace Vantorix {

void UpdateManager::SetThreadStart(ThreadStart start) {
  std::lock_guard lock(mutex_);
  thread_start_ = std::move(start);
}

bool UpdateManager::StartHelperThread(const char* name, std::function<void()> body) {
  ThreadStart start;
  {
    std::lock_guard lock(mutex_);
    start = thread_start_;
  }
  std::function<void()> run = [name, body = std::move(body)] {
    vantorix::platform::SetCurrentThreadName(name);
    try {
      body();
    } catch (const std::exception& e) {
      VLOG_ERROR(SERVICE_ENGINE, "The {} thread ended with an error: {}", name, e.what());
    } catch (...) {
      VLOG_ERROR(SERVICE_ENGINE, "The {} thread ended with an unknown error", name);
    }
  };
  try {
    std::thread thread = start ? start(std::move(run)) : std::thread(std::move(run));
    thread.detach();
    return true;
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_ENGINE, "The {} thread could not be started: {}", name, e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_ENGINE, "The {} thread could not be started", name);
  }
  return false;
}

bool UpdateManager::StartManualApply(RunHold hold) {
  // Shared, so the hold is not lost with a body that never ran: whatever
  // happens, the last owner gives it back.
  auto held = std::make_shared<std::optional<RunHold>>(std::move(hold));
  const bool started = StartHelperThread("vx-update-apply", [this, held] {
    if (*held) ApplyManualPlan(std::move(**held));
  });
  if (!started && *held) (*held)->Release();
  return started;
}

void UpdateManager::ApplyManualPlan(RunHold hold, const ApplyStep& apply) {
  std::optional<UpdateEvent> failure;
  try {
    UpdatePlan plan = GetCurrentPlan();
    bool refresh_failed = false;
    if (!plan.HasComponents()) {
      std::optional<UpdatePlan> refreshed = RefreshPlan();
      refresh_failed = !refreshed.has_value();  // its own terminal record went out
      if (refreshed) plan = std::move(*refreshed);
    }
    if (plan.HasComponents()) {
      if (apply) {
        (void)apply(plan, std::move(hold));
      } else {
        (void)ApplyUpdates(plan, UpdateTrigger::manual, std::move(hold));
      }
      return;  // the run has published its own end
    }
    if (!refresh_failed) {
      VLOG_WARN(SERVICE_ENGINE, "Manual update: no update plan available any more");
      failure = MakeUpdateEvent(UpdateStage::failed, "No update plan available", std::string(), 0.0, true);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_ENGINE, "Manual update failed with an error: {}", e.what());
    failure =
        MakeUpdateEvent(UpdateStage::failed, fmt::format("Update failed: {}", e.what()), std::string(), 0.0, true);
  } catch (...) {
    VLOG_ERROR(SERVICE_ENGINE, "Manual update failed with an unknown error");
    failure = MakeUpdateEvent(UpdateStage::failed, "Update failed", std::string(), 0.0, true);
  }
  // Given back first, as every run's end is: a listener may start the next.
  hold.Release();
  if (failure) PublishProgress(*failure);
}

}  // namespace Vantorix
