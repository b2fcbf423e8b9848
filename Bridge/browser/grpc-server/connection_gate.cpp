#include "Bridge/browser/grpc-server/connection_gate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/shared-utils/logger.h"
#include "Platform/current_process.h"
#include "Platform/thread_name.h"

namespace vantorix::service {
namespace {

using Clock = std::chrono::steady_clock;
using platform::EventPoller;
using Vantorix::GRPC_SERVER;

// Tag of the listening socket among the connection ids (which start at 1).
constexpr std::uint64_t kListenerTag = 0;
constexpr int kBacklog = 1024;
// Accepts in one pass before the gate looks at its other descriptors (the
// first bytes of a waiting client among them).
constexpr int kAcceptsPerPass = 64;
// A full descriptor table or kernel memory shortage: the connection stays in
// the kernel's queue and accepting resumes after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// With nothing due (no parked connection, no paused accept, no trim) the
// gate sleeps until a descriptor or Stop wakes it, looking at least this
// often.
constexpr auto kIdleWait = std::chrono::milliseconds(60000);
// Served connections looked at for displacement: the oldest few, so a
// connection that just arrived is never the one to go while older ones exist.
constexpr std::size_t kDisplacementCandidates = 16;
constexpr auto kLimitLogInterval = std::chrono::seconds(10);
// Memory goes back to the system once the connections held have fallen to
// half a peak of at least this many, after the gRPC server has had time to
// release the connections it closed.
constexpr std::size_t kTrimPeak = 32;
constexpr auto kTrimDelay = std::chrono::seconds(2);
// The gRPC server goes on releasing what a burst left (transports, buffers of
// calls it cancels) after the count has fallen: one more trim this long after
// the last one gives that back too.
constexpr auto kSettleTrimDelay = std::chrono::seconds(10);

}  // namespace

GrpcConnectionGate::~GrpcConnectionGate() { Stop(); }

bool GrpcConnectionGate::Listen(const std::string& address, int* error) {
  listener_ = platform::TcpHandOffListener::Listen(address, kBacklog, error);
  return listener_.IsOpen();
}

bool GrpcConnectionGate::Start(const Options& options, HandOff hand_off) {
  if (!listener_.IsOpen() || running_.load()) return false;
  options_ = options;
  options_.max_connections = std::max<std::uint32_t>(options_.max_connections, 1);
  if (const auto limit = platform::GetDescriptorLimit()) {
    const auto quarter = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit->soft / 4, UINT32_MAX));
    options_.max_waiting_connections = std::min(options_.max_waiting_connections, quarter);
  }
  options_.max_waiting_connections = std::max<std::uint32_t>(options_.max_waiting_connections, 1);
  hand_off_ = std::move(hand_off);
  poller_ = EventPoller::Create();
  if (!poller_ || !poller_->Add(listener_.Fd(), EventPoller::kReadable, kListenerTag)) {
    poller_.reset();
    return false;
  }
  running_ = true;
  {
    std::lock_guard<std::mutex> lock(hand_off_mutex_);
    hand_off_stopping_ = false;
  }
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(options_.hand_off_threads, 1); ++i) {
    hand_off_threads_.emplace_back(&GrpcConnectionGate::HandOffWorker, this);
  }
  thread_ = std::thread(&GrpcConnectionGate::Run, this);
  return true;
}

void GrpcConnectionGate::HandOffWorker() {
  platform::SetCurrentThreadName("vx-grpc-handoff");
  std::unique_lock<std::mutex> lock(hand_off_mutex_);
  for (;;) {
    hand_off_wake_.wait(lock, [this] { return hand_off_stopping_ || !to_hand_off_.empty(); });
    if (hand_off_stopping_) return;  // what still waits is closed by Stop
    platform::UniqueFd connection = std::move(to_hand_off_.front());
    to_hand_off_.pop_front();
    lock.unlock();
    hand_off_(std::move(connection));
    lock.lock();
  }
}

