#pragma once
// How long each resource has stayed past its bottleneck limit without a
// break, on the engine's clock: the "for how long" of a bottleneck's
// evidence. The engine observes the machine's record once per sample; the
// analyses read the hold of the resource they found, and how long the
// process they name has been the one behind it: on a machine whose
// processor other work keeps busy, the processor's hold says nothing of a
// program that began to take it a moment ago.
//
// It also learns what the machine usually holds of each resource while the
// resource is within its limit (the usual band), and holds the memory while
// it lies far past that band (PastUsualBand) as it holds a resource past its
// limit: a figure past the limit, or held so, never enters the band, so a
// fault that lasts does not teach the band that it is normal, and a figure
// enters only once kBandDelay more samples within the limit have followed
// it, so the rise that leads up to the limit stays out too. The band weighs
// its newest kBandWindow samples (about an hour) once it has that many, so it
// follows a machine whose use changes.
//
// Thread safety: every member locks.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

class LimitHold {
 public:
  // A resource past its limit keeps the time it first was; one back within
  // it forgets it.
  void Observe(const StateMetrics& metrics, Clock::SteadyTime now);
  // 0 for a resource within its limit, for NONE and for a time before the hold.
  std::chrono::seconds Held(BottleneckType type, Clock::SteadyTime now) const;
  // The shorter of the resource's hold and the time since `culprit` was
  // first found behind it, in an unbroken series of findings. With `record`
  // (one call per analysis of the resource) a culprit not found before
  // starts its own time (0 now); without, it only reads (0). A culprit
  // keeps its time while others are found ahead of it in up to
  // kMaxAnalysesLed analyses in a row (on a busy machine the top process
  // may change for a moment); after more it starts anew.
  std::chrono::seconds HeldBy(BottleneckType type, const std::string& culprit, Clock::SteadyTime now, bool record);

  // The resource's usual band once kMinBandSamples figures entered it (about
  // two and a half minutes of samples after the start); empty before, and
  // for NONE.
  std::optional<UsualBand> Usual(BottleneckType type) const;

  static constexpr int kMaxAnalysesLed = 2;
  static constexpr std::int32_t kMinBandSamples = 20;
  static constexpr std::size_t kBandDelay = 6;
  static constexpr std::int32_t kBandWindow = 600;
  // Culprits kept per resource; the one found longest ago makes room.
  static constexpr std::size_t kMaxCulprits = 16;

 private:
  struct Culprit {
    std::string name;
    Clock::SteadyTime since;
    Clock::SteadyTime last_found;
    int analyses_led = 0;  // by others since it was last found
  };
  std::chrono::seconds HeldLocked(std::size_t slot, Clock::SteadyTime now) const;
  std::optional<UsualBand> UsualLocked(std::size_t slot) const;

  struct Band {
    std::int32_t count = 0;
    double mean = 0.0;
    double variance = 0.0;
    std::deque<double> waiting;  // the newest figures, not yet in the band
  };

  mutable std::mutex mutex_;
  std::array<std::optional<Clock::SteadyTime>, kBottleneckResources> since_{};
  std::array<Band, kBottleneckResources> bands_{};
  // Forgotten with the resource's hold.
  std::array<std::vector<Culprit>, kBottleneckResources> culprits_{};
};

}  // namespace Vantorix::CHE
