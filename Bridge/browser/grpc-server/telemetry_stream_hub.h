#pragma once
// TelemetryStreamHub: serves every open StreamTelemetry call from one thread.
//
// A stream holds no thread of its own: it is a gRPC callback reactor that the
// hub's thread writes to when the stream is due. Streams that fall due while
// the last collected snapshot is younger than their interval (and newer than
// what they already have) share it: the snapshot is collected and serialised
// once and every such stream sends the same bytes, so the cost of N streams is
// one collection per shortest interval plus N writes.
//
// A client that does not read costs one pending write: a write that has not
// completed within the write time-out ends its stream (the call is cancelled).
// A stream beyond the cap for one connection (one peer) is refused at once
// with RESOURCE_EXHAUSTED. At the total cap a newcomer whose account (the
// owner of the client's socket, as the kernel tells it) holds fewer streams
// than the account holding the most takes the place of that account's oldest
// stream (stream_displacement.h), which ends with RESOURCE_EXHAUSTED, also
// when its client takes nothing: a write still under way gets a short grace,
// then the status goes out ahead of it (call_end.h). Any other newcomer is
// refused. A client that reads every message but never looks at them is
// served like any other, so only this share keeps one account from holding
// every place.
//
// Thread safety: every member may be called from any thread; the reactor
// callbacks arrive on the gRPC library's threads and only take the hub's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/messages_fwd.h"

namespace vantorix::service {

class HubStream;

class TelemetryStreamHub {
 public:
  struct Limits {
    std::uint32_t max_streams = 128;
    std::uint32_t max_streams_per_connection = 8;
    std::chrono::milliseconds write_timeout{10000};
  };
  // Builds one fresh snapshot; may throw (the streams due then end with
  // INTERNAL, as a failed collection always did).
  using Collect = std::function<TelemetrySnapshot()>;

  explicit TelemetryStreamHub(Collect collect);
  ~TelemetryStreamHub();
  TelemetryStreamHub(const TelemetryStreamHub&) = delete;
  TelemetryStreamHub& operator=(const TelemetryStreamHub&) = delete;

  // Starts the hub's thread. Streams opened before answer OK at once.
  void Start(const Limits& limits);

  // The reactor for one StreamTelemetry call at interval_ms (already
  // clamped): a live stream (at the total cap, in another's place), or one
  // that finishes at once when it is refused (RESOURCE_EXHAUSTED) or the hub
  // is not running (OK).
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Open(grpc::CallbackServerContext* context, std::uint32_t interval_ms);

  // A reactor that answers its call with status at once, without a stream.
  static grpc::ServerWriteReactor<grpc::ByteBuffer>* Answer(grpc::Status status);

  // Ends every stream with OK: idle ones at once, one whose write is under way
  // when that write completes (or is cancelled, if its client does not read
  // within a short grace). Waits until the streams are gone, at most about a
  // second; new streams are refused from then on. Safe to call more than once.
  void Stop();
  // Ends the hub's thread and waits for it. Called once the gRPC server has
  // shut down: a stream the thread was still finishing when Stop gave up
  // waiting is then done, and the thread must be out of the library's calls
  // before the server goes. Safe to call more than once; implies Stop.
  void Join();

  std::size_t OpenStreams() const;
  // Snapshots collected for the streams since Start.
  std::uint64_t Collections() const;
  // Streams ended since Start to make room for another account's.
  std::uint64_t Displaced() const;

 private:
  friend class HubStream;

  void Run();
  void Changed();  // with mu_ held: wake the thread
  void OnWriteDone(HubStream* stream, bool ok);
  void OnCancel(HubStream* stream);
  void OnDone(HubStream* stream);
  // Logs the end of every stream that is done, deletes it and gives its
  // place back; with lock held (let go meanwhile).
  void ReleaseDone(std::unique_lock<std::mutex>& lock);
  void LogRefusal(const char* why);
  // With mu_ held: the stream at the total cap for a newcomer of account, or
  // null when the newcomer is to be refused.
  HubStream* ChooseDisplaced(std::uint64_t account);
  void LogDisplacement(std::uint64_t displaced_account, std::uint64_t newcomer_account);

  Collect collect_;
  Limits limits_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable streams_gone_;
  bool started_ = false;
  bool stopping_ = false;
  bool exiting_ = false;
  bool changed_ = false;
  std::chrono::steady_clock::time_point stop_requested_at_{};
  // Streams the thread still writes to; a stream leaves the list when the
  // thread finishes it and is never touched by the hub after that.
  std::list<HubStream*> streams_;
  std::size_t open_ = 0;          // admitted and not yet released
  std::size_t displaced_ = 0;     // of them, those told to give their place up
  std::vector<HubStream*> done_;  // OnDone seen, to be released by the thread
  std::unordered_map<std::string, std::uint32_t> per_connection_;
  std::optional<grpc::ByteBuffer> latest_;
  std::chrono::steady_clock::time_point latest_at_{};
  std::uint64_t latest_sequence_ = 0;
  std::chrono::steady_clock::time_point last_refusal_log_{};
  std::uint64_t refusals_since_log_ = 0;
  std::chrono::steady_clock::time_point last_displacement_log_{};
  std::uint64_t displacements_since_log_ = 0;
  std::uint64_t displaced_total_ = 0;

  std::thread thread_;
};

}  // namespace vantorix::service