void GrpcConnectionGate::Stop() {
  if (running_.exchange(false) && poller_) poller_->Wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(hand_off_mutex_);
    hand_off_stopping_ = true;
    to_hand_off_.clear();
  }
  hand_off_wake_.notify_all();
  for (auto& t : hand_off_threads_) t.join();
  hand_off_threads_.clear();
  listener_.Close();
  parked_.clear();
  served_.clear();
  poller_.reset();
  UpdateCount();
}

void GrpcConnectionGate::Run() {
  platform::SetCurrentThreadName("vx-grpc-gate");
  while (running_.load()) {
    const auto now = Clock::now();
    auto wait = kIdleWait;
    if (trim_at_) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*trim_at_ - now));
    if (!parked_.empty()) {
      const auto expiry = parked_.begin()->second.accepted_at + options_.silent_limit;
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(expiry - now));
    }
    if (accept_paused_) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(resume_accept_at_ - now));
    }
    wait = std::max(wait, std::chrono::milliseconds(0));
    bool accept_ready = false;
    poller_->Wait(wait, [&](std::uint64_t tag, std::uint32_t events) {
      if (tag == kListenerTag) {
        accept_ready = true;
        return;
      }
      if (auto it = parked_.find(tag); it != parked_.end()) {
        if ((events & EventPoller::kHangup) || platform::PeerClosed(it->second.fd.Get())) {
          parked_.erase(it);  // closing its only descriptor also ends the watch
        } else {
          Serve(tag);
        }
        return;
      }
      if (auto it = served_.find(tag); it != served_.end() && (events & EventPoller::kHangup)) {
        // The gRPC server has ended the connection (or the peer reset it).
        poller_->Remove(it->second.fd.Get());
        served_.erase(it);
      }
    });
    const auto after = Clock::now();
    if (accept_paused_ && after >= resume_accept_at_) {
      accept_paused_ = false;
      poller_->Add(listener_.Fd(), EventPoller::kReadable, kListenerTag);
      accept_ready = true;
    }
    if (accept_ready && !accept_paused_) AcceptWaiting(after);
    ExpireParked(after);
    UpdateCount();
    ReturnMemoryAfterBurst(after);
  }
}

void GrpcConnectionGate::AcceptWaiting(Clock::time_point now) {
  for (int accepted = 0; accepted < kAcceptsPerPass; ++accepted) {
    int error = 0;
    platform::UniqueFd fd = listener_.Accept(&error);
    if (fd) {
      Admit(std::move(fd), now);
      continue;
    }
    if (error == EAGAIN) return;
    if (error == ECONNABORTED || error == EPROTO || error == EPERM) continue;  // that one is gone; others may wait
    // Out of descriptors or kernel memory. The waiting connections stay
    // queued; stop listening for a moment rather than spin on them.
    VLOG_WARN(GRPC_SERVER, "[GrpcGate] Cannot accept connections ({}); retrying in {}ms", std::strerror(error),
              kAcceptPause.count());
    poller_->Remove(listener_.Fd());
    accept_paused_ = true;
    resume_accept_at_ = now + kAcceptPause;
    return;
  }
  // More may wait; the listener stays readable and the next pass goes on.
}

void GrpcConnectionGate::Admit(platform::UniqueFd fd, Clock::time_point now) {
  // Small answers (a HealthCheck) go out at once instead of waiting for more.
  platform::SetTcpNoDelay(fd.Get());
  platform::SetTcpUserTimeout(fd.Get(), options_.tcp_user_timeout);
  while (parked_.size() >= options_.max_waiting_connections) DisplaceWaiting();

  const std::uint64_t id = next_id_++;
  const bool spoken = platform::ReadableBytes(fd.Get()).value_or(0) > 0;
  parked_.emplace(id, Connection{std::move(fd), now});
  if (spoken) {
    Serve(id);
  } else if (!poller_->Add(parked_.at(id).fd.Get(), EventPoller::kReadable, id)) {
    parked_.erase(id);
  }
}

