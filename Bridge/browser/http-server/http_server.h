#pragma once
// The service's local web server: HTTP/1.1 on 127.0.0.1 only, one request
// per connection (read whole, answered, closed). It serves the browser user
// interface's JSON routes, the first-run identity gate and the interface's
// static files.
//
// Threads: the accept thread; the request intake (request_intake.h), which
// holds each connection until its request is whole, head and body (408 when
// the head is not there within head_timeout or the body within
// receive_timeout; beyond max_waiting_requests, or max_buffered_bytes held,
// the longest waiting gives way); and a bounded pool of request workers,
// which take a connection only with its whole request (max_requests at once;
// a request beyond that is answered 503 at once).
// Stop waits up to stop_grace for requests in flight, then cuts their
// connections short and joins every worker, so no request outlives the
// server. Every answer goes out whole or not at all within send_timeout, and
// no exception of a request ever leaves its worker: a failure before anything
// was sent is answered 500.
//
// Every local account may read; a request that changes the service is served
// only to root or a member of the HTTP_ADMIN_GROUP group, as the kernel names
// the owner of the client's socket (change_access.cpp). The same account
// holds the event streams' slots: one account's streams never shut another
// account's out (stream_slots.h).
//
// Thread safety: Start and Stop are called by the owner, one at a time; the
// request handlers run on the workers and touch only what is guarded below.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Bridge/browser/grpc-server/http_push_target.h"
#include "Bridge/browser/http-server/http_request.h"
#include "Core/shared-utils/change_access.h"
#include "Platform/tcp_socket.h"

namespace Vantorix {
struct UpdateEvent;
}

namespace vantorix::service {

class ExplanationMemo;
class GrpcBridge;
class RequestIntake;
class RequestWorkers;
class SseClient;
struct SseClientOptions;
class StreamSlots;

struct HttpServerOptions {
  std::chrono::milliseconds receive_timeout{10000};  // for the whole request
  std::chrono::milliseconds send_timeout{10000};     // for the whole answer
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  std::size_t max_requests = 64;                 // requests served at once (each arrived whole)
  std::chrono::milliseconds head_timeout{2000};  // from the connection's start to its head's end
  std::size_t max_waiting_requests =
      4096;  // connections waiting for their request (a quarter of the descriptors at most)
  std::size_t max_buffered_bytes = 64u << 20;  // bytes of requests not yet whole, all connections together
  std::size_t max_streams = 16;                // event streams held at once
  std::chrono::milliseconds stop_grace{2000};  // Stop's wait for requests in flight
  std::chrono::milliseconds worker_idle_exit{30000};
  std::chrono::milliseconds linger{2000};               // read-and-drop after an early answer
  std::chrono::milliseconds stream_send_timeout{2000};  // one event frame to one client
  std::chrono::milliseconds heartbeat_interval{30000};  // between heartbeats of an event stream
  std::chrono::milliseconds stream_drain_limit{
      5000};  // a stream client that has not read all sent it this long is closed
};

// One request on its connection, as every route handler receives it.
struct HttpExchange {
  std::shared_ptr<platform::TcpConnection> connection;
  HttpRequest request;
  std::string peer_address;    // dotted IPv4
  std::string allowed_origin;  // the request's Origin when it is the server's own, else empty
  bool response_started = false;
};

class HttpServer : public HttpPushTarget {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port, see GetListeningPort) and
  // serves uiPath as the web root. False, with the reason logged, when the
  // port cannot be had; the caller may try another.
  bool Start(int port, const std::string& uiPath);
  // Safe to call more than once and on a server that never started.
  void Stop();
  bool IsRunning() const { return running_.load(); }
  // The bound port while running, else 0.
  int GetListeningPort() const { return listening_port_.load(); }

  // Writes one complete answer with the fixed header set; does not close.
  void SendResponse(HttpExchange& exchange, int code, const std::string& content_type, const std::string& body);
  // 503 {"error":"Service not available"}: what a route answers before the
  // service part it needs is there.
  void AnswerUnavailable(HttpExchange& exchange);

