#include "Bridge/browser/grpc-server/telemetry_stream_hub.h"

#include <algorithm>
#include <vector>

#include <grpcpp/impl/codegen/proto_utils.h>

#include "Bridge/browser/grpc-server/call_connection.h"
#include "Bridge/browser/grpc-server/call_end.h"
#include "Bridge/browser/grpc-server/stream_displacement.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {
namespace {

using Clock = std::chrono::steady_clock;
using Vantorix::GRPC_SERVER;

// On Stop, or when its stream gives its place up, a write still under way
// gets this long to complete before its call is cancelled (or, for a stream
// giving its place up, ended with the displacement status).
constexpr auto kStopWriteGrace = std::chrono::milliseconds(250);
// Stop waits at most this long for the streams to be done.
constexpr auto kStopWait = std::chrono::milliseconds(1500);
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

grpc::Status DisplacementStatus() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "Telemetry stream ended to make room for another account's");
}

// A call answered at once, without a stream.
class FinishedStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  explicit FinishedStream(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }

 private:
  // Its one reaction is trivial: the library runs it where the call ends
  // instead of handing it to its executor, whose threads never go away.
  bool InternalInlineable() override { return true; }
};

}  // namespace

// One open stream. Its fields are guarded by the hub's mutex, except buffer_,
// which only the hub's thread touches and only while no write is under way.
// Every reaction only takes the hub's lock, flags and wakes the hub's thread
// (which logs the end and deletes the stream), so the library may run them
// inline: a burst of streams ending then costs no executor threads, which
// the library never gives back.
class HubStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  HubStream(TelemetryStreamHub* hub, grpc::CallbackServerContext* context, std::string peer, std::uint64_t account,
            std::uint32_t interval_ms)
      : hub_(hub),
        context_(context),
        peer_(std::move(peer)),
        account_(account),
        interval_(interval_ms),
        session_(interval_ms) {}

  void OnWriteDone(bool ok) override { hub_->OnWriteDone(this, ok); }
  void OnCancel() override { hub_->OnCancel(this); }
  void OnDone() override { hub_->OnDone(this); }

 private:
  friend class TelemetryStreamHub;
  bool InternalInlineable() override { return true; }

  TelemetryStreamHub* hub_;
  grpc::CallbackServerContext* context_;
  std::string peer_;
  std::uint64_t account_;  // the client's uid, or kUnknownStreamAccount
  std::chrono::milliseconds interval_;
  monitoring::StreamMonitor::StreamSession session_;

  grpc::ByteBuffer buffer_;
  bool in_flight_ = false;
  bool cancel_sent_ = false;
  bool ended_ = false;      // cancelled, or a write failed: finish at the next pass
  bool displaced_ = false;  // gives its place to another account's stream: finish at the next pass
  Clock::time_point displaced_at_{};
  Clock::time_point write_started_{};
  Clock::time_point next_due_{};
  std::uint64_t sequence_ = 0;  // the snapshot last written; 0 for none
};

TelemetryStreamHub::TelemetryStreamHub(Collect collect) : collect_(std::move(collect)) {}

TelemetryStreamHub::~TelemetryStreamHub() { Join(); }

void TelemetryStreamHub::Join() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    exiting_ = true;
    Changed();
  }
  if (thread_.joinable()) thread_.join();
}

void TelemetryStreamHub::Start(const Limits& limits) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  limits_ = limits;
  limits_.max_streams = std::max<std::uint32_t>(limits_.max_streams, 1);
  limits_.max_streams_per_connection = std::max<std::uint32_t>(limits_.max_streams_per_connection, 1);
  started_ = true;
  thread_ = std::thread(&TelemetryStreamHub::Run, this);
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* TelemetryStreamHub::Answer(grpc::Status status) {
  return new FinishedStream(std::move(status));
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* TelemetryStreamHub::Open(grpc::CallbackServerContext* context,
                                                                     std::uint32_t interval_ms) {
  std::string peer = context->peer();
  // Asked of the kernel before the lock: the hub's thread and the other
  // callers never wait on it.
  const std::optional<std::uint32_t> uid = CallerAccount(*context);
  const std::uint64_t account = uid ? *uid : kUnknownStreamAccount;
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_ || stopping_) return Answer(grpc::Status::OK);
  const auto on_connection = per_connection_.find(peer);
  if (on_connection != per_connection_.end() && on_connection->second >= limits_.max_streams_per_connection) {
    LogRefusal("the connection's stream limit is reached");
    return Answer(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many telemetry streams on this connection"));
  }
  if (open_ - displaced_ >= limits_.max_streams) {
    HubStream* displaced = ChooseDisplaced(account);
    if (displaced == nullptr) {
      LogRefusal("the service's stream limit is reached");
      return Answer(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many telemetry streams"));
    }
    displaced->displaced_ = true;
    displaced->displaced_at_ = Clock::now();
    ++displaced_;
    ++displaced_total_;
    LogDisplacement(displaced->account_, account);
  }
  ++per_connection_[peer];
  ++open_;
  auto* stream = new HubStream(this, context, std::move(peer), account, interval_ms);
  stream->session_.LogStart();
  stream->next_due_ = Clock::now();  // the first snapshot goes at once
  streams_.push_back(stream);
  Changed();
  return stream;
}

void TelemetryStreamHub::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!stopping_) {
    stopping_ = true;
    stop_requested_at_ = Clock::now();
    Changed();
  }
  if (!started_) return;
  streams_gone_.wait_for(lock, kStopWait, [this] { return open_ == 0; });
}

