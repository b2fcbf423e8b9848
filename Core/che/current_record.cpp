#include "Core/che/current_record.h"

namespace Vantorix::CHE {

std::optional<StateMetrics> CurrentRecord::Apply(const TelemetryData& data, bool last_of_sample, bool state_step,
                                                 LimitHold& limit_hold) {
  MutexLock lock(mutex_);
  record_.ApplySample(data.component_type, data.metric_name, data.value);
  if (data.component_type == "Process") record_.NoteProcess(data.component_id);
  // The whole sample is in the record, and a state step has not yet
  // started the next interval's rates from 0: a disk or adapter past its
  // limit stays past it across the step.
  if (last_of_sample) limit_hold.Observe(record_, clock_.SteadyNow());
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

double CurrentRecord::CpuUsage() const {
  MutexLock lock(mutex_);
  return record_.cpu_usage;
}

}  // namespace Vantorix::CHE
