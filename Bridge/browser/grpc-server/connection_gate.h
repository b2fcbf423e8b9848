#pragma once
// GrpcConnectionGate: the door of the gRPC server. It listens on the service's
// address itself and accepts every connection, so that no client can make the
// server stop accepting (gRPC's own listener gives up for good when the
// process runs out of descriptors) and the number of connections has a bound
// with an answer instead of a queue:
//
// - A connection is handed to the gRPC server once its client has sent its
//   first bytes. Until then it is parked here, costing one descriptor; one
//   that stays silent for the silent limit is closed.
// - At most max_connections are served and max_waiting_connections parked.
//   A connection beyond either cap displaces one of its kind: a new one the
//   oldest parked one, one that speaks beyond the served cap the one whose
//   client has been silent longest among the oldest served ones. The
//   newcomer is always taken, so a fresh client (a HealthCheck) gets in while
//   a flood holds the door; the displaced client sees its connection close.
//   The parked cap is the larger one: a parked connection costs a descriptor
//   and nothing else, and the more of them wait, the longer a fresh client
//   has to send its first bytes before a burst of silent ones pushes it out.
// - Every connection gets a TCP user timeout: data its peer leaves
//   unacknowledged (a dead peer, or one that never reads and keeps its window
//   shut) for that long makes the kernel drop it.
//
// A served connection is followed through a second descriptor of the same
// socket: the gRPC server shuts a socket down when it ends a connection, and
// the gate then lets its own descriptor go. Setting a connection up in the
// gRPC server takes a while (its transport, channel and first calls), so a
// few hand-off threads do it in parallel, keeping a burst of talkative
// clients from holding the door for the next one.
//
// Thread safety: Listen, Start and Stop from one thread (the server's owner);
// the counters from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/event_poller.h"
#include "Platform/tcp_sockets.h"

namespace vantorix::service {

class GrpcConnectionGate {
 public:
  struct Options {
    std::uint32_t max_connections = 128;  // served
    // Held at most (bounded also by a quarter of the descriptor limit).
    std::uint32_t max_waiting_connections = 1024;
    std::chrono::milliseconds silent_limit{15000};
    std::chrono::milliseconds tcp_user_timeout{10000};
    std::uint32_t hand_off_threads = 4;
  };
  // Takes ownership of a connection that has sent its first bytes; runs on
  // one of the hand-off threads.
  using HandOff = std::function<void(platform::UniqueFd connection)>;

  GrpcConnectionGate() = default;
  ~GrpcConnectionGate();
  GrpcConnectionGate(const GrpcConnectionGate&) = delete;
  GrpcConnectionGate& operator=(const GrpcConnectionGate&) = delete;

  // Binds the address; *error gets 0 or the errno (EADDRINUSE: taken).
  bool Listen(const std::string& address, int* error);
  std::uint16_t Port() const { return listener_.Port(); }

  // Starts the gate's thread; false when it cannot watch its descriptors.
  bool Start(const Options& options, HandOff hand_off);
  // Stops accepting and lets every descriptor of the gate go (the served
  // connections stay with the gRPC server). Safe to call more than once.
  void Stop();

  // Connections held, parked and served, as counted at the end of the gate's
  // last pass: one just handed on or displaced may show here a moment longer.
  std::size_t Connections() const { return connections_.load(); }
  // Connections closed to make room since Start.
  std::uint64_t Displaced() const { return displaced_.load(); }

 private:
  struct Connection {
    platform::UniqueFd fd;  // parked: the socket; served: the gate's second descriptor
    std::chrono::steady_clock::time_point accepted_at;
  };

  void Run();
  void AcceptWaiting(std::chrono::steady_clock::time_point now);
  void Admit(platform::UniqueFd fd, std::chrono::steady_clock::time_point now);
  void Serve(std::uint64_t id);
  void DisplaceWaiting();
  void DisplaceServed();
  void CountDisplaced();
  void ExpireParked(std::chrono::steady_clock::time_point now);
  void ReturnMemoryAfterBurst(std::chrono::steady_clock::time_point now);
  void UpdateCount();
  void HandOffWorker();

  Options options_;
  HandOff hand_off_;
  platform::TcpHandOffListener listener_;
  std::optional<platform::EventPoller> poller_;
  std::thread thread_;
  std::atomic<bool> running_{false};

  // Connections waiting for a hand-off thread.
  std::mutex hand_off_mutex_;
  std::condition_variable hand_off_wake_;
  std::deque<platform::UniqueFd> to_hand_off_;
  bool hand_off_stopping_ = false;
  std::vector<std::thread> hand_off_threads_;

  // Owned by the gate's thread. Ids grow with every accept, so each map's
  // first entry is its oldest connection.
  std::map<std::uint64_t, Connection> parked_;
  std::map<std::uint64_t, Connection> served_;
  std::uint64_t next_id_ = 1;
  bool accept_paused_ = false;
  std::chrono::steady_clock::time_point resume_accept_at_{};
  std::chrono::steady_clock::time_point last_limit_log_{};
  std::uint64_t displaced_since_log_ = 0;
  std::size_t peak_since_trim_ = 0;
  std::optional<std::chrono::steady_clock::time_point> trim_at_;
  bool settling_ = false;  // the pending trim is the one after a burst's trim

  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint64_t> displaced_{0};
};

}  // namespace vantorix::service
