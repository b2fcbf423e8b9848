/*
 * Keeps a running mean temperature per key beside the latest loads and temperatures. Fold updates
 * a mean in place, while StatusAt picks load bands from the latest loads, builds keys with Key and
 * looks the means up. Both sides must build keys the same way, or the lookup finds nothing and
 * reports 0.
 */
#include "Core/che/seasonal_baselines.h"

#include <cstdio>

namespace Vantorix::CHE {

std::string SeasonalBaselines::Key(const char* component, int hour, int band) {
  char key[64];
  std::snprintf(key, sizeof key, "%s_h%02d_b%d", component != nullptr ? component : "", hour, band);
  return key;
}

void SeasonalBaselines::Restore(const std::vector<std::pair<std::string, SeasonalBaseline>>& entries) {
  MutexLock lock(mutex_);
  for (const auto& [key, baseline] : entries) table_[key] = baseline;
}

SeasonalBaseline SeasonalBaselines::Fold(const std::string& key, double temperature) {
  MutexLock lock(mutex_);
  SeasonalBaseline& entry = table_[key];
  // The old mean is weighted by its count, so no samples are kept: 3 samples at 60 and a new 64
  // give (180 + 64) / 4 = 61. Divide before raising the count.
  entry.mean_temp = (entry.count * entry.mean_temp + temperature) / (entry.count + 1);
  entry.count += 1;
  return entry;
}

std::optional<SeasonalBaseline> SeasonalBaselines::Find(const std::string& key) const {
  MutexLock lock(mutex_);
  if (const auto it = table_.find(key); it != table_.end()) return it->second;
  return std::nullopt;
}

std::size_t SeasonalBaselines::Count() const {
  MutexLock lock(mutex_);
  return table_.size();
}

void SeasonalBaselines::SetLatest(const Latest& latest) {
  MutexLock lock(mutex_);
  latest_ = latest;
}

SeasonalBaselines::Latest SeasonalBaselines::GetLatest() const {
  MutexLock lock(mutex_);
  return latest_;
}

CloudStatusView::Seasonal SeasonalBaselines::StatusAt(int hour_of_day) const {
  CloudStatusView::Seasonal z;
  z.hour_of_day = hour_of_day;
  MutexLock lock(mutex_);
  z.load_band = SeasonalLoadBand(latest_.cpu_load);
  // The graphics band only selects the key; load_band reports the processor's band alone.
  const int gpu_band = SeasonalLoadBand(latest_.gpu_load);
  const auto mean_of = [this](const std::string& key) {
    mutex_.AssertHeld();
    const auto it = table_.find(key);
    return it == table_.end() ? 0.0 : it->second.mean_temp;
  };
  z.baseline_cpu_c = mean_of(Key("CPU", z.hour_of_day, z.load_band));
  z.baseline_gpu_c = mean_of(Key("GPU", z.hour_of_day, gpu_band));
  z.current_cpu_c = latest_.cpu_temp.value_or(0.0);
  z.current_gpu_c = latest_.gpu_temp.value_or(0.0);
  return z;
}

}  // namespace Vantorix::CHE
