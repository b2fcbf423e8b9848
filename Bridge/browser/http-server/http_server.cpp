/*
 * Runs the local HTTP server from accept to answer. ServerLoop accepts connections and leaves them
 * with the intake, which calls OnRequestReady or OnRequestLate; ready ones go to a worker, where
 * HandleClient reads the request, AdmitRequest checks Host and Origin, and Route or SendPreflight
 * answers. The intake's callback and the workers share in_flight_ under its mutex, so that Stop
 * can cut requests short. Start builds workers and closer before the intake, whose callbacks use
 * them, and Stop takes the parts down in the order accept thread, intake, workers, closer.
 */
#include "Bridge/browser/http-server/http_server.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "Bridge/browser/http-server/explanation_memo.h"
#include "Bridge/browser/http-server/http_status.h"
#include "Bridge/browser/http-server/origin_policy.h"
#include "Bridge/browser/http-server/request_intake.h"
#include "Bridge/browser/http-server/request_reader.h"
#include "Bridge/browser/http-server/request_workers.h"
#include "Bridge/browser/http-server/sse_client.h"
#include "Bridge/browser/http-server/stream_slots.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/current_process.h"
#include "Platform/thread_name.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

// Connections waiting for their peer to close after an early answer.
constexpr std::size_t kMaxLingering = 512;
// A refusal is sent from the intake's thread, which must not wait on one client.
constexpr std::chrono::milliseconds kRefusalSendTimeout{100};
// After an accept error the loop pauses, so a lack of descriptors does not
// turn into a busy loop.
constexpr std::chrono::milliseconds kAcceptErrorPause{50};

int StatusFor(ReadStatus status) {
  switch (status) {
    case ReadStatus::kTimedOut:
      return 408;
    case ReadStatus::kHeadTooLarge:
      return 431;
    case ReadStatus::kBodyTooLarge:
      return 413;
    case ReadStatus::kUnsupportedCoding:
    case ReadStatus::kUnknownMethod:
      return 501;
    case ReadStatus::kUnsupportedVersion:
      return 505;
    case ReadStatus::kMalformed:
      return 400;
    case ReadStatus::kComplete:
    case ReadStatus::kClosed:
      break;
  }
  return 400;
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options)
    : options_(options),
      stream_slots_(std::make_unique<StreamSlots>(options.max_streams)),
      explanations_(std::make_unique<ExplanationMemo>()) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(int port, const std::string& uiPath) {
  if (running_.load()) {
    VLOG_WARN(HTTP_SERVER, "[HTTP] Start refused: the server is already running on port {}", listening_port_.load());
    return false;
  }
  ui_path_ = uiPath;
  port_ = port;
  // Checked before the cast to 16 bits, where 65536 would turn into 0. Port 0 itself is let
  // through and asks the system for a free port.
  if (port < 0 || port > 65535) {
    VLOG_ERROR(HTTP_SERVER, "Failed to bind socket to port {}", port);
    return false;
  }
  platform::ListenStage stage = platform::ListenStage::kNone;
  int error = 0;
  platform::TcpListener listener = platform::TcpListener::Listen(static_cast<std::uint16_t>(port), &stage, &error);
  if (!listener.IsOpen()) {
    switch (stage) {
      case platform::ListenStage::kOptions:
        VLOG_ERROR(HTTP_SERVER, "Failed to set socket options");
        break;
      case platform::ListenStage::kNonBlocking:
        VLOG_ERROR(HTTP_SERVER, "Failed to set non-blocking mode");
        break;
      case platform::ListenStage::kBind:
        VLOG_ERROR(HTTP_SERVER, "Failed to bind socket to port {}", port);
        break;
      case platform::ListenStage::kListen:
        VLOG_ERROR(HTTP_SERVER, "Failed to listen on socket");
        break;
      case platform::ListenStage::kCreate:
      case platform::ListenStage::kNone:
        VLOG_ERROR(HTTP_SERVER, "Failed to create socket");
        break;
    }
    return false;
  }
  try {
    workers_ = std::make_unique<RequestWorkers>(options_.max_requests, options_.worker_idle_exit, "vx-http-worker");
    closer_ = std::make_unique<platform::LingeringCloser>(kMaxLingering, options_.linger);
    RequestIntakeOptions intake;
    intake.head_timeout = options_.head_timeout;
    intake.request_timeout = options_.receive_timeout;
    intake.max_head_bytes = options_.max_head_bytes;
    intake.max_body_bytes = options_.max_body_bytes;
    intake.max_waiting = options_.max_waiting_requests;
    intake.max_buffered_bytes = options_.max_buffered_bytes;
    // Waiting connections must leave descriptors for everything else.
    if (const auto limit = platform::GetDescriptorLimit()) {
      // A quarter of the soft limit, but at least 16: a limit of 1024 allows 256 waiting
      // connections, one of 40 gives 16. The configured max_waiting_requests still holds when it
      // is lower.
      const std::uint64_t quarter = std::max<std::uint64_t>(limit->soft / 4, 16);
      intake.max_waiting = static_cast<std::size_t>(std::min<std::uint64_t>(intake.max_waiting, quarter));
    }
    intake_ = std::make_unique<RequestIntake>(
        intake,
        [this](std::shared_ptr<platform::TcpConnection> connection, std::string data,
               std::chrono::steady_clock::time_point start) {
          OnRequestReady(std::move(connection), std::move(data), start);
        },
        [this](std::shared_ptr<platform::TcpConnection> connection) { OnRequestLate(connection); });
    if (!intake_->Start()) throw std::runtime_error("the request intake could not start");
    server_socket_ = std::move(listener);
    // Read back from the socket, since port 0 leaves the choice to the system; AdmitRequest
    // compares origins with this number.
    listening_port_ = server_socket_.Port();
    // Must be true before the thread starts, or ServerLoop could leave at its first test.
    running_ = true;
    server_thread_ = std::thread([this] { ServerLoop(); });
  } catch (const std::exception& e) {
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Failed to start the accept thread: {}", e.what());
    // Undoes whatever part was built, so a later Start can try again. The intake goes before
    // workers_ and closer_, which its callbacks use.
    running_ = false;
    listening_port_ = 0;
    server_socket_.Close();
    intake_.reset();
    workers_.reset();
    closer_.reset();
    return false;
  }

  try {
    update_listener_id_ = Vantorix::UpdateManager::GetInstance().AddProgressListener(
        [this](const Vantorix::UpdateEvent& event) { OnUpdateEvent(event); });
  } catch (const std::exception& e) {
    // Zero marks that nothing is registered, so Stop skips the removal. The server runs on without
    // update events.
    update_listener_id_ = 0;
    VLOG_WARN(HTTP_SERVER, "[HTTP] Update progress listener not registered: {}", e.what());
  }
  return true;
}

