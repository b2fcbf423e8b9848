// The network routes: each switches the collector to the network view and
// answers the network telemetry; they differ only in their failure texts.

#include <exception>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

using Vantorix::SERVICE_MAIN;

void ServeNetwork(HttpServer& server, HttpExchange& exchange, GrpcBridge* bridge, const char* empty_answer,
                  const char* log_prefix) {
  if (bridge == nullptr) {
    server.AnswerUnavailable(exchange);
    return;
  }
  try {
    (void)bridge->SetActiveView("network");
  } catch (...) {
    // The view switch is a side effect only: the telemetry is answered anyway.
  }
  std::string text;
  try {
    text = bridge->GetNetworkTelemetryJson();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "{}{}", log_prefix, e.what());
    server.SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  if (text.empty()) {
    server.SendResponse(exchange, 500, "application/json", empty_answer);
    return;
  }
  server.SendResponse(exchange, 200, "application/json", text);
}

}  // namespace

void HttpServer::HandleApiNetwork(HttpExchange& exchange) {
  ServeNetwork(*this, exchange, grpc_bridge_.load(), R"({"error":"Failed to get network telemetry"})",
               "[HTTP] Exception in network handler: ");
}

void HttpServer::HandleApiNetworkInventory(HttpExchange& exchange) {
  ServeNetwork(*this, exchange, grpc_bridge_.load(), R"({"error":"Failed to get network inventory"})",
               "[HTTP] Exception in network inventory handler: ");
}

void HttpServer::HandleApiNetworkStats(HttpExchange& exchange) {
  ServeNetwork(*this, exchange, grpc_bridge_.load(), R"({"error":"Failed to get network stats"})",
               "[HTTP] Exception in network stats handler: ");
}

}  // namespace vantorix::service
