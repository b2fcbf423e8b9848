#include "Core/che/alert_cooldowns.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kCooldownSeconds = 300;
constexpr std::int64_t kThermalCooldownSeconds = 1800;

}  // namespace

bool AlertCooldowns::InCooldown(const EngineAlert& alert) {
  // The condition, not its text: titles carry the measured value, so a key
  // made of them would let every repeat of one condition through.
  const std::string key = alert.component_type + "_" + alert.component_id + "_" +
                          (alert.signals.empty() ? std::string("anomaly_score") : alert.signals.front()) + "_" +
                          alert.state;
  const bool thermal =
      alert.title.find("Temperature") != std::string::npos || alert.title.find("Thermal") != std::string::npos;
  const std::int64_t window = thermal ? kThermalCooldownSeconds : kCooldownSeconds;

  MutexLock lock(mutex_);
  const auto it = last_alert_times_.find(key);
  if (it != last_alert_times_.end() && alert.timestamp - it->second.time < window) return true;
  if (it == last_alert_times_.end()) {
    std::erase_if(last_alert_times_,
                  [&](const auto& entry) { return alert.timestamp - entry.second.time >= entry.second.window_s; });
  }
  last_alert_times_[key] = Entry{alert.timestamp, window};
  return false;
}

std::size_t AlertCooldowns::Count() const {
  MutexLock lock(mutex_);
  return last_alert_times_.size();
}

}  // namespace Vantorix::CHE
