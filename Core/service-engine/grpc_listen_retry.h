#pragma once
// The gRPC server's start when its port is taken: the port is tried again
// after 1, 2, 4, ... seconds (at most 60 s between tries), each failure logged,
// until the server listens, the service itself fails (nothing to retry) or a
// stop begins. A service that gave up after one try would run without its API
// for its whole life.

#include <chrono>
#include <functional>
#include <string>

namespace Vantorix {

enum class ListenOutcome {
  kListening,        // the server listens
  kServiceFailed,    // the service could not start: no retry
  kPortUnavailable,  // the port could not be had: retried
};

struct ListenRetryHooks {
  std::function<ListenOutcome()> try_listen;
  std::function<bool()> stopping;  // true once a stop began
  // Sleeps up to the duration; returns early when a stop begins.
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

inline constexpr std::chrono::seconds kFirstListenRetry{1};
inline constexpr std::chrono::seconds kLongestListenRetry{60};

// True when the server listens in the end.
bool ListenWithRetry(const ListenRetryHooks& hooks, const std::string& address);

}  // namespace Vantorix
