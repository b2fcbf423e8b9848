#pragma once
// Connections whose request has not arrived whole yet. One thread reads them
// all as their bytes arrive (the platform's event poller), so a client that
// sends nothing, or trickles a byte of its head or of its body now and then,
// holds no request worker: a connection is handed on only once its head and
// the body its head announces have arrived.
//
// - A head must arrive within head_timeout of the connection's start, and
//   its body within request_timeout of the same start; a connection that is
//   late is handed to on_expired (the server answers 408).
// - At most max_waiting connections wait; a newcomer beyond that closes the
//   one that has waited longest, so fresh clients always get in. Likewise
//   when the bytes held for all of them pass max_buffered_bytes.
// - A connection is also handed on as soon as what it sent cannot make a
//   request (a head of max_head_bytes without its end, a head the parser
//   refuses, a body above max_body_bytes) or when it closed after sending
//   something: the request reader then answers 431, 400, 413 ... One that
//   closes having sent nothing is dropped.
// - A client that asked to be told to go on ("Expect: 100-continue") is told
//   so once its head is read.
//
// Thread safety: Add may be called from any thread while running; Start and
// Stop by the owner. The callbacks run on the intake's thread and must not
// wait long: every waiting connection waits on them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/event_poller.h"
#include "Platform/tcp_socket.h"

namespace vantorix::service {

struct RequestIntakeOptions {
  std::chrono::milliseconds head_timeout{2000};
  std::chrono::milliseconds request_timeout{10000};
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  std::size_t max_waiting = 1024;
  std::size_t max_buffered_bytes = 64u << 20;
};

class RequestIntake {
 public:
  using Clock = std::chrono::steady_clock;
  // The connection, the bytes read from it (its whole request, or what came
  // before it could not make one), and when it was taken.
  using ReadyHandler = std::function<void(std::shared_ptr<platform::TcpConnection> connection, std::string data,
                                          Clock::time_point start)>;
  using ExpiredHandler = std::function<void(std::shared_ptr<platform::TcpConnection> connection)>;

  RequestIntake(RequestIntakeOptions options, ReadyHandler on_ready, ExpiredHandler on_expired);
  ~RequestIntake();
  RequestIntake(const RequestIntake&) = delete;
  RequestIntake& operator=(const RequestIntake&) = delete;

  // Starts the intake's thread; false when the poller or the thread cannot be had.
  bool Start();
  // Takes a connection just accepted; false (not taken) when not running.
  bool Add(std::shared_ptr<platform::TcpConnection> connection);
  // Closes every waiting connection and joins the thread. Safe to repeat.
  void Stop();
  // Connections waiting for their request, and the bytes held for them (tests).
  std::size_t Waiting() const;
  std::size_t BufferedBytes() const;

 private:
  struct Entry {
    std::shared_ptr<platform::TcpConnection> connection;
    std::string data;
    Clock::time_point start;
    Clock::time_point deadline;
    std::optional<std::size_t> request_bytes;  // head and body, once the head is read
  };
  using WaitingMap = std::map<std::uint64_t, Entry>;

  void Loop();
  void TakeArrivals();
  // Reads what arrived on one connection; hands it on or drops it when done.
  void ReadFrom(std::uint64_t id);
  // What the head just completed says: false when the request can go on now.
  bool AwaitBody(std::uint64_t id, Entry& entry, std::size_t head_end);
  void SetDeadline(std::uint64_t id, Entry& entry, Clock::time_point deadline);
  void Forget(WaitingMap::iterator entry);
  // Closes the longest waiting until the bytes held fit; false when that
  // closed the connection `id` too.
  bool MakeRoomForBytes(std::uint64_t id);
  void ExpireLate();
  void Publish();

  const RequestIntakeOptions options_;
  const ReadyHandler on_ready_;
  const ExpiredHandler on_expired_;
  std::optional<platform::EventPoller> poller_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Entry> arrivals_;     // guarded by mutex_
  bool running_ = false;            // guarded by mutex_
  std::size_t waiting_count_ = 0;   // guarded by mutex_: waiting_.size() for other threads
  std::size_t buffered_count_ = 0;  // guarded by mutex_: buffered_ for other threads
  // The intake thread's own: by arrival, so the first is the one waiting
  // longest; the same by deadline; and the bytes all of them hold.
  WaitingMap waiting_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::size_t buffered_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace vantorix::service
