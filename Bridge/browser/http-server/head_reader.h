#pragma once
// Connections that have not sent their whole request head yet. One thread
// reads them all as their bytes arrive (the platform's event poller), so a
// client that sends nothing, or trickles a byte now and then, holds no
// request worker: a connection is handed on only once its head is complete.
//
// - A head must arrive within head_timeout of the connection's start; a
//   connection that is late is handed to on_expired (the server answers 408).
// - At most max_waiting connections wait; a newcomer beyond that closes the
//   one that has waited longest, so fresh clients always get in.
// - A connection is also handed on when it has sent max_head_bytes without a
//   head's end, or closed after sending something (the request reader then
//   answers 431 or 400); one that closes having sent nothing is dropped.
//
// Thread safety: Add may be called from any thread while running; Start and
// Stop by the owner. The callbacks run on the reader's thread and must not
// wait long: every waiting connection waits on them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/event_poller.h"
#include "Platform/tcp_socket.h"

namespace vantorix::service {

struct HeadReaderOptions {
  std::chrono::milliseconds head_timeout{2000};
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_waiting = 1024;
};

class HeadReader {
 public:
  using Clock = std::chrono::steady_clock;
  // The connection, the bytes read from it so far, and when it was taken.
  using ReadyHandler = std::function<void(std::shared_ptr<platform::TcpConnection> connection, std::string data,
                                          Clock::time_point start)>;
  using ExpiredHandler = std::function<void(std::shared_ptr<platform::TcpConnection> connection)>;

  HeadReader(HeadReaderOptions options, ReadyHandler on_ready, ExpiredHandler on_expired);
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // Starts the reader's thread; false when the poller or the thread cannot be had.
  bool Start();
  // Takes a connection just accepted; false (not taken) when not running.
  bool Add(std::shared_ptr<platform::TcpConnection> connection);
  // Closes every waiting connection and joins the thread. Safe to repeat.
  void Stop();
  // Connections waiting for their head (tests).
  std::size_t Waiting() const;

 private:
  struct Entry {
    std::shared_ptr<platform::TcpConnection> connection;
    std::string data;
    Clock::time_point start;
  };

  void Loop();
  void TakeArrivals();
  // Reads what arrived on one connection; hands it on or drops it when done.
  void ReadFrom(std::uint64_t id);
  void Forget(std::map<std::uint64_t, Entry>::iterator entry);
  void ExpireLate();

  const HeadReaderOptions options_;
  const ReadyHandler on_ready_;
  const ExpiredHandler on_expired_;
  std::optional<platform::EventPoller> poller_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Entry> arrivals_;    // guarded by mutex_
  bool running_ = false;           // guarded by mutex_
  std::size_t waiting_count_ = 0;  // guarded by mutex_: waiting_.size() for other threads
  // The reader thread's own: by arrival, so the first is the one waiting longest.
  std::map<std::uint64_t, Entry> waiting_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vantorix::service
