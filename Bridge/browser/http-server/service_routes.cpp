// The service-stop and process-verification routes.

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

// The answer leaves first; the stop follows on its own thread, so the
// service goes down through its normal sequence, this server included.
constexpr auto kStopDelay = std::chrono::milliseconds(100);

}  // namespace

void HttpServer::SetServiceStopRequest(std::function<void()> request) {
  std::lock_guard lock(stop_request_mutex_);
  stop_request_ = std::move(request);
}

void HttpServer::HandleApiServiceStop(HttpExchange& exchange) {
  if (exchange.request.method != "POST") {
    AnswerMethodNotAllowedText(exchange);
    return;
  }
  std::function<void()> request;
  {
    std::lock_guard lock(stop_request_mutex_);
    request = stop_request_;
  }
  if (!request) {
    AnswerUnavailable(exchange);
    return;
  }
  VLOG_INFO(HTTP_SERVER, "[HTTP] Service stop requested");
  SendResponse(exchange, 202, "application/json", R"({"ok":true})");
  try {
    // Detached: the thread holds only its copy of the request, never the server.
    std::thread([request] {
      platform::SetCurrentThreadName("vx-http-stop");
      std::this_thread::sleep_for(kStopDelay);
      try {
        request();
      } catch (...) {
        // The host's stop request reports its own failures; none may end the process.
      }
    }).detach();
  } catch (const std::exception& e) {
    VLOG_WARN(HTTP_SERVER, "[HTTP] Stop thread not started ({}): stopping now", e.what());
    request();
  }
}

void HttpServer::HandleApiVerifyProcess(HttpExchange& exchange) {
  const std::string& body = exchange.request.body;
  if (body.empty()) {
    SendResponse(exchange, 400, "application/json", R"({"error":"Invalid request body"})");
    return;
  }
  const std::string name = ExtractJsonField(body, "process_name");
  const std::string path = ExtractJsonField(body, "file_path");
  if (name.empty()) {
    SendResponse(exchange, 400, "application/json", R"({"error":"Missing process_name"})");
    return;
  }
  GrpcBridge* bridge = grpc_bridge_.load();
  if (bridge == nullptr) {
    AnswerUnavailable(exchange);
    return;
  }
  std::string answer;
  try {
    answer = bridge->VerifyProcess(name, path);
  } catch (const std::exception& e) {
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Exception in verify process handler: {}", e.what());
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", answer);
}

}  // namespace vantorix::service
