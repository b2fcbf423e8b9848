#pragma once
// The engine's current record of the machine: every sample's figure goes
// into it, and each state step stamps it, runs the models on a copy and
// then clears the figures that count over one interval.
//
// Beside it, the record of each whole sample alone: the figures that sample
// carried and nothing older, which the limit hold and the bottleneck
// analysis judge. The interval's record keeps the largest disk and adapter
// figures of up to ten samples, so one short burst would look like a
// resource held past its limit for the whole interval; a resource the
// sample carried no reading of has none in the sample's record (its figure
// 0, its optional figures empty).
//
// The records are guarded by mutex_; readers get copies. The worker writes,
// the getters and the threshold rules read on any thread. Lock order:
// mutex_, then the limit hold's own lock (observed under mutex_).

#include <optional>

#include "Core/che/engine_records.h"
#include "Core/che/limit_hold.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class CurrentRecord {
 public:
  explicit CurrentRecord(const Clock& clock) : clock_(clock), record_(clock), sample_(clock), last_sample_(clock) {}

  // The sample into the records; the last item of a sample shows the
  // sample's own record, with what it read, to the limit hold. On a state
  // step the record is stamped and a copy of it returned, for the models;
  // otherwise nothing.
  std::optional<StateMetrics> Apply(const TelemetryData& data, bool last_of_sample, bool state_step,
                                    LimitHold& limit_hold) VX_EXCLUDES(mutex_);
  // The state step's end: the interval's counting figures start again.
  void EndStateUpdate() VX_EXCLUDES(mutex_);

  StateMetrics Copy() const VX_EXCLUDES(mutex_);
  // The newest whole sample's own figures (all 0 before the first).
  StateMetrics LastSample() const VX_EXCLUDES(mutex_);
  double CpuUsage() const VX_EXCLUDES(mutex_);

 private:
  const Clock& clock_;
  mutable Mutex mutex_;
  StateMetrics record_ VX_GUARDED_BY(mutex_);
  StateMetrics sample_ VX_GUARDED_BY(mutex_);  // the sample under way
  ResourceReadings read_ VX_GUARDED_BY(mutex_);
  StateMetrics last_sample_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
