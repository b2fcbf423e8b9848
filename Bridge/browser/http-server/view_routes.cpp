// The version, view, system-status and health routes.

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/product_names.h"
#include "Platform/registry.h"

#ifndef VANTORIX_VERSION
#define VANTORIX_VERSION "0.0.0.0"
#endif

namespace vantorix::service {
namespace {

using Vantorix::SERVICE_MAIN;

// A registry text value as the version route reads it; empty when missing,
// unreadable or 256 characters or more.
std::string ReadRegistryText(const char* key_path, const char* name) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(key_path, &key) != platform::kRegistrySuccess) return {};
  std::string text;
  if (key.GetString(name, &text) != platform::kRegistrySuccess) return {};
  // Keeps the text before an embedded NUL. Without one, find returns npos and substr keeps the
  // whole string. The length test below therefore counts only the kept text.
  text = text.substr(0, text.find('\0'));
  if (text.size() >= 256) return {};
  return text;
}

bool IsUnset(const std::string& version) { return version.empty() || version == "0.0.0.0"; }

}  // namespace

// Returns a copy made under the lock, so the caller's string stays valid while another request
// sets a new view.
std::string HttpServer::GetActiveView() const {
  std::lock_guard lock(view_mutex_);
  return active_view_;
}

void HttpServer::HandleApiAppVersion(HttpExchange& exchange) {
  std::string version = VANTORIX_VERSION;
  if (IsUnset(version)) {
    if (std::string ui = ReadRegistryText(Vantorix::kComponentsRegistryKey, "UI"); !ui.empty()) version = ui;
  }
  if (IsUnset(version)) {
    if (std::string stored = ReadRegistryText(Vantorix::kProductRegistryKey, "Version"); !stored.empty())
      version = stored;
  }
  const std::string updated_at = ReadRegistryText(Vantorix::kProductRegistryKey, "UpdatedAt");
  if (std::count(version.begin(), version.end(), '.') > 2) version.erase(version.rfind('.'));
  std::string body = "{\"version\":" + Vantorix::JsonString(version);
  if (!updated_at.empty()) body += ",\"updatedAt\":" + Vantorix::JsonString(updated_at);
  body += "}";
  SendResponse(exchange, 200, "application/json", body);
}

void HttpServer::HandleApiSetView(HttpExchange& exchange) {
  std::string view;
  try {
    view = ExtractJsonField(exchange.request.body, "view");
    if (view.empty()) {
      SendResponse(exchange, 400, "application/json", R"({"error":"Missing view"})");
      return;
    }
    VLOG_INFO(SERVICE_MAIN, "HTTP <- IN [Set View] - View: {}", LoggableText(view));
    {
      // The view is stored before the bridge is looked up, so GetActiveView reports it even while
      // no bridge is set. The lock ends with this block and is not held during the bridge call
      // below.
      std::lock_guard lock(view_mutex_);
      active_view_ = view;
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[HTTP] Exception in set-view handler: {}", e.what());
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  // Loaded once into a local, so the null test and the later call use the same pointer even if the
  // member changes in between.
  GrpcBridge* bridge = grpc_bridge_.load();
  if (bridge == nullptr) {
    // Applied by the service host once it wires the bridge.
    SendResponse(exchange, 200, "application/json", R"({"success":true,"queued":true})");
    return;
  }
  std::string answer;
  try {
    answer = bridge->SetActiveView(view);
    VLOG_INFO(SERVICE_MAIN, "HTTP -> OUT [Set View] - View: {}", LoggableText(view));
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[HTTP] Error setting active view: {}", e.what());
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", answer);
}

void HttpServer::HandleApiSystemStatus(HttpExchange& exchange) {
  GrpcBridge* bridge = grpc_bridge_.load();
  if (bridge == nullptr) {
    AnswerUnavailable(exchange);
    return;
  }
  std::string text;
  try {
    text = bridge->GetSystemStatusJson();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[HTTP] Exception in system status handler: {}", e.what());
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  // An empty text is no JSON document, so it is answered as a failure rather than sent with status
  // 200.
  if (text.empty()) {
    SendResponse(exchange, 500, "application/json", R"({"error":"Failed to get system status"})");
    return;
  }
  SendResponse(exchange, 200, "application/json", text);
}

void HttpServer::HandleHealth(HttpExchange& exchange) { SendResponse(exchange, 200, "text/plain", "ok"); }

}  // namespace vantorix::service
