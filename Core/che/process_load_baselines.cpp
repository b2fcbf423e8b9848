#include "Core/che/process_load_baselines.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace Vantorix::CHE {
namespace {

constexpr double kFadedLoad = 1e-6;

void Scale(ProcessLoad& load, double factor) {
  load.cpu *= factor;
  load.memory *= factor;
  load.disk *= factor;
  load.network *= factor;
  load.gpu *= factor;
}

void AddTo(ProcessLoad& sum, const ProcessLoad& load) {
  sum.cpu += load.cpu;
  sum.memory += load.memory;
  sum.disk += load.disk;
  sum.network += load.network;
  sum.gpu += load.gpu;
}

// A figure that is not finite or below 0 adds nothing.
double Usable(double value) { return std::isfinite(value) && value > 0.0 ? value : 0.0; }

ProcessLoad Divided(const ProcessLoad& sum, double weight) {
  ProcessLoad load = sum;
  Scale(load, weight > 0.0 ? 1.0 / weight : 0.0);
  return load;
}

double Decay(std::chrono::duration<double> elapsed, std::chrono::seconds span) {
  return std::exp(-std::max(elapsed.count(), 0.0) / static_cast<double>(span.count()));
}

}  // namespace

void ProcessLoadBaselines::Add(const std::string& name, const ProcessLoad& load) {
  if (names_.find(name) == names_.end() && names_.size() >= kMaxNames) {
    const auto smallest = std::min_element(names_.begin(), names_.end(), [](const auto& a, const auto& b) {
      return a.second.usual_sum.cpu + a.second.usual_sum.memory / 100.0 <
             b.second.usual_sum.cpu + b.second.usual_sum.memory / 100.0;
    });
    names_.erase(smallest);
  }
  AddTo(names_[name].feed,
        ProcessLoad{Usable(load.cpu), Usable(load.memory), Usable(load.disk), Usable(load.network), Usable(load.gpu)});
}

void ProcessLoadBaselines::EndFeed(Clock::SteadyTime now) {
  // Time-weighted: a feed's weight fades with the time since it came, so the
  // averages mean the same whatever the collector's interval.
  const auto elapsed = last_feed_ ? std::chrono::duration<double>(now - *last_feed_) : std::chrono::duration<double>{};
  last_feed_ = now;
  const double recent_decay = Decay(elapsed, kRecentSpan);
  const double usual_decay = Decay(elapsed, kUsualSpan);
  recent_weight_ = recent_weight_ * recent_decay + 1.0;
  usual_weight_ = usual_weight_ * usual_decay + 1.0;
  for (auto it = names_.begin(); it != names_.end();) {
    Entry& entry = it->second;
    Scale(entry.recent_sum, recent_decay);
    Scale(entry.usual_sum, usual_decay);
    AddTo(entry.recent_sum, entry.feed);
    AddTo(entry.usual_sum, entry.feed);
    entry.feed = ProcessLoad{};
    entry.folded = true;
    // A name whose load has faded to nothing is no longer learnt: a new one
    // starts from 0 just as well, and the table stays as small as the
    // machine's busy programs.
    const ProcessLoad& u = entry.usual_sum;
    it = u.cpu + u.memory + u.disk + u.network + u.gpu < kFadedLoad ? names_.erase(it) : std::next(it);
  }
}

std::optional<ProcessLoadBaselines::Figures> ProcessLoadBaselines::Find(const std::string& name) const {
  const auto it = names_.find(name);
  if (it == names_.end() || !it->second.folded) return std::nullopt;
  return Figures{Divided(it->second.recent_sum, recent_weight_), Divided(it->second.usual_sum, usual_weight_)};
}

}  // namespace Vantorix::CHE
