#pragma once
// The cloud priors client: fetches the shared thresholds and per-state known
// processes for this machine's hardware class
// (GET /functions/v1/priors?bucket_key=...&days=7&top=20) and hands them to
// the threshold manager and the engine.
//
// The answer is outside input and is applied all or nothing: only a 2xx
// answer whose body is a JSON object, and only when every element is well
// formed (thresholds: objects with component and metric texts of 1 to 256
// bytes, an optional state text and optional numbers warn and crit in
// [0, 10^6] with warn <= crit when both are given, n in [0, 2^31); ttl_s a
// number; known_processes an object whose state lists are arrays of objects
// with an "executable" text). Anything else applies nothing.
//
// Thread safety: holds no lock of its own; runs on the engine's priors
// threads. The request is bounded (connect 2 s, total 6 s).

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/che/state_metrics.h"

namespace Vantorix::CHE {

class AdaptiveThresholdManager;
class CHEEngine;

using KnownProcessTable = std::unordered_map<SystemState, std::unordered_set<std::string>>;

// Names from the cloud become table keys and stored rows: one is usable when
// it is not empty and at most kMaxPriorNameBytes long.
inline constexpr std::size_t kMaxPriorNameBytes = 256;
bool IsUsablePriorName(const std::string& name);

// What a priors answer holds once validated.
struct CloudThresholdPrior {
  std::string component;
  std::string metric;
  SystemState state = SystemState::IDLE;
  double warn = 0.0;
  double crit = 0.0;
  std::int32_t samples = 0;
};
struct CloudPriors {
  std::vector<CloudThresholdPrior> thresholds;
  std::int64_t ttl_s = 3600;
  KnownProcessTable known_processes;
};

inline constexpr std::chrono::milliseconds kPriorsConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kPriorsTotalTimeout{6000};
inline constexpr std::size_t kMaxPriorThresholds = 4096;

// "Idle", "Working", "Gaming", "Conferencing" to their states; any other
// text is IDLE.
SystemState PriorStateFromName(const std::string& name);

// The body validated as a whole; false (with *error) when anything in it is
// malformed, and then nothing may be applied.
bool ParseCloudPriors(const std::string& body, CloudPriors& out, std::string* error = nullptr);

// Fetches and applies; true when an answer was validated and applied. False
// for a null manager or engine, no endpoint, a failed or non-2xx fetch, an
// empty or malformed body. Never throws.
bool FetchCloudPriors(AdaptiveThresholdManager* thresholds, CHEEngine* engine);

}  // namespace Vantorix::CHE