void HttpServer::Stop() {
  running_ = false;
  if (update_listener_id_ != 0) {
    // Returns once no call of the listener is running, so none outlives the server.
    Vantorix::UpdateManager::GetInstance().RemoveProgressListener(update_listener_id_);
    update_listener_id_ = 0;
  }
  {
    std::lock_guard lock(sse_mutex_);
    last_update_event_.clear();
  }
  CloseStreams();
  { std::lock_guard lock(pause_mutex_); }
  // Taking the mutex above, if only for a moment, means ServerLoop is either not yet testing
  // running_ or already waiting, so this notice cannot fall between its test and its wait.
  pause_cv_.notify_all();
  server_socket_.Wake();
  if (server_thread_.joinable()) server_thread_.join();
  server_socket_.Close();
  listening_port_ = 0;
  if (intake_) {
    // With the accept thread joined nothing adds connections, and with the intake stopped nothing
    // submits new work; only then may the workers go, as OnRequestReady uses workers_ without
    // testing it.
    intake_->Stop();
    intake_.reset();
  }
  if (workers_) {
    workers_->Shutdown(options_.stop_grace, [this] { CutInFlightShort(); });
    workers_.reset();
  }
  // Last, because the intake's refusals and HandleClient both hand connections to it.
  closer_.reset();
}

void HttpServer::ServerLoop() {
  platform::SetCurrentThreadName("vx-http-accept");
  while (running_.load()) {
    int error = 0;
    platform::TcpConnection accepted = server_socket_.Accept(std::chrono::milliseconds(-1), &error);
    if (!accepted.IsOpen()) {
      // No error code means that the wait ended without a connection, so the loop goes straight
      // back to its test of running_.
      if (!running_.load() || error == 0) continue;
      VLOG_ERROR(HTTP_SERVER, "Failed to accept client connection: {}", error);
      std::unique_lock lock(pause_mutex_);
      pause_cv_.wait_for(lock, kAcceptErrorPause, [this] { return !running_.load(); });
      continue;
    }
    (void)accepted.SetNoDelay(true);
    // Waits with the intake until its request is whole; dropped when the
    // server is stopping.
    (void)intake_->Add(std::make_shared<platform::TcpConnection>(std::move(accepted)));
  }
}

