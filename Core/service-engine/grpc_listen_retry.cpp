/*
 * Runs on the calling thread and blocks it until an attempt settles the result or a stop is seen.
 */
#include "Core/service-engine/grpc_listen_retry.h"

#include <algorithm>

#include "Core/shared-utils/logger.h"

namespace Vantorix {

bool ListenWithRetry(const ListenRetryHooks& hooks, const std::string& address) {
  std::chrono::seconds delay = kFirstListenRetry;
  for (int attempt = 1;; ++attempt) {
    const ListenOutcome outcome = hooks.try_listen();
    if (outcome == ListenOutcome::kListening) {
      if (attempt > 1) VLOG_INFO(SERVICE_MAIN, "[gRPC] Listening on {} after {} attempts", address, attempt);
      return true;
    }
    if (outcome == ListenOutcome::kServiceFailed) return false;
    if (hooks.stopping()) return false;
    if (attempt == 1) {
      VLOG_ERROR(SERVICE_MAIN, "[gRPC] Cannot listen on {} (port in use?); trying again in {} s", address,
                 delay.count());
    } else {
      VLOG_WARN(SERVICE_MAIN, "[gRPC] Still cannot listen on {} after {} attempts; trying again in {} s", address,
                attempt, delay.count());
    }
    hooks.sleep(delay);
    // The sleep may have ended early because of a stop; without this second check one more listen
    // would be tried.
    if (hooks.stopping()) return false;
    // The waits run 1, 2, 4, 8, 16, 32, then 64 is cut to 60 and stays there.
    delay = std::min(delay * 2, kLongestListenRetry);
  }
}

}  // namespace Vantorix
