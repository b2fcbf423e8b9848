#pragma once
// Keeps every progress record an update manager publishes, for the suites
// that check what a run told its listeners. Records arrive on the run's
// threads; every member may be called from any thread.

#include <mutex>
#include <vector>

#include "Core/service-engine/update/update_manager.h"

namespace vantorix::testing {

class UpdateEventRecorder {
 public:
  // Listens to the manager from now on; the recorder must outlive it.
  void Attach(Vantorix::UpdateManager& manager) {
    manager.AddProgressListener([this](const Vantorix::UpdateEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  std::vector<Vantorix::UpdateEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The newest record; a default one when there is none.
  Vantorix::UpdateEvent Last() {
    std::lock_guard lock(mutex_);
    return events_.empty() ? Vantorix::UpdateEvent{} : events_.back();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Vantorix::UpdateEvent> events_;
};

}  // namespace vantorix::testing