std::size_t TelemetryStreamHub::OpenStreams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

std::uint64_t TelemetryStreamHub::Collections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_sequence_;
}

std::uint64_t TelemetryStreamHub::Displaced() const {
  std::lock_guard<std::mutex> lock(mu_);
  return displaced_total_;
}

HubStream* TelemetryStreamHub::ChooseDisplaced(std::uint64_t account) {
  // The streams that hold a place, oldest first (the list keeps the order
  // they were opened in); one ending anyway holds none, and one whose call
  // is already being cancelled could no longer end with the displacement
  // status.
  std::vector<HubStream*> holding;
  std::vector<std::uint64_t> accounts;
  holding.reserve(streams_.size());
  accounts.reserve(streams_.size());
  for (HubStream* s : streams_) {
    if (s->displaced_ || s->ended_ || s->cancel_sent_) continue;
    holding.push_back(s);
    accounts.push_back(s->account_);
  }
  const std::optional<std::size_t> chosen = StreamToDisplace(accounts, account);
  return chosen ? holding[*chosen] : nullptr;
}

void TelemetryStreamHub::Changed() {
  changed_ = true;
  wake_.notify_one();
}

void TelemetryStreamHub::OnWriteDone(HubStream* stream, bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  stream->in_flight_ = false;
  if (!ok) stream->ended_ = true;  // the client has gone, or the call was cancelled
  // The next snapshot is due an interval after this one was handed over, but
  // never before the client has taken it.
  stream->next_due_ = std::max(stream->next_due_, Clock::now());
  Changed();
}

void TelemetryStreamHub::OnCancel(HubStream* stream) {
  std::lock_guard<std::mutex> lock(mu_);
  stream->ended_ = true;
  Changed();
}

void TelemetryStreamHub::OnDone(HubStream* stream) {
  std::lock_guard<std::mutex> lock(mu_);
  done_.push_back(stream);
  Changed();
}

void TelemetryStreamHub::ReleaseDone(std::unique_lock<std::mutex>& lock) {
  while (!done_.empty()) {
    std::vector<HubStream*> done;
    done.swap(done_);
    for (HubStream* stream : done) {
      auto it = per_connection_.find(stream->peer_);
      if (it != per_connection_.end() && --it->second == 0) per_connection_.erase(it);
      if (stream->displaced_) --displaced_;
    }
    lock.unlock();
    for (HubStream* stream : done) {
      stream->session_.LogEnd();
      delete stream;
    }
    lock.lock();
    open_ -= done.size();
    if (open_ == 0) streams_gone_.notify_all();
  }
}

void TelemetryStreamHub::LogRefusal(const char* why) {
  ++refusals_since_log_;
  const auto now = Clock::now();
  if (now - last_refusal_log_ < kRefusalLogInterval) return;
  VLOG_WARN(GRPC_SERVER, "[StreamTelemetry] Refused {} stream(s): {} ({} in total, {} per connection)",
            refusals_since_log_, why, limits_.max_streams, limits_.max_streams_per_connection);
  last_refusal_log_ = now;
  refusals_since_log_ = 0;
}

void TelemetryStreamHub::LogDisplacement(std::uint64_t displaced_account, std::uint64_t newcomer_account) {
  ++displacements_since_log_;
  const auto now = Clock::now();
  if (now - last_displacement_log_ < kRefusalLogInterval) return;
  auto name = [](std::uint64_t account) {
    return account == kUnknownStreamAccount ? std::string("unknown") : std::to_string(account);
  };
  VLOG_WARN(GRPC_SERVER,
            "[StreamTelemetry] Ended {} stream(s) to make room at the stream limit ({}); the last: uid {}'s oldest "
            "stream for a new one of uid {}",
            displacements_since_log_, limits_.max_streams, name(displaced_account), name(newcomer_account));
  last_displacement_log_ = now;
  displacements_since_log_ = 0;
}

