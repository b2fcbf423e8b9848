/*
 * Delivers update progress records to registered listeners and admits one update run at a time.
 * The publishing helpers build a record and pass it to PublishProgress, which copies the listener
 * table under mutex_ and makes the calls with the mutex released. Per-listener call counts, shared
 * with RemoveProgressListener through idle_cv_, let a removal wait for calls on other threads. A
 * run is admitted by TryHoldUpdateRun, whose RunHold carries both the flag and the file lock until
 * it is released.
 */
#include "Core/service-engine/update/update_manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "Core/service-engine/update/update_lock.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"

namespace Vantorix {

const char* UpdateStageName(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::idle:
      return "idle";
    case UpdateStage::checking:
      return "checking";
    case UpdateStage::downloading:
      return "downloading";
    case UpdateStage::stoppingServices:
      return "stoppingServices";
    case UpdateStage::preparing:
      return "preparing";
    case UpdateStage::applying:
      return "applying";
    case UpdateStage::restartingServices:
      return "restartingServices";
    case UpdateStage::completed:
      return "completed";
    case UpdateStage::failed:
      return "failed";
  }
  // Reached only by a value outside the enumeration, which a cast can produce.
  return "idle";
}

std::string WithComponentLabel(const std::string& text, const std::string& label) {
  // "Preparing" with the label "Service" gives "Preparing (Service)".
  return label.empty() ? text : text + " (" + label + ")";
}

UpdateEvent MakeUpdateEvent(UpdateStage stage, std::string message, std::string label, double progress, bool terminal) {
  UpdateEvent event;
  event.stage = stage;
  event.message = std::move(message);
  event.componentId = std::move(label);
  event.progress = progress;
  event.terminal = terminal;
  event.timestamp = std::chrono::system_clock::now();
  return event;
}

std::string ComponentNameText(vantorix::update::ComponentName name) {
  const std::string text = ComponentRegistryValueName(name);
  return text.empty() ? std::string("UNKNOWN") : text;
}

std::string ComponentLabel(const vantorix::update::Component& component) {
  return component.id().empty() ? ComponentNameText(component.name()) : component.id();
}

bool StartsWithIgnoreCase(const std::string& text, const char* prefix) {
  return prefix != nullptr && vantorix::platform::StartsWithIgnoringCase(text, prefix);
}

UpdateManager::UpdateManager() = default;
UpdateManager::~UpdateManager() = default;

UpdateManager& UpdateManager::GetInstance() {
  // The object lives on the heap and is never deleted, so no destructor runs at exit under a
  // thread still using it.
  static UpdateManager* const instance = new UpdateManager();
  return *instance;
}

void UpdateManager::PublishProgress(const UpdateEvent& event) {
  // Tested once per record: a mute raised after this line does not stop the calls already under
  // way.
  if (Muted()) return;
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> calls;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : listeners_) {
      if (!entry.call) continue;  // being removed
      // Counted under the same lock that copies the pointer, so a removal also sees calls that are
      // taken but not yet made. The copied shared_ptr keeps the function alive after the removal
      // resets its own.
      ++entry.in_flight;
      entry.callers.push_back(self);
      calls.emplace_back(id, entry.call);
    }
  }
  for (const auto& [id, call] : calls) {
    try {
      (*call)(event);
    } catch (const std::exception& e) {
      VLOG_WARN(SERVICE_ENGINE, "Update progress listener {} failed: {}", id, e.what());
    } catch (...) {
      VLOG_WARN(SERVICE_ENGINE, "Update progress listener {} failed", id);
    }
    {
      std::lock_guard lock(mutex_);
      if (const auto it = listeners_.find(id); it != listeners_.end()) {
        --it->second.in_flight;
        auto& callers = it->second.callers;
        // Erases one entry only: a listener that publishes from inside its own call has this
        // thread listed twice.
        if (const auto at = std::find(callers.begin(), callers.end(), self); at != callers.end()) callers.erase(at);
        // A listener that removed itself during its call goes now.
        if (!it->second.call && it->second.in_flight == 0) listeners_.erase(it);
      }
    }
    // Wakes every waiter, as each may be waiting for a different listener.
    idle_cv_.notify_all();
  }
}

