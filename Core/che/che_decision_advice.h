#pragma once
// The cloud advice client of the decision manager: before an early warning or
// an alarm is written, the cloud is asked for a recommended action in English
// and Greek and possibly tuned thresholds (POST /functions/v1/advice). Answers
// are cached per situation (component, metric, activity, value and reference
// to 0.1, top process) for the reply's lifetime.
//
// Replies are outside input: only a 2xx answer counts; texts are cleaned
// (CleanReplyText); thresholds count only when finite and in (0, 10^6];
// the lifetime is cut to a day. The cache drops expired entries whenever it
// stores one and holds at most kMaxCacheEntries (the soonest to expire goes
// first).
//
// Thread safety: none of its own. The decision manager calls it with its
// mutex held (the engine installs it as the manager's advice source), which
// serialises the requests, the cache and the counters; a request holds that
// mutex for at most the request's time-outs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "Core/che/che_decision_manager.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

// What the client needs of its engine; every member may be empty.
struct CloudAdviceEnvironment {
  std::function<std::string()> activity;     // "Idle", "Gaming", "Conferencing" or "Working"
  std::function<std::string()> top_process;  // may throw: then no process is named
  // (success, latency in ms, cache hit) of every outcome.
  std::function<void(bool, int, bool)> record_result;
  // The endpoint's base address; empty: no request (CloudBaseUrl by default).
  std::function<std::string()> base_url;
};

class CloudAdviceClient {
 public:
  static constexpr std::size_t kMaxCacheEntries = 1024;
  static constexpr std::int64_t kDefaultTtlSeconds = 900;
  static constexpr std::int64_t kMaxTtlSeconds = 86400;
  static constexpr double kMaxThreshold = 1e6;
  // Each phase of the request (resolve, connect, send, receive) 800 ms.
  static constexpr std::chrono::milliseconds kConnectTimeout{1600};
  static constexpr std::chrono::milliseconds kTotalTimeout{3200};

  struct Counters {
    std::int64_t calls = 0;     // requests sent
    std::int64_t success = 0;   // replies with advice
    std::int64_t timeouts = 0;  // requests that failed, whatever the cause
    std::int64_t cache_hits = 0;
  };

  // The clock must outlive the client.
  CloudAdviceClient(const Clock& clock, CloudAdviceEnvironment environment);

  // True when advice came from the cache or from a 2xx reply holding at least
  // one of the two texts; the outputs are written only then (warn and crit
  // also after a reply without texts, as 0 when not given).
  bool TryFetchCloudAdvice(const ProposedEvent& event, std::string& english, std::string& greek, double& warn,
                           double& crit);
  // The same into one record, the form of the manager's advice source.
  bool Fetch(const ProposedEvent& event, CloudAdvice& advice);

  // The request body: members in their fixed order, strings escaped, numbers
  // in 6 significant digits (non-finite as 0).
  static std::string BuildAdviceRequestJson(const ProposedEvent& event, const std::string& activity,
                                            const std::string& top, const std::string& machine_hash,
                                            const std::string& bucket_key, std::int64_t timestamp_ms);
  // POSTs the body; true with the reply body for a 2xx answer.
  static bool PostAdviceRequest(const std::string& url, const std::string& body, std::string& reply);

  Counters GetCounters() const { return counters_; }
  std::size_t CacheSize() const { return cache_.size(); }

 private:
  struct AdviceCacheEntry {
    std::string text_en;
    std::string text_el;
    Clock::SteadyTime expires_at{};
    double warn = 0.0;
    double crit = 0.0;
  };

  void Record(bool success, int latency_ms, bool cache_hit);
  void Store(const std::string& key, AdviceCacheEntry entry, Clock::SteadyTime now);

  const Clock& clock_;
  CloudAdviceEnvironment environment_;
  std::unordered_map<std::string, AdviceCacheEntry> cache_;
  Counters counters_;
};

}  // namespace Vantorix::CHE
