#include "Bridge/browser/http-server/sse_client.h"

#include <string_view>
#include <utility>

#include "Platform/thread_name.h"

namespace vantorix::service {
namespace {

const SseClient::Frame& Heartbeat() {
  static const auto* frame = new SseClient::Frame(std::make_shared<const std::string>(": heartbeat\n\n"));
  return *frame;
}

}  // namespace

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
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (queue_.size() >= options_.max_queued) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(frame));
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

void SseClient::WriterLoop() {
  platform::SetCurrentThreadName("vx-http-sse");
  auto next_heartbeat = std::chrono::steady_clock::now() + options_.heartbeat;
  while (true) {
    Frame frame;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next_heartbeat, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      if (!queue_.empty()) {
        frame = std::move(queue_.front());
        queue_.pop_front();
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