std::uint64_t UpdateManager::AddProgressListener(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_id_++;
  listeners_[id].call = std::make_shared<Listener>(std::move(listener));
  return id;
}

void UpdateManager::RemoveProgressListener(std::uint64_t id) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  // No new call starts; the calls running elsewhere finish first. A call on
  // this thread (a listener removing itself) cannot be waited for.
  it->second.call.reset();
  // Waits until only this thread's calls are left. Removed from inside its own call, a listener
  // has in_flight 1 and own 1 and passes at once; with a second call on another thread it is 2
  // against 1, and the wait lasts until that one ends.
  idle_cv_.wait(lock, [&] {
    it = listeners_.find(id);
    if (it == listeners_.end()) return true;
    const auto own = std::count(it->second.callers.begin(), it->second.callers.end(), self);
    return it->second.in_flight == own;
  });
  it = listeners_.find(id);
  // With a call of this thread still in flight the entry stays, and PublishProgress erases it when
  // that call returns.
  if (it != listeners_.end() && it->second.in_flight == 0) listeners_.erase(it);
}

void UpdateManager::PublishStage(UpdateStage stage, const std::string& message, const std::string& label,
                                 double progress, bool terminal) {
  PublishProgress(MakeUpdateEvent(stage, message, label, progress, terminal));
}

void UpdateManager::PublishLabelled(UpdateStage stage, const std::string& text, const std::string& label,
                                    double progress) {
  PublishStage(stage, WithComponentLabel(text, label), label, progress);
}

void UpdateManager::PublishDownloadProgress(const std::string& label, std::uint64_t received, std::uint64_t total) {
  // A total of 0 means the size is unknown: plain text and progress 0. Otherwise 5242880 of
  // 10485760 bytes gives "Downloading (5.0/10.0 MB)" and progress 0.5.
  const std::string text =
      total == 0 ? std::string("Downloading...")
                 : fmt::format("Downloading ({:.1f}/{:.1f} MB)", static_cast<double>(received) / 1048576.0,
                               static_cast<double>(total) / 1048576.0);
  PublishLabelled(UpdateStage::downloading, text, label,
                  total == 0 ? 0.0 : static_cast<double>(received) / static_cast<double>(total));
}

UpdateManager::RunHold& UpdateManager::RunHold::operator=(RunHold&& other) noexcept {
  // Without this test a self-assignment would release the very run it should keep.
  if (this != &other) {
    Release();
    manager_ = std::exchange(other.manager_, nullptr);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void UpdateManager::RunHold::Release() noexcept {
  // The file lock goes before the flag: in the other order a new run could win the flag and still
  // be refused by the old lock. A second call, or one on a moved-from hold, does nothing.
  lock_.Reset();
  if (manager_ != nullptr) std::exchange(manager_, nullptr)->update_running_.store(false);
}

std::optional<UpdateManager::RunHold> UpdateManager::TryHoldUpdateRun() {
  // The exchange tests and sets in one step, so of two threads only one goes on. The loser leaves
  // the flag alone, as it belongs to the winner.
  if (update_running_.exchange(true)) return std::nullopt;
  vantorix::platform::UniqueFd lock = TryLockUpdates(UpdateLockPath());
  if (!lock) {
    // An updater program runs (or the lock cannot be had): no run here either.
    update_running_.store(false);
    return std::nullopt;
  }
  return RunHold(this, std::move(lock));
}

void UpdateManager::RequestManualApply() { VLOG_INFO(SERVICE_ENGINE, "Manual update apply requested (HTTP)"); }

}  // namespace Vantorix
