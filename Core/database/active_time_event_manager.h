#pragma once
// Records each run of the service as one machine_sessions row: its start, a
// heartbeat every 60 s with the running duration, and how it ended ('NORMAL'
// for an orderly stop, 'CRASH' for a run still active when the next began;
// a crashed run ends at its last heartbeat).
//
// The three operations are called from the service worker thread. All
// database work is queued to the writer thread. The session's id lives in a
// shared cell that the insert fills and the heartbeat and end tasks read when
// they run, so a session whose insert runs after StartNewSession stopped
// waiting (the writer starts after a delay) still gets its heartbeats and
// its orderly end.

#include <atomic>
#include <cstdint>
#include <memory>

#include "Core/shared-utils/clock.h"

namespace Vantorix::Database {

class ActiveTimeEventManager {
 public:
  static ActiveTimeEventManager& GetInstance();

  void StartNewSession();
  void UpdateSessionHeartbeat();
  void EndCurrentSession();

  // Queues the close of every run left active by an earlier process (not
  // this process's open session): each ends as 'CRASH' at its last heartbeat.
  // Start-up runs it before anything credits running time, so the time the
  // machine was down is never counted.
  void CloseCrashedSessions();

  // The open session's id; 0 while none is open or its insert has not run yet.
  std::int32_t GetCurrentSessionId() const;

  // The clock of the session times (its wall reading, whole seconds); tests
  // inject their own, nullptr restores the system clock. The clock must
  // outlive its use here.
  void SetClock(const Clock* clock);

 private:
  ActiveTimeEventManager() = default;
  bool SessionOpen() const { return id_cell_ != nullptr; }
  std::int64_t Now() const;

  std::shared_ptr<std::atomic<std::int32_t>> id_cell_;  // null while no session is open
  std::int64_t session_start_ = 0;
  const Clock* clock_ = &SystemClock();
};

}  // namespace Vantorix::Database
