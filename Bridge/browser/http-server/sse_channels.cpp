// The two server-sent event channels: telemetry clients of /api/stream and
// the event clients of named events. Broadcasts queue each frame with every
// client's writer (sse_client.h) and never wait on a client; a client whose
// writer failed is dropped from its list by the next broadcast. Both
// channels share the stream slots (stream_slots.h), held by account.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/sse_client.h"
#include "Bridge/browser/http-server/stream_slots.h"
#include "Core/shared-utils/logger.h"
#include "Platform/socket_diag.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

constexpr std::string_view kRetry = "retry: 3000\n\n";
constexpr std::string_view kConnected = "data: {\"type\":\"connected\"}\n\n";

std::string DataText(const std::string& json) { return "data: " + json + "\n\n"; }
SseClient::Frame DataFrame(const std::string& json) { return std::make_shared<const std::string>(DataText(json)); }

// Drops the clients whose writer has ended; returns the live ones.
std::vector<std::shared_ptr<SseClient>> Prune(std::vector<std::shared_ptr<SseClient>>& clients) {
  std::erase_if(clients, [](const std::shared_ptr<SseClient>& client) { return client->IsClosed(); });
  return clients;
}

// The account the kernel names as the owner of the client's socket.
StreamSlots::Account AccountOf(const platform::TcpConnection& connection) {
  const std::optional<std::uint32_t> uid = platform::TcpPeerOwner(connection.Fd());
  return uid ? StreamSlots::Account{*uid} : StreamSlots::kUnknownAccount;
}

}  // namespace

HttpServer::StreamSlot::~StreamSlot() {
  if (slots_ != nullptr) slots_->Release(id_);
}

std::optional<HttpServer::StreamSlot> HttpServer::TryReserveStream(const HttpExchange& exchange) {
  if (!exchange.connection) return ReserveStreamFor(StreamSlots::kUnknownAccount);
  return ReserveStreamFor(AccountOf(*exchange.connection));
}

std::optional<HttpServer::StreamSlot> HttpServer::ReserveStreamFor(std::uint64_t account) {
  std::optional<StreamSlots::Grant> grant = stream_slots_->Reserve(account);
  if (!grant) return std::nullopt;
  if (grant->close_taken) {
    VLOG_DEBUG(HTTP_SERVER, "[HTTP] Every event stream is held: the oldest of the account holding the most gives way");
    grant->close_taken();
  }
  return StreamSlot(stream_slots_.get(), grant->id);
}

bool HttpServer::AttachStream(const std::shared_ptr<SseClient>& client, std::uint64_t slot_id) {
  const std::weak_ptr<SseClient> weak = client;
  if (stream_slots_->Attach(slot_id, [weak] {
        if (const std::shared_ptr<SseClient> holder = weak.lock()) holder->Close();
      })) {
    return true;
  }
  client->Close();
  return false;
}

SseClientOptions HttpServer::StreamOptions() const {
  SseClientOptions options;
  options.send_timeout = options_.stream_send_timeout;
  options.heartbeat = options_.heartbeat_interval;
  options.drain_limit = options_.stream_drain_limit;
  return options;
}

std::string HttpServer::StreamHead(const std::string& allowed_origin) {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n";
  if (!allowed_origin.empty()) head += "Access-Control-Allow-Origin: " + allowed_origin + "\r\nVary: Origin\r\n";
  head += "X-Accel-Buffering: no\r\n\r\n";
  return head;
}

