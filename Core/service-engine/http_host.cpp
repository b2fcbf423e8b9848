/*
 * Starts and stops the one HTTP server of the process. The start step builds the server locally,
 * chooses the interface folder, searches for a port, writes the port found to the configuration as
 * HTTP_PORT and wires the bridge. Only then does it place the server in a mutex-guarded slot, from
 * which the stop step takes it.
 */
#include "Core/service-engine/http_host.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/service-engine/http_bridge_wiring.h"
#include "Core/service-engine/http_port_search.h"
#include "Core/service-engine/service_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/ui_folder.h"
#include "Platform/paths.h"

namespace Vantorix {
namespace {

using vantorix::service::HttpServer;

// Guards the slot itself, not the server in it.
std::mutex& ServerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<HttpServer>& ServerSlot() {
  static auto* server = new std::unique_ptr<HttpServer>();  // outlives every static that a request may touch
  return *server;
}

// The development folders beside the executable are trusted only by a
// developer's build or machine: elsewhere they may lie outside the
// installation tree.
bool AllowDevelopmentUi() {
#ifndef NDEBUG
  return true;
#else
  return IsEngineeringMode(*ConfigManager::GetInstance().GetConfig());
#endif
}

UiFolderChoice ChooseFolder() {
  try {
    return ChooseUiFolder(vantorix::platform::ExecutablePath().parent_path(), AllowDevelopmentUi());
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[HTTP] UI folder choice failed: {}", e.what());
  }
  // Reached only after a failed choice. The folder counts as not accepted, so the server may start
  // but gets no bridge.
  return {PreparedUiFolder().string(), false};
}

}  // namespace

void StartHttpServerStep() {
  auto server = std::make_unique<HttpServer>();
  // The route that stops the service reaches the host only through this.
  server->SetServiceStopRequest([] { ServiceManager::RequestServiceStop(); });
  const UiFolderChoice choice = ChooseFolder();
  const std::optional<int> port =
      SearchHttpPort(GetHttpPort(), [&](int candidate) { return server->Start(candidate, choice.path); });
  if (port) {
    VLOG_INFO(SERVICE_MAIN, "HTTP server listening on port {}, UI path = {}", *port, choice.path);
    (void)ConfigManager::GetInstance().WriteCanonicalConfig({{"HTTP_PORT", std::to_string(*port)}});
    // The server is still local here: if wiring throws, it is destroyed and the slot stays
    // untouched.
    if (choice.accepted) WireHttpBridge(*server);
  } else {
    VLOG_ERROR(SERVICE_MAIN, "Failed to start HTTP server on any port in range {}-{}", kHttpPortRangeFirst,
               kHttpPortRangeLast);
  }
  // Locked only for the hand-over, not during the port search. A server that found no port is
  // stored too.
  std::lock_guard lock(ServerMutex());
  ServerSlot() = std::move(server);
}

void StopHttpServerStep() {
  std::unique_ptr<HttpServer> server;
  {
    std::lock_guard lock(ServerMutex());
    // Moving empties the slot, so a second call finds nothing and returns, and the lock is not
    // held while the server stops.
    server = std::move(ServerSlot());
  }
  if (!server) return;
  try {
    VLOG_INFO(SERVICE_MAIN, "Stopping HTTP server...");
    server->Stop();
    server.reset();
    VLOG_INFO(SERVICE_MAIN, "HTTP server stopped");
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Error stopping services: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Error stopping services: {}", "unknown exception");
  }
}

}  // namespace Vantorix
