/*
 * Keeps TCP connections open for a limited time after their last data was sent, since closing a
 * socket with unread input makes the kernel send a reset that can cost the peer that data. Close()
 * shuts the write side and queues the connection; one background thread takes the queue over,
 * discards what still arrives, and drops its reference when the peer closes or the deadline
 * passes. An eventfd wakes the thread for new work and for the stop. The thread's own serving list
 * needs no lock, as nothing else touches it.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/tcp_socket.h"
#include "Platform/thread_name.h"

namespace vantorix::platform {

// Used by both the owner and the thread, which holds a plain pointer to it; the destructor
// therefore joins the thread before this is freed.
struct LingeringCloser::State {
  struct Entry {
    std::shared_ptr<TcpConnection> connection;
    SocketDeadline deadline;
  };

  std::size_t max_connections = 0;
  std::chrono::milliseconds linger{0};
  UniqueFd wake;
  mutable std::mutex mutex;
  std::vector<Entry> incoming;  // guarded by mutex
  std::size_t pending = 0;      // guarded by mutex: incoming plus those the thread serves
  bool stopping = false;        // guarded by mutex
  std::thread thread;

  // Adds one to the eventfd counter, which makes it readable. Several signals before the thread
  // wakes add up and are cleared by one read; nothing is lost, as the work itself sits in
  // incoming.
  void Signal() const {
    const std::uint64_t one = 1;
    (void)::write(wake.Get(), &one, sizeof(one));
  }

  // Reads and drops what the peer sent; false once the connection is done
  // with (the peer closed, an error, or nothing more can come).
  static bool Drain(TcpConnection& connection) {
    char scratch[16384];
    for (;;) {
      int error = 0;
      const long got = connection.ReceiveAvailable(scratch, sizeof(scratch), &error);
      if (got > 0) continue;
      return got < 0 && error == kSocketWouldBlock;
    }
  }

  void Run() {
    SetCurrentThreadName("vx-tcp-linger");
    std::vector<Entry> serving;
    std::vector<pollfd> polls;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // Leaving the loop destroys serving, so the remaining connections are let go without
        // waiting for their deadlines.
        if (stopping) break;
        for (auto& entry : incoming) serving.push_back(std::move(entry));
        incoming.clear();
      }
      // Slot 0 is the eventfd, so the result for serving[i] is in polls[i + 1].
      polls.assign(1, pollfd{wake.Get(), POLLIN, 0});
      auto next = SocketDeadline::max();
      for (const auto& entry : serving) {
        polls.push_back(pollfd{entry.connection->Fd(), POLLIN, 0});
        next = std::min(next, entry.deadline);
      }
      // With nothing to serve, poll waits without limit until Signal() is called.
      int wait_ms = -1;
      if (!serving.empty()) {
        // Rounded up on purpose: with 0.4 ms left, rounding down would give a timeout of 0 and
        // spin until the deadline, while this gives 1 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      // After an interrupted poll the revents are still the zeros assigned above, so that round
      // checks deadlines only.
      if (::poll(polls.data(), polls.size(), wait_ms) < 0 && errno != EINTR) break;
      if ((polls[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)::read(wake.Get(), &count, sizeof(count));
      }
      const auto now = std::chrono::steady_clock::now();
      std::size_t finished = 0;
      for (std::size_t i = 0; i < serving.size(); ++i) {
        bool keep = now < serving[i].deadline;
        if (keep && polls[i + 1].revents != 0) keep = Drain(*serving[i].connection);
        if (!keep) {
          // Only emptied here and erased after the loop, so that the indexes stay in step with
          // polls.
          serving[i].connection.reset();
          ++finished;
        }
      }
      if (finished > 0) {
        std::erase_if(serving, [](const Entry& entry) { return !entry.connection; });
        std::lock_guard lock(mutex);
        // Lowered after the references were dropped, so the limit also covers connections the
        // thread is still serving.
        pending -= finished;
      }
    }
  }
};

LingeringCloser::LingeringCloser(std::size_t max_connections, std::chrono::milliseconds linger)
    : state_(std::make_unique<State>()) {
  state_->max_connections = max_connections;
  state_->linger = linger;
  state_->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without the eventfd no thread is started, since nothing could wake it from an unlimited poll.
  if (state_->wake) {
    try {
      state_->thread = std::thread([state = state_.get()] { state->Run(); });
    } catch (...) {
      // No thread: connections are closed at once.
    }
  }
}

LingeringCloser::~LingeringCloser() {
  {
    std::lock_guard lock(state_->mutex);
    // Set before the signal, so the woken thread is sure to see it.
    state_->stopping = true;
  }
  if (state_->thread.joinable()) {
    state_->Signal();
    state_->thread.join();
  }
}

// Takes over the caller's reference. If no thread runs, the closer is stopping or max_connections
// are already pending, that reference is simply dropped on return and there is no lingering.
void LingeringCloser::Close(std::shared_ptr<TcpConnection> connection) {
  if (!connection || !connection->IsOpen()) return;
  connection->ShutdownWrite();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || !state_->thread.joinable() || state_->pending >= state_->max_connections) return;
    state_->incoming.push_back({std::move(connection), std::chrono::steady_clock::now() + state_->linger});
    ++state_->pending;
  }
  state_->Signal();
}

std::size_t LingeringCloser::Pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

}  // namespace vantorix::platform