void HttpServer::OnRequestReady(std::shared_ptr<platform::TcpConnection> connection, std::string data,
                                std::chrono::steady_clock::time_point start) {
  {
    std::lock_guard lock(in_flight_mutex_);
    // Entered before the submit: the worker may finish at once, and its erase has to find the
    // entry. Otherwise a finished connection would stay in the set.
    in_flight_.insert(connection);
  }
  // Held by shared pointer, because captures of a lambda that is not mutable are const: moving
  // from a captured string would silently copy it.
  auto received = std::make_shared<std::string>(std::move(data));
  const bool taken = workers_->TrySubmit([this, connection, received, start] {
    HandleClient(connection, std::move(*received), start);
    std::lock_guard lock(in_flight_mutex_);
    in_flight_.erase(connection);
  });
  if (!taken) {
    {
      std::lock_guard lock(in_flight_mutex_);
      in_flight_.erase(connection);
    }
    RefuseBusy(connection);
  }
}

void HttpServer::OnRequestLate(const std::shared_ptr<platform::TcpConnection>& connection) {
  HttpExchange exchange;
  exchange.connection = connection;
  // The request was not parsed, so the exchange has an empty method and no allowed origin: a full
  // answer without CORS headers goes out, even to a HEAD.
  SendWithin(exchange, 408, "text/plain", std::string(ReasonPhrase(408)), kRefusalSendTimeout);
  closer_->Close(connection);
}

std::size_t HttpServer::InFlightRequests() const { return workers_ ? workers_->InFlight() : 0; }

std::size_t HttpServer::WaitingRequests() const { return intake_ ? intake_->Waiting() : 0; }

void HttpServer::CutInFlightShort() {
  std::lock_guard lock(in_flight_mutex_);
  // Shut down and not closed: a worker may still be using the connection, and its shared pointer
  // keeps the object alive while the pending read or send ends.
  for (const auto& connection : in_flight_) connection->Shutdown();
}

void HttpServer::RefuseBusy(const std::shared_ptr<platform::TcpConnection>& connection) {
  HttpExchange exchange;
  exchange.connection = connection;
  SendWithin(exchange, 503, "application/json", "{\"error\":\"Server busy\"}", kRefusalSendTimeout);
  // The request was never read: linger, so the client reads the answer
  // instead of a reset.
  closer_->Close(connection);
}

void HttpServer::HandleClient(const std::shared_ptr<platform::TcpConnection>& connection, std::string data,
                              std::chrono::steady_clock::time_point start) {
  HttpExchange exchange;
  exchange.connection = connection;
  try {
    exchange.peer_address = connection->PeerAddress();
    RequestLimits limits;
    limits.max_head_bytes = options_.max_head_bytes;
    limits.max_body_bytes = options_.max_body_bytes;
    limits.receive_timeout = options_.receive_timeout;
    limits.send_timeout = options_.send_timeout;
    const ReadStatus status = ReadRequest(*connection, limits, exchange.request, std::move(data), start);
    if (status == ReadStatus::kClosed) return;
    if (status != ReadStatus::kComplete) {
      const int code = StatusFor(status);
      VLOG_DEBUG(HTTP_SERVER, "[HTTP] Request from {} refused with {}", exchange.peer_address, code);
      SendResponse(exchange, code, "text/plain", std::string(ReasonPhrase(code)));
      // Part of the request may still be unread, and closing at once could reset the connection
      // before the client has read the answer.
      closer_->Close(connection);
      return;
    }
    // A refused request has already been answered by AdmitRequest, which also fills in
    // allowed_origin for the answers below.
    if (!AdmitRequest(exchange)) return;
    // CORS preflight, before the route table and the first-run gate.
    if (exchange.request.method == "OPTIONS") {
      SendPreflight(exchange);
      return;
    }
    Route(exchange);
  } catch (const std::exception& e) {
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Request failed: {}", e.what());
    // Once an answer has begun, a second status line would land inside it, so the client then gets
    // only the cut-off answer.
    if (!exchange.response_started) {
      try {
        SendResponse(exchange, 500, "application/json", "{\"error\":\"Internal server error\"}");
      } catch (...) {
      }
    }
  } catch (...) {
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Request failed with an unknown exception");
    if (!exchange.response_started) {
      // A failure while sending the 500 is swallowed too: an exception leaving this method would
      // skip the erase from in_flight_ in OnRequestReady's job.
      try {
        SendResponse(exchange, 500, "application/json", "{\"error\":\"Internal server error\"}");
      } catch (...) {
      }
    }
  }
}