void TelemetryStreamHub::Run() {
  platform::SetCurrentThreadName("vx-grpc-streams");
  std::unique_lock<std::mutex> lock(mu_);
  while (!exiting_) {
    changed_ = false;
    ReleaseDone(lock);
    const auto now = Clock::now();
    auto wake_at = now + std::chrono::hours(1);
    std::vector<HubStream*> to_write;
    std::vector<HubStream*> to_cancel;
    std::vector<HubStream*> to_end_displaced;
    std::vector<std::pair<HubStream*, grpc::Status>> to_finish;

    for (auto it = streams_.begin(); it != streams_.end();) {
      HubStream* s = *it;
      if (s->in_flight_) {
        auto cancel_at = s->write_started_ + limits_.write_timeout;
        if (stopping_)
          cancel_at = std::min(cancel_at, std::max(s->write_started_, stop_requested_at_) + kStopWriteGrace);
        if (s->displaced_)
          cancel_at = std::min(cancel_at, std::max(s->write_started_, s->displaced_at_) + kStopWriteGrace);
        if (!s->cancel_sent_ && now >= cancel_at) {
          s->cancel_sent_ = true;
          // A cancelled call ends CANCELLED, and a Finish would wait behind
          // the write the client does not take: the displaced one's status
          // goes out ahead of that write instead.
          (s->displaced_ ? to_end_displaced : to_cancel).push_back(s);
          if (!stopping_ && !s->displaced_) {
            VLOG_WARN(GRPC_SERVER,
                      "[StreamTelemetry] Stream #{}: the client took no snapshot for {}ms; ending the stream",
                      s->session_.StreamNumber(), limits_.write_timeout.count());
          }
        } else if (!s->cancel_sent_) {
          wake_at = std::min(wake_at, cancel_at);
        }
        ++it;
        continue;
      }
      // A stream that gave its place up keeps its status through a stop.
      if (s->displaced_) {
        to_finish.emplace_back(s, DisplacementStatus());
        it = streams_.erase(it);
        continue;
      }
      if (stopping_ || s->ended_) {
        to_finish.emplace_back(s, grpc::Status::OK);
        it = streams_.erase(it);
        continue;
      }
      if (now >= s->next_due_) {
        to_write.push_back(s);
      } else {
        wake_at = std::min(wake_at, s->next_due_);
      }
      ++it;
    }

    if (!to_write.empty()) {
      // One snapshot for every stream due: the last one when it is newer
      // than what each has and no older than each one's interval.
      bool collect = !latest_.has_value();
      for (const HubStream* s : to_write) {
        if (s->sequence_ >= latest_sequence_ || now - latest_at_ > s->interval_) collect = true;
      }
      bool failed = false;
      if (collect) {
        lock.unlock();
        grpc::ByteBuffer bytes;
        try {
          const TelemetrySnapshot snapshot = collect_();
          bool own = false;
          failed = !grpc::SerializationTraits<TelemetrySnapshot>::Serialize(snapshot, &bytes, &own).ok();
        } catch (const std::exception& e) {
          VLOG_ERROR(GRPC_SERVER, "[StreamTelemetry] Collection for {} stream(s) failed: {}", to_write.size(),
                     e.what());
          failed = true;
        } catch (...) {
          VLOG_ERROR(GRPC_SERVER, "[StreamTelemetry] Collection for {} stream(s) failed: unknown exception",
                     to_write.size());
          failed = true;
        }
        lock.lock();
        if (!failed) {
          latest_ = std::move(bytes);
          // Its age counts from when it was ready: dated from the start, a
          // collection slower than an interval would be stale at once, and
          // on a loaded machine every stream falling due would collect anew.
          latest_at_ = Clock::now();
          ++latest_sequence_;
        }
      }
      const auto handed_at = Clock::now();
      for (HubStream* s : to_write) {
        // While the lock was let go the stream may have been cancelled or
        // the hub stopped; the next pass finishes it then.
        if (s->ended_ || s->displaced_ || stopping_) continue;
        if (failed) {
          streams_.remove(s);
          to_finish.emplace_back(s, grpc::Status(grpc::StatusCode::INTERNAL, "Telemetry collection failed"));
          continue;
        }
        s->buffer_ = *latest_;
        s->sequence_ = latest_sequence_;
        s->in_flight_ = true;
        s->write_started_ = handed_at;
        s->next_due_ = handed_at + s->interval_;
        wake_at = std::min(wake_at, handed_at + limits_.write_timeout);
      }
      std::erase_if(to_write, [](const HubStream* s) { return !s->in_flight_; });
    }

    if (!to_write.empty() || !to_cancel.empty() || !to_end_displaced.empty() || !to_finish.empty()) {
      // gRPC calls go out without the lock: a reaction may run inline on
      // this thread and take it. A stream handed to Finish is not touched
      // again; one being written or cancelled stays alive until it is
      // finished here.
      lock.unlock();
      for (HubStream* s : to_write) s->StartWrite(&s->buffer_);
      for (HubStream* s : to_cancel) s->context_->TryCancel();
      for (HubStream* s : to_end_displaced) EndCallWithStatus(*s->context_, DisplacementStatus());
      for (auto& [s, status] : to_finish) s->Finish(std::move(status));
      lock.lock();
      continue;  // look again at once: streams may have changed meanwhile
    }
    wake_.wait_until(lock, wake_at, [this] { return changed_ || exiting_; });
  }
  ReleaseDone(lock);
}

}  // namespace vantorix::service
