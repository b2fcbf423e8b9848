#include "Bridge/browser/http-server/sse_client.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Platform/socket_diag.h"
#include "Platform/socket_options.h"
#include "Platform/thread_name.h"

namespace vantorix::service {
namespace {

const SseClient::Frame& Heartbeat() {
  static const auto* frame = new SseClient::Frame(std::make_shared<const std::string>(": heartbeat\n\n"));
  return *frame;
}

// Room for a few frames; the kernel doubles it for its bookkeeping.
constexpr int kStreamSendBufferBytes = 16 * 1024;

}  // namespace

void PrepareStreamConnection(platform::TcpConnection& connection) {
  (void)connection.SetNoDelay(true);
  (void)connection.SetKeepAlive(std::chrono::seconds(30), std::chrono::seconds(10), 10);
  (void)platform::SetSendBufferBytes(connection.Fd(), kStreamSendBufferBytes);
}

SseClient::SseClient(std::shared_ptr<platform::TcpConnection> connection, SseClientOptions options,
                     std::shared_ptr<void> keep_alive)
    : connection_(std::move(connection)), options_(options), keep_alive_(std::move(keep_alive)) {}

SseClient::~SseClient() {
  Close();
  if (writer_.joinable()) writer_.join();
}

bool SseClient::Start() {
  try {
    writer_ = std::thread([this] { WriterLoop(); });
    return true;
  } catch (...) {
    Close();
    return false;
  }
}

bool SseClient::Enqueue(Frame frame) {
  bool stalled = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (queue_.size() >= options_.max_queued) {
      queue_.pop_front();
      ++dropped_;
      const auto now = std::chrono::steady_clock::now();
      if (!full_since_) full_since_ = now;
      stalled = now - *full_since_ >= options_.drain_limit;
    }
    if (!stalled) queue_.push_back(std::move(frame));
  }
  if (stalled) {
    Close();
    return false;
  }
  wake_.notify_one();
  return true;
}

void SseClient::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  connection_->Shutdown();
}

bool SseClient::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SseClient::DroppedFrames() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool SseClient::PeerHasClosed() {
  // Whatever a client sends after its request means nothing here and is
  // dropped; its close (or reset) is what this looks for.
  char byte = 0;
  int error = 0;
  const long got = connection_->ReceiveAvailable(&byte, 1, &error);
  return got == 0 || (got < 0 && error != platform::kSocketWouldBlock);
}

bool SseClient::FellBehind(std::chrono::steady_clock::time_point now, bool queued) {
  bool drained = !queued;
  if (drained) {
    // A peer that cannot be looked up (not on this machine) is left to the
    // send time-out.
    const std::optional<std::uint32_t> unread = platform::TcpPeerUnreadBytes(connection_->Fd());
    drained = !unread || *unread == 0;
  }
  if (drained) {
    behind_since_.reset();
    return false;
  }
  if (!behind_since_) behind_since_ = now;
  return now - *behind_since_ >= options_.drain_limit;
}

void SseClient::WriterLoop() {
  platform::SetCurrentThreadName("vx-http-sse");
  auto next_heartbeat = std::chrono::steady_clock::now() + options_.heartbeat;
  auto next_check = std::chrono::steady_clock::now() + options_.check_interval;
  while (true) {
    Frame frame;
    bool queued = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, std::min(next_heartbeat, next_check), [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      queued = !queue_.empty();
      if (queued) {
        frame = std::move(queue_.front());
        queue_.pop_front();
        full_since_.reset();  // there is room again
      }
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
      next_check = now + options_.check_interval;
      // A client that has closed its end sends nothing more (a stream's
      // client never sends after its request): its slot is freed now, not
      // at the next send that fails.
      if (PeerHasClosed() || FellBehind(now, queued)) {
        Close();
        return;
      }
    }
    if (!frame) {
      if (std::chrono::steady_clock::now() < next_heartbeat) continue;
      next_heartbeat = std::chrono::steady_clock::now() + options_.heartbeat;
      frame = Heartbeat();
    }
    // A peer that is gone, or one that took nothing for the whole send
    // time-out, ends the stream.
    const int error = connection_->SendAll(*frame, std::chrono::steady_clock::now() + options_.send_timeout);
    if (error != 0) {
      Close();
      return;
    }
  }
}

}  // namespace vantorix::service
