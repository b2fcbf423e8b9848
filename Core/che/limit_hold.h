#pragma once
// How long each resource has stayed past its bottleneck limit without a
// break, on the engine's clock: the "for how long" of a bottleneck's
// evidence. The engine shows it each whole sample's own figures, with the
// resources the sample carried a reading of; a resource the sample did not
// read is left as it was (no reading is not a repeat of the last one). The
// hold belongs to the resource, whatever process is named behind it: the
// busiest process of a lasting condition may change from one analysis to
// the next while the condition goes on.
//
// A hold counts only the time its readings cover: from the first reading
// past the limit to the newest one. A single reading past the limit is a
// hold of 0 s however long the next reading takes; a reading within the
// limit ends the hold, and so does a gap of more than kMaxReadingGap
// between readings (the hold starts again at the next one past the limit).
//
// It also learns what the machine usually holds of each resource (the usual
// band), and holds the memory while it lies far past that band
// (PastUsualBand) as it holds a resource past its limit. The band is what the
// machine held before a climb, not the climb itself:
// - a figure past the limit never enters it, and a figure enters only once
//   kBandDelay more readings within the limit have followed it, so the rise
//   that leads up to the limit stays out too;
// - once known (kMinBandSamples figures), it learns over about an hour
//   (kBandWindow readings), however young it is: a band that weighed each of
//   its first readings as much as all the earlier ones followed a leak that
//   began minutes after the start, and learnt the climb as usual;
// - a figure above the band's top moves only the band's level, toward
//   itself, over about four hours (kSlowBandWindow), never its spread: a
//   leak's climb, each step within reach of the last, barely moves the band,
//   while a level that the machine really holds for hours (a database, a
//   virtual machine) still becomes usual: half the memory, on a machine whose
//   programs held a twentieth, is no longer a finding after under two hours.
//
// Thread safety: every member locks mutex_.

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

// The resources a sample carried a reading of, by BottleneckType (bit 0,
// NONE, unused).
using ResourceReadings = std::bitset<kBottleneckResources + 1>;
// Every resource read: a record whose figures are all fresh.
ResourceReadings EveryResourceRead();
// The resource a telemetry row reads, NONE for a row that reads none.
BottleneckType ResourceOfRow(std::string_view component_type);

class LimitHold {
 public:
  // Each resource the sample read: past its limit it keeps the time of its
  // first reading so and the time of this one; within it, it forgets both.
  void Observe(const StateMetrics& metrics, const ResourceReadings& read, Clock::SteadyTime now) VX_EXCLUDES(mutex_);
  // Every resource read.
  void Observe(const StateMetrics& metrics, Clock::SteadyTime now) VX_EXCLUDES(mutex_);
  // The time the resource's readings past its limit cover, unbroken; 0 for a
  // resource within its limit, for NONE, for a hold whose newest reading is
  // more than kMaxReadingGap old and for a time before the hold.
  std::chrono::seconds Held(BottleneckType type, Clock::SteadyTime now) const VX_EXCLUDES(mutex_);

  // The resource's usual band once kMinBandSamples figures entered it (about
  // two and a half minutes of samples after the start); empty before, and
  // for NONE.
  std::optional<UsualBand> Usual(BottleneckType type) const VX_EXCLUDES(mutex_);

  static constexpr std::int32_t kMinBandSamples = 20;
  static constexpr std::size_t kBandDelay = 6;
  // An hour, and four, of readings every 5 s.
  static constexpr std::int32_t kBandWindow = 720;
  static constexpr std::int32_t kSlowBandWindow = 2880;
  // The collector reads every resource about every 5 s; three readings
  // missed in a row leave the hold's time uncovered.
  static constexpr std::chrono::seconds kMaxReadingGap{20};

 private:
  struct Hold {
    Clock::SteadyTime since;
    Clock::SteadyTime newest;
  };
  struct Band {
    std::int32_t count = 0;
    double mean = 0.0;
    double variance = 0.0;
    std::deque<double> waiting;  // the newest figures, not yet in the band
  };
  std::optional<UsualBand> UsualLocked(std::size_t slot) const VX_REQUIRES(mutex_);
  void Learn(std::size_t slot, double figure) VX_REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::array<std::optional<Hold>, kBottleneckResources> holds_ VX_GUARDED_BY(mutex_){};
  std::array<Band, kBottleneckResources> bands_ VX_GUARDED_BY(mutex_){};
};

}  // namespace Vantorix::CHE