  // The telemetry service's retrievers, or null (the live-data routes then
  // answer 503). Not owned: the bridge must outlive the server. Stored once by
  // the service host, read by the request workers.
  void SetGrpcBridge(GrpcBridge* bridge) { grpc_bridge_.store(bridge); }
  GrpcBridge* GetGrpcBridge() const { return grpc_bridge_.load(); }
  // What the service-stop route calls, 100 ms after its answer, on a thread
  // of its own: the host's request to stop the whole service (the server
  // cannot reach the host, which owns it). Set once at wiring, before
  // requests arrive; without it the route answers 503.
  void SetServiceStopRequest(std::function<void()> request);
  // The view the set-view route last received; empty until then.
  std::string GetActiveView() const;

  // Server-sent events (sse_channels.cpp). A broadcast queues the frame with
  // every client's writer and returns: a client that stops reading delays
  // nobody, and one that has not read everything sent to it for
  // stream_drain_limit, however little it reads, is closed (sse_client.h).
  // Nothing is sent while the server is stopped.
  // The telemetry document of one cycle; kept and replayed to clients that join later.
  void BroadcastTelemetry(const std::string& json) override;
  // A plain data frame for the telemetry clients, not kept.
  void BroadcastData(const std::string& json);
  // A named event, then the same JSON as a plain data frame, for every event client.
  void BroadcastEvent(const std::string& name, const std::string& json) override;
  // Takes an open connection as an event client (its opening frames already
  // sent); false when no slot can be had for the account behind it
  // (TryReserveStream) or the server is stopped.
  bool AddEventClient(std::shared_ptr<platform::TcpConnection> connection);
  class StreamSlot;
  // The same with a slot the caller reserved before it answered.
  bool AddEventClient(std::shared_ptr<platform::TcpConnection> connection, StreamSlot slot);
  // Open streams of both channels (tests).
  std::size_t StreamClientCount();
  // Requests held by workers, and connections waiting for their request to
  // arrive whole (tests; while running).
  std::size_t InFlightRequests() const;
  std::size_t WaitingRequests() const;

  // The component updater's progress (update_events.cpp), registered by
  // Start and removed by Stop; runs on the publishing thread. Each record
  // becomes an "update" event for the event clients and is kept, the latest
  // per component and the latest of the whole run, for clients that join
  // later. After a completed update that held the interface, the browsers are
  // told to reload and the prepared interface copy is refreshed.
  void OnUpdateEvent(const Vantorix::UpdateEvent& event);
  // The kept update events in replay order: the latest without a component,
  // the latest of each component, then the latest of all once more (each
  // only when there is one).
  std::vector<std::string> UpdateEventReplay();

  // A place among the event streams held open (stream_slots.h); released
  // when destroyed.
  class StreamSlot {
   public:
    StreamSlot(StreamSlot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)), id_(other.id_) {}
    StreamSlot& operator=(StreamSlot&&) = delete;
    ~StreamSlot();

