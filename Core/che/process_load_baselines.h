#pragma once
// What each process name usually takes of the machine, learnt from the
// collector's feeds: per name and resource, the name's load in one feed (its
// processes added up, a feed without it counting 0) folded into a fast and a
// slow time-weighted average. The fast one is what the name took lately,
// the slow one what it takes as a rule on this machine; their difference is
// how much of a change the name made, which names the culprit of a finding
// better than the load alone (a compiler that always runs is not the cause
// of a load that came with a new program).
//
// Not thread-safe: the engine holds its process mutex around every call.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

struct ProcessLoad {
  double cpu = 0.0;
  double memory = 0.0;
  double disk = 0.0;
  double network = 0.0;
  double gpu = 0.0;
};

class ProcessLoadBaselines {
 public:
  static constexpr std::chrono::seconds kRecentSpan{60};
  static constexpr std::chrono::seconds kUsualSpan{900};
  // Names kept; past it the name with the smallest usual load goes first.
  static constexpr std::size_t kMaxNames = 512;

  struct Figures {
    ProcessLoad recent;
    ProcessLoad usual;
  };

  // One process row of the current feed, under its normalised name.
  void Add(const std::string& name, const ProcessLoad& load);
  // The feed is complete: its sums join both averages at the clock's time.
  void EndFeed(Clock::SteadyTime now);
  // A name's averages; none before its first complete feed.
  std::optional<Figures> Find(const std::string& name) const;
  std::size_t NameCount() const { return names_.size(); }

 private:
  struct Entry {
    ProcessLoad feed;        // the current feed's sum
    ProcessLoad recent_sum;  // weighted sums; divided by the weights below
    ProcessLoad usual_sum;
    bool folded = false;
  };
  std::unordered_map<std::string, Entry> names_;
  double recent_weight_ = 0.0;
  double usual_weight_ = 0.0;
  std::optional<Clock::SteadyTime> last_feed_;
};

}  // namespace Vantorix::CHE
