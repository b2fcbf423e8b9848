#pragma once
// One open server-sent event stream: its connection, a queue of the newest
// frames and the writer thread that sends them in order, whole, one at a
// time. Broadcasting threads only queue (they never wait on a client), so a
// client that stops reading delays nobody.
//
// A client must keep up with its stream: what is sent to it must be read
// whole, at some moment, at least every drain_limit. The writer looks every
// check_interval whether anything waits for the client, in its queue or (for
// a client on this machine, whose socket the kernel names) unread in the
// client's receive buffer; a client that has had something waiting at every
// look for drain_limit is closed, however little it reads meanwhile (the
// kernel's buffers would take minutes to fill at a stream's pace, and a slot
// must not be held that long by a client that cannot keep up). It is also
// closed when its writer's send times out, when its queue has stayed full
// (frames dropped) for drain_limit, and at the first look after the client
// closed its end. The connection is shared with nothing
// else and closed when the client object goes, after its writer has ended,
// so no late frame ever reaches a descriptor that was reused.
//
// Thread safety: Enqueue, Close and IsClosed may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/tcp_socket.h"

namespace vantorix::service {

struct SseClientOptions {
  std::chrono::milliseconds send_timeout{2000};   // for one frame
  std::chrono::milliseconds heartbeat{30000};     // idle time before a heartbeat
  std::size_t max_queued = 4;                     // frames waiting; older ones give way
  std::chrono::milliseconds drain_limit{5000};    // something unread at every look, this long: closed
  std::chrono::milliseconds check_interval{500};  // between looks at what waits for the client
};

// Sets a stream's connection up: no delay, keepalive probes for a peer that
// vanished, and a small send buffer, so that what a client does not read
// piles up in its queue, where the server sees it, rather than in the kernel.
void PrepareStreamConnection(platform::TcpConnection& connection);

class SseClient {
 public:
  // keep_alive: released with the client (the server's stream slot).
  SseClient(std::shared_ptr<platform::TcpConnection> connection, SseClientOptions options,
            std::shared_ptr<void> keep_alive = {});
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  // Starts the writer; false (and closed) when its thread cannot be had.
  bool Start();
  // A frame shared by every client it goes to: a broadcast copies no bytes.
  using Frame = std::shared_ptr<const std::string>;
  // Queues one whole frame (or several that belong together); false once closed.
  bool Enqueue(Frame frame);
  // Ends the stream: the writer stops, a send under way returns at once.
  void Close();
  bool IsClosed() const;
  // Frames dropped for newer ones since the start (tests).
  std::size_t DroppedFrames() const;

 private:
  void WriterLoop();
  // True when the client has closed its end (or reset the connection).
  bool PeerHasClosed();
  // True when something has waited for the client at every look for
  // drain_limit; queued: whether frames wait in the queue. Called by the
  // writer every check_interval.
  bool FellBehind(std::chrono::steady_clock::time_point now, bool queued);

  const std::shared_ptr<platform::TcpConnection> connection_;
  const SseClientOptions options_;
  const std::shared_ptr<void> keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Frame> queue_;                                          // guarded by mutex_
  bool closed_ = false;                                              // guarded by mutex_
  std::size_t dropped_ = 0;                                          // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> full_since_;  // guarded by mutex_
  // The writer's own: since when something has waited for the client at
  // every look.
  std::optional<std::chrono::steady_clock::time_point> behind_since_;
  std::thread writer_;
};

}  // namespace vantorix::service