   private:
    friend class HttpServer;
    StreamSlot(StreamSlots* slots, std::uint64_t id) : slots_(slots), id_(id) {}
    StreamSlots* slots_;
    std::uint64_t id_;
  };
  // A place for the stream this request opens, taken from the account
  // holding the most when all are held and the request's account holds
  // fewer (that account's oldest stream is closed). Empty when the request's
  // account holds the most itself: the stream is then refused (503).
  std::optional<StreamSlot> TryReserveStream(const HttpExchange& exchange);
  // The same for a stream of an account that cannot be named.
  std::optional<StreamSlot> TryReserveStream();

 private:
  // The machine identity as the gate reads it, anew for every request.
  enum class IdentityStatus { kSet, kNotSet, kUnknown /* the read failed */ };
  using RouteHandler = void (HttpServer::*)(HttpExchange&);

  // Connection intake (http_server.cpp).
  void ServerLoop();
  void OnRequestReady(std::shared_ptr<platform::TcpConnection> connection, std::string data,
                      std::chrono::steady_clock::time_point start);
  void OnRequestLate(const std::shared_ptr<platform::TcpConnection>& connection);
  void HandleClient(const std::shared_ptr<platform::TcpConnection>& connection, std::string data,
                    std::chrono::steady_clock::time_point start);
  bool AdmitRequest(HttpExchange& exchange);
  void RefuseBusy(const std::shared_ptr<platform::TcpConnection>& connection);
  void SendPreflight(HttpExchange& exchange);
  void SendWithin(HttpExchange& exchange, int code, const std::string& content_type, const std::string& body,
                  std::chrono::milliseconds timeout);
  void CutInFlightShort();

  // Route table (route_table.cpp).
  void Route(HttpExchange& exchange);
  // For a route that changes the service: true when the client's account is
  // root or in the administrator group; otherwise answers 403 (change_access.cpp).
  bool AdmitChange(HttpExchange& exchange);
  void AnswerMethodNotAllowedJson(HttpExchange& exchange);
  void AnswerMethodNotAllowedText(HttpExchange& exchange);
  void RefuseSetViewMethod(HttpExchange& exchange);
  void HandleSseStreamRequest(HttpExchange& exchange);

  // Event channels (sse_channels.cpp).
  std::optional<StreamSlot> ReserveStreamFor(std::uint64_t account);
  // Makes the client the holder of the slot; false (client closed) when the
  // slot was taken by another account meanwhile.
  bool AttachStream(const std::shared_ptr<SseClient>& client, std::uint64_t slot_id);
  SseClientOptions StreamOptions() const;
  static std::string StreamHead(const std::string& allowed_origin);
  void SendTelemetryFrame(const std::string& json, bool cache);
  void CloseStreams();

  // Process, sensor and telemetry routes (live_data_routes.cpp).
  void HandleApiCpuProcesses(HttpExchange& exchange);
  void HandleApiMemoryProcesses(HttpExchange& exchange);
  void HandleApiGpuProcesses(HttpExchange& exchange);
  void HandleApiDiskProcesses(HttpExchange& exchange);
  void HandleApiNetworkProcesses(HttpExchange& exchange);
  void HandleApiProcesses(HttpExchange& exchange);
  void HandleApiSensors(HttpExchange& exchange);
  void HandleApiTelemetry(HttpExchange& exchange);

  // Network routes (network_routes.cpp).
  void HandleApiNetwork(HttpExchange& exchange);
  void HandleApiNetworkInventory(HttpExchange& exchange);
  void HandleApiNetworkStats(HttpExchange& exchange);

  // Version, view and system routes (view_routes.cpp).
  void HandleApiAppVersion(HttpExchange& exchange);
  void HandleApiSetView(HttpExchange& exchange);
  void HandleApiSystemStatus(HttpExchange& exchange);
  void HandleHealth(HttpExchange& exchange);

  // Update routes (update_routes.cpp).
  void HandleApiUpdateCheck(HttpExchange& exchange);
  void HandleApiUpdateApply(HttpExchange& exchange);
  void HandleApiUpdateEvents(HttpExchange& exchange);
  void HandleApiVersion(HttpExchange& exchange);

  // Decision record and engine status routes (decision_routes.cpp).
  void HandleApiDecisionRecords(HttpExchange& exchange);
  void HandleApiCheStatus(HttpExchange& exchange);

  // Settings routes (config_routes.cpp).
  void HandleApiConfigGet(HttpExchange& exchange);
  void HandleApiConfigPost(HttpExchange& exchange);

  // Service stop and process verification (service_routes.cpp).
  void HandleApiServiceStop(HttpExchange& exchange);
  void HandleApiVerifyProcess(HttpExchange& exchange);

  // Alert and anomaly routes (alert_routes.cpp).
  void HandleApiAlerts(HttpExchange& exchange);
  void HandleApiAlertAction(HttpExchange& exchange);
  void HandleApiCheAnomalyFeedback(HttpExchange& exchange);
  void HandleApiCheResolveAnomaly(HttpExchange& exchange);
  void HandleApiCheAnomalyHistory(HttpExchange& exchange);
  void HandleApiChePotentialAnomalies(HttpExchange& exchange);

  // Engine analysis routes (che_analysis_routes.cpp).
  void HandleApiCheSummary(HttpExchange& exchange);
  void HandleApiBottleneck(HttpExchange& exchange);
  void HandleApiDegradation(HttpExchange& exchange);
  void HandleApiRecommendations(HttpExchange& exchange);
  void HandleApiCheCloudStats(HttpExchange& exchange);
  void HandleApiCheStatistics(HttpExchange& exchange);
  void HandleApiCheLearningProgress(HttpExchange& exchange);
  void HandleApiCheV2Ensemble(HttpExchange& exchange);
  void HandleApiCheV2Pipeline(HttpExchange& exchange);
  void HandleApiCheV2Thresholds(HttpExchange& exchange);
  void HandleApiCheV2Feedback(HttpExchange& exchange);
  void HandleApiHealthPredictions(HttpExchange& exchange);
  void HandleApiInventory(HttpExchange& exchange);
  void HandleApiRefreshDisks(HttpExchange& exchange);
  void HandleApiAppConflicts(HttpExchange& exchange);

  // First-run gate (first_run.cpp).
  IdentityStatus ReadIdentity();
  void AnswerClosedGate(HttpExchange& exchange);
  void HandleFirstRunGet(HttpExchange& exchange);
  void ServeFirstRunPage(HttpExchange& exchange);
  void HandleFirstRunSubmit(HttpExchange& exchange);

  // Static files (static_files.cpp).
  void ServeStaticRequest(HttpExchange& exchange);
  void ServeStaticFile(HttpExchange& exchange, const std::string& path);
  void ServeFile(HttpExchange& exchange, const std::filesystem::path& file);
  void ServeVersionedAsset(HttpExchange& exchange, const std::string& path);

  const HttpServerOptions options_;
  std::atomic<bool> running_{false};
  std::atomic<int> listening_port_{0};
  std::thread server_thread_;
  platform::TcpListener server_socket_;  // used by the accept thread; opened and closed by Start/Stop
  int port_ = 0;                         // the port given to the last Start
  std::string ui_path_;                  // written by Start before the threads start, then read only
  std::uint64_t update_listener_id_ = 0;
  std::unique_ptr<RequestIntake> intake_;
  std::unique_ptr<RequestWorkers> workers_;
  std::unique_ptr<platform::LingeringCloser> closer_;
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;  // wakes the accept loop's pause after an accept error at Stop
  std::mutex in_flight_mutex_;
  std::set<std::shared_ptr<platform::TcpConnection>> in_flight_;  // guarded by in_flight_mutex_
  const std::unique_ptr<StreamSlots> stream_slots_;
  std::atomic<GrpcBridge*> grpc_bridge_{nullptr};
  std::unique_ptr<ExplanationMemo> explanations_;  // the decision-record texts built so far
  Vantorix::ChangeAccess change_access_;           // who may change the service, and when a refusal is logged
  mutable std::mutex stop_request_mutex_;
  std::function<void()> stop_request_;  // guarded by stop_request_mutex_
  mutable std::mutex view_mutex_;
  std::string active_view_;  // guarded by view_mutex_
  std::mutex sse_mutex_;
  std::vector<std::shared_ptr<SseClient>> telemetry_clients_;             // guarded by sse_mutex_
  std::vector<std::shared_ptr<SseClient>> event_clients_;                 // guarded by sse_mutex_
  std::string cached_telemetry_;                                          // guarded by sse_mutex_
  std::string last_update_event_;                                         // guarded by sse_mutex_
  std::string last_global_update_event_;                                  // guarded by sse_mutex_
  std::unordered_map<std::string, std::string> component_update_events_;  // guarded by sse_mutex_
};

}  // namespace vantorix::service