void GrpcConnectionGate::Serve(std::uint64_t id) {
  auto it = parked_.find(id);
  if (it == parked_.end()) return;
  Connection connection = std::move(it->second);
  parked_.erase(it);
  poller_->Remove(connection.fd.Get());
  // The second descriptor keeps the socket observable after the gRPC server
  // owns the first; without it the connection could not be counted, so it is
  // not taken at all.
  platform::UniqueFd watch = platform::DuplicateDescriptor(connection.fd.Get());
  if (!watch) return;
  while (served_.size() >= options_.max_connections) DisplaceServed();
  if (!poller_->Add(watch.Get(), 0, id)) return;
  served_.emplace(id, Connection{std::move(watch), connection.accepted_at});
  {
    std::lock_guard<std::mutex> lock(hand_off_mutex_);
    to_hand_off_.push_back(std::move(connection.fd));
  }
  hand_off_wake_.notify_one();
}

void GrpcConnectionGate::DisplaceWaiting() {
  // A parked client may have spoken since it was accepted (while a burst of
  // accepts kept the gate from noticing): it is served, not displaced.
  while (!parked_.empty() && platform::ReadableBytes(parked_.begin()->second.fd.Get()).value_or(0) > 0) {
    Serve(parked_.begin()->first);
  }
  if (parked_.size() < options_.max_waiting_connections || parked_.empty()) return;
  parked_.erase(parked_.begin());
  CountDisplaced();
}

void GrpcConnectionGate::DisplaceServed() {
  if (served_.empty()) return;
  auto quietest = served_.begin();
  std::chrono::milliseconds longest{-1};
  std::size_t looked_at = 0;
  for (auto it = served_.begin(); it != served_.end() && looked_at < kDisplacementCandidates; ++it, ++looked_at) {
    const auto activity = platform::ReadTcpActivity(it->second.fd.Get());
    // A client that never sent anything counts as the quietest of all.
    const auto silence = !activity                       ? std::chrono::milliseconds::max()
                         : activity->bytes_received == 0 ? std::chrono::milliseconds::max()
                                                         : activity->since_receive;
    if (silence > longest) {
      longest = silence;
      quietest = it;
    }
  }
  platform::ShutdownSocket(quietest->second.fd.Get());
  poller_->Remove(quietest->second.fd.Get());
  served_.erase(quietest);
  CountDisplaced();
}

void GrpcConnectionGate::CountDisplaced() {
  displaced_.fetch_add(1);
  ++displaced_since_log_;
  const auto now = Clock::now();
  if (now - last_limit_log_ >= kLimitLogInterval) {
    VLOG_WARN(GRPC_SERVER,
              "[GrpcGate] Connection limit reached ({} served, {} waiting): closed {} of the quietest connections",
              options_.max_connections, options_.max_waiting_connections, displaced_since_log_);
    last_limit_log_ = now;
    displaced_since_log_ = 0;
  }
}

void GrpcConnectionGate::ExpireParked(Clock::time_point now) {
  while (!parked_.empty() && now - parked_.begin()->second.accepted_at >= options_.silent_limit) {
    parked_.erase(parked_.begin());
  }
}

void GrpcConnectionGate::ReturnMemoryAfterBurst(Clock::time_point now) {
  const std::size_t held = parked_.size() + served_.size();
  peak_since_trim_ = std::max(peak_since_trim_, held);
  if (!trim_at_ && peak_since_trim_ >= kTrimPeak && held <= peak_since_trim_ / 2) trim_at_ = now + kTrimDelay;
  if (trim_at_ && now >= *trim_at_) {
    platform::ReturnFreeMemoryToSystem();
    trim_at_.reset();
    peak_since_trim_ = held;
    // A burst's trim is followed by one more, for what is released later.
    settling_ = !settling_;
    if (settling_) trim_at_ = now + kSettleTrimDelay;
  }
}

void GrpcConnectionGate::UpdateCount() { connections_.store(parked_.size() + served_.size()); }

}  // namespace vantorix::service
