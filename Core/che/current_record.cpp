/*
 * Feeds each row into both the interval's record and the sample's own under one lock. The sample's
 * last row closes that sample, and a state step hands out a stamped copy, after which
 * EndStateUpdate starts the next interval's counts.
 */
#include "Core/che/current_record.h"

namespace Vantorix::CHE {

std::optional<StateMetrics> CurrentRecord::Apply(const TelemetryData& data, bool last_of_sample, bool state_step,
                                                 LimitHold& limit_hold) {
  MutexLock lock(mutex_);
  record_.ApplySample(data.component_type, data.metric_name, data.value);
  sample_.ApplySample(data.component_type, data.metric_name, data.value);
  read_.set(static_cast<std::size_t>(ResourceOfRow(data.component_type)));
  if (data.component_type == "Process") record_.NoteProcess(data.component_id);
  if (last_of_sample) {
    const Clock::SteadyTime now = clock_.SteadyNow();
    // NONE is no resource, so its bit must not reach the limit hold as a reading.
    read_.reset(static_cast<std::size_t>(BottleneckType::NONE));
    limit_hold.Observe(sample_, read_, now);
    sample_.Stamp(clock_);
    // Kept before the reset below, so LastSample shows a whole sample while the next one fills.
    last_sample_ = sample_;
    sample_ = StateMetrics(clock_);
    read_.reset();
  }
  if (!state_step) return std::nullopt;
  record_.Stamp(clock_);
  return record_;
}

void CurrentRecord::EndStateUpdate() {
  MutexLock lock(mutex_);
  record_.EndStateUpdate();
}

StateMetrics CurrentRecord::Copy() const {
  MutexLock lock(mutex_);
  return record_;
}

StateMetrics CurrentRecord::LastSample() const {
  MutexLock lock(mutex_);
  return last_sample_;
}

double CurrentRecord::CpuUsage() const {
  MutexLock lock(mutex_);
  return record_.cpu_usage;
}

}  // namespace Vantorix::CHE
