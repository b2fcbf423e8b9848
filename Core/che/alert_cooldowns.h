#pragma once
// The repeat cooldown of each alert condition: when the last alert of the
// condition passed and the window it set.
//
// The entries are guarded by mutex_. Any thread may call: the worker and the
// SMART thread pass alerts through it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "Core/che/engine_records.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class AlertCooldowns {
 public:
  // True when an alert of the same condition (component type, component id,
  // first signal else "anomaly_score", state) passed less than its window
  // ago: 1800 s when the title holds "Temperature" or "Thermal", else 300 s,
  // measured between the records' timestamps. A passing alert restarts the
  // window; entries older than their window are dropped on insert.
  bool InCooldown(const EngineAlert& alert) VX_EXCLUDES(mutex_);
  // How many condition keys are kept.
  std::size_t Count() const VX_EXCLUDES(mutex_);

 private:
  struct Entry {
    std::int64_t time = 0;      // seconds since 1970: the alert that last passed
    std::int64_t window_s = 0;  // its cooldown
  };

  mutable Mutex mutex_;
  std::unordered_map<std::string, Entry> last_alert_times_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