bool HttpServer::AdmitRequest(HttpExchange& exchange) {
  const HttpRequest& request = exchange.request;
  const std::size_t hosts = request.HeaderCount("Host");
  // HTTP/1.1 requires exactly one Host; an HTTP/1.0 client may leave it out.
  if (hosts > 1 || (hosts == 0 && request.version != "HTTP/1.0")) {
    SendResponse(exchange, 400, "text/plain", "Bad Request");
    return false;
  }
  // A page served under another name that resolves to this machine still sends its own name as
  // Host, so it is turned away here.
  if (hosts == 1 && !IsLoopbackHost(request.Header("Host"))) {
    SendResponse(exchange, 403, "application/json", "{\"error\":\"Forbidden\"}");
    return false;
  }
  // A request without Origin, as from a program that is not a browser, passes with allowed_origin
  // empty, and its answer carries no CORS headers.
  if (request.HasHeader("Origin")) {
    const std::string_view origin = request.Header("Origin");
    if (!IsOwnOrigin(origin, listening_port_.load())) {
      SendResponse(exchange, 403, "application/json", "{\"error\":\"Forbidden\"}");
      return false;
    }
    // Echoed by the senders as the one permitted origin; a foreign origin does not get this far,
    // so its 403 has no such header.
    exchange.allowed_origin = std::string(origin);
  }
  return true;
}

void HttpServer::SendPreflight(HttpExchange& exchange) {
  std::string answer = "HTTP/1.1 204 No Content\r\n";
  if (!exchange.allowed_origin.empty()) {
    answer += "Access-Control-Allow-Origin: " + exchange.allowed_origin + "\r\nVary: Origin\r\n";
  }
  answer +=
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n"
      "Access-Control-Max-Age: 86400\r\n"
      "Content-Length: 0\r\n"
      "Connection: close\r\n"
      "\r\n";
  // Set before the send, which may fail halfway; from then on HandleClient must not start a 500.
  exchange.response_started = true;
  (void)exchange.connection->SendAll(answer, std::chrono::steady_clock::now() + options_.send_timeout);
}

void HttpServer::SendResponse(HttpExchange& exchange, int code, const std::string& content_type,
                              const std::string& body) {
  SendWithin(exchange, code, content_type, body, options_.send_timeout);
}

void HttpServer::SendWithin(HttpExchange& exchange, int code, const std::string& content_type, const std::string& body,
                            std::chrono::milliseconds timeout) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", code,
                                 ReasonPhrase(code), content_type, body.size());
  if (!exchange.allowed_origin.empty()) {
    head += "Access-Control-Allow-Origin: " + exchange.allowed_origin + "\r\nVary: Origin\r\n";
  }
  head +=
      "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
      "Pragma: no-cache\r\n"
      "Expires: 0\r\n"
      "Connection: close\r\n"
      "\r\n";
  exchange.response_started = true;
  // One deadline for head and body together, not a fresh one for each send.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Small answers go out as one segment; a large body is not copied.
  constexpr std::size_t kJoinBelow = 64 * 1024;
  int error = 0;
  if (exchange.request.method == "HEAD") {
    // The head of the same answer, its Content-Length included, and no body.
    error = exchange.connection->SendAll(head, deadline);
  } else if (body.size() < kJoinBelow) {
    // With a body of 65535 bytes head and body go out in one call; from 65536 on they take two,
    // and the body is skipped when the head failed.
    head += body;
    error = exchange.connection->SendAll(head, deadline);
  } else {
    error = exchange.connection->SendAll(head, deadline);
    if (error == 0) error = exchange.connection->SendAll(body, deadline);
  }
  if (error != 0 && !platform::IsPeerGone(error)) {
    VLOG_DEBUG(HTTP_SERVER, "[HTTP] Answer {} to {} not sent whole: {}", code, exchange.peer_address, error);
  }
}

// Takes the same path as ReserveStreamFor for a caller that has no account to name; the caller has
// to test the optional before using a slot.
std::optional<HttpServer::StreamSlot> HttpServer::TryReserveStream() {
  return ReserveStreamFor(StreamSlots::kUnknownAccount);
}

}  // namespace vantorix::service