void HttpServer::HandleSseStreamRequest(HttpExchange& exchange) {
  VLOG_INFO(HTTP_SERVER, "HTTP <- IN [SSE Stream] from {}", exchange.peer_address);
  std::optional<StreamSlot> slot = TryReserveStream(exchange);
  if (!slot) {
    SendResponse(exchange, 503, "application/json", R"({"error":"Too many streams"})");
    return;
  }
  const auto& connection = exchange.connection;
  PrepareStreamConnection(*connection);
  const std::uint64_t slot_id = slot->id_;
  auto client =
      std::make_shared<SseClient>(connection, StreamOptions(), std::make_shared<StreamSlot>(std::move(*slot)));
  if (!AttachStream(client, slot_id)) return;  // taken by another account meanwhile
  {
    // In the list before the opening goes out, so a client that has read the
    // connected message misses no broadcast; the last payload is queued first,
    // under the lock that orders it with the broadcasts. The writer starts
    // once the opening is sent, so nothing overtakes it.
    std::lock_guard lock(sse_mutex_);
    if (!running_.load()) return;  // Stop has closed the channels
    telemetry_clients_.push_back(client);
    if (!cached_telemetry_.empty()) client->Enqueue(DataFrame(cached_telemetry_));
  }
  exchange.response_started = true;
  std::string opening = StreamHead(exchange.allowed_origin);
  opening += kRetry;
  opening += kConnected;
  if (connection->SendAll(opening, std::chrono::steady_clock::now() + options_.stream_send_timeout) != 0) {
    client->Close();  // dropped from the list by the next broadcast
    return;
  }
  (void)client->Start();
}

bool HttpServer::AddEventClient(std::shared_ptr<platform::TcpConnection> connection) {
  if (!connection) return false;
  std::optional<StreamSlot> slot = ReserveStreamFor(AccountOf(*connection));
  if (!slot) return false;
  return AddEventClient(std::move(connection), std::move(*slot));
}

bool HttpServer::AddEventClient(std::shared_ptr<platform::TcpConnection> connection, StreamSlot slot) {
  if (!connection) return false;
  PrepareStreamConnection(*connection);
  const std::uint64_t slot_id = slot.id_;
  auto client = std::make_shared<SseClient>(std::move(connection), StreamOptions(),
                                            std::make_shared<StreamSlot>(std::move(slot)));
  // A slot taken by another account while the opening frames went out: the
  // stream ends here.
  if (!AttachStream(client, slot_id)) return false;
  if (!client->Start()) return false;
  std::lock_guard lock(sse_mutex_);
  if (!running_.load()) return false;
  event_clients_.push_back(std::move(client));
  return true;
}

void HttpServer::BroadcastTelemetry(const std::string& json) { SendTelemetryFrame(json, true); }

void HttpServer::BroadcastData(const std::string& json) { SendTelemetryFrame(json, false); }

void HttpServer::SendTelemetryFrame(const std::string& json, bool cache) {
  if (!running_.load()) return;
  const SseClient::Frame frame = DataFrame(json);
  std::vector<std::shared_ptr<SseClient>> clients;
  {
    std::lock_guard lock(sse_mutex_);
    if (cache) cached_telemetry_ = json;
    clients = Prune(telemetry_clients_);
  }
  for (const auto& client : clients) client->Enqueue(frame);
}

void HttpServer::BroadcastEvent(const std::string& name, const std::string& json) {
  if (!running_.load()) return;
  // The named frame and its plain twin travel as one unit: a browser's
  // listeners for the name and for unnamed messages both receive it.
  const auto frames =
      std::make_shared<const std::string>("event: " + name + "\ndata: " + json + "\n\n" + DataText(json));
  std::vector<std::shared_ptr<SseClient>> clients;
  {
    std::lock_guard lock(sse_mutex_);
    clients = Prune(event_clients_);
  }
  for (const auto& client : clients) client->Enqueue(frames);
}

std::size_t HttpServer::StreamClientCount() {
  std::lock_guard lock(sse_mutex_);
  return Prune(telemetry_clients_).size() + Prune(event_clients_).size();
}

void HttpServer::CloseStreams() {
  std::vector<std::shared_ptr<SseClient>> closing;
  {
    std::lock_guard lock(sse_mutex_);
    closing = std::move(telemetry_clients_);
    closing.insert(closing.end(), event_clients_.begin(), event_clients_.end());
    telemetry_clients_.clear();
    event_clients_.clear();
    cached_telemetry_.clear();
  }
  for (const auto& client : closing) client->Close();
  // Each writer has ended (or ends now) and its connection closes with the client.
  closing.clear();
}

}  // namespace vantorix::service
