// The update routes: the manual check, the manual start with its detached
// apply thread (one run at a time: a second start while one runs is refused
// with 409), the version overview and the update event stream.

#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <thread>

#include "Bridge/browser/http-server/file_version.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/update_json.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;
using Vantorix::UpdateManager;
namespace update = vantorix::update;

std::string DataFrames(const char* name, const std::string& json) {
  return std::string("event: ") + name + "\ndata: " + json + "\n\n" + "data: " + json + "\n\n";
}

// The apply thread holds nothing of the server: it may outlive it. The run
// the route took is its own, given back when the run ends.
void ApplyOnItsOwn(UpdateManager::RunHold hold) {
  try {
    UpdateManager& manager = UpdateManager::GetInstance();
    Vantorix::UpdatePlan plan = manager.GetCurrentPlan();
    if (!plan.HasComponents()) {
      if (std::optional<Vantorix::UpdatePlan> refreshed = manager.RefreshPlan()) plan = std::move(*refreshed);
    }
    if (plan.HasComponents()) (void)manager.ApplyUpdates(plan, Vantorix::UpdateTrigger::manual, std::move(hold));
  } catch (...) {
    // The run publishes its own failures; nothing may end the process here.
  }
}

struct VersionMember {
  const char* member;
  update::ComponentName name;
  const char* fallbacks[2];
};

constexpr VersionMember kVersionMembers[] = {
    {"desktop", update::DESKTOP, {"Vantorix.exe", nullptr}},
    {"service", update::SERVICE, {"VantorixService.exe", nullptr}},
    {"lhm", update::LHM, {"VantorixLHMService.exe", nullptr}},
    {"ui", update::UI, {nullptr, nullptr}},
    {"dlls", update::DLLS, {"jsoncpp.dll", "libprotobuf.dll"}},
    {"smartctl", update::SMARTCTL, {"smartctl64.exe", nullptr}},
    {"updater", update::UPDATER, {"VantorixUpdater.exe", nullptr}},
};

}  // namespace

void HttpServer::HandleApiUpdateCheck(HttpExchange& exchange) {
  try {
    const std::optional<Vantorix::UpdatePlan> plan = UpdateManager::GetInstance().RefreshPlan();
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string updates = plan ? BuildUpdatesJson(*plan) : EmptyUpdatesJson(now);
    SendResponse(exchange, 200, "application/json", "{\"updates\":" + updates + "}");
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
  }
}

void HttpServer::HandleApiUpdateApply(HttpExchange& exchange) {
  try {
    UpdateManager& manager = UpdateManager::GetInstance();
    // The run is taken before anything else, so a second apply changes nothing.
    std::optional<UpdateManager::RunHold> hold = manager.TryHoldUpdateRun();
    if (!hold) {
      SendResponse(exchange, 409, "application/json", R"({"error":"Update already running"})");
      return;
    }
    Vantorix::UpdatePlan plan = manager.GetCurrentPlan();
    if (!plan.HasComponents()) {
      std::optional<Vantorix::UpdatePlan> refreshed = manager.RefreshPlan();
      if (!refreshed || !refreshed->HasComponents()) {
        SendResponse(exchange, 400, "application/json", R"({"error":"No update plan available"})");
        return;
      }
      plan = std::move(*refreshed);
    }
    manager.RequestManualApply();
    try {
      std::thread(ApplyOnItsOwn, std::move(*hold)).detach();
    } catch (const std::exception& e) {
      VLOG_WARN(HTTP_SERVER, "[HTTP] Update apply thread not started: {}", e.what());
    }
    // Straight to the event clients: neither kept nor replayed.
    Vantorix::UpdateEvent requested;
    requested.stage = Vantorix::UpdateStage::checking;
    requested.message = "Manual update requested";
    requested.timestamp = std::chrono::system_clock::now();
    BroadcastEvent("update", UpdateEventJson(requested));
    SendResponse(exchange, 200, "application/json",
                 "{\"status\":\"started\",\"updates\":" + BuildUpdatesJson(plan) + "}");
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
  }
}

void HttpServer::HandleApiVersion(HttpExchange& exchange) {
  try {
    UpdateManager& manager = UpdateManager::GetInstance();
    std::set<update::ComponentName> planned;
    for (const Vantorix::PlannedComponent& entry : manager.GetCurrentPlan().components) {
      planned.insert(entry.component.name());
    }
    const Vantorix::InstalledVersions installed = manager.GetInstalledVersions();
    const std::filesystem::path install_dir = manager.InstallationDir();
    std::string body = "{";
    for (const VersionMember& member : kVersionMembers) {
      const auto it = installed.versions.find(member.name);
      std::string version = it == installed.versions.end() ? std::string() : StripBuildSuffix(it->second);
      for (const char* fallback : member.fallbacks) {
        if (!version.empty() || fallback == nullptr) break;
        version = GetFileVersionString(install_dir, fallback);
      }
      body += '"';
      body += member.member;
      body += "\":{\"installed\":";
      Vantorix::AppendJsonString(body, version);
      body += planned.count(member.name) == 0 ? ",\"isLatest\":true}," : ",\"isLatest\":false},";
    }
    body += "\"checkedAt\":";
    Vantorix::AppendJsonString(body, UpdateTimeText(std::chrono::system_clock::now()));
    body += '}';
    SendResponse(exchange, 200, "application/json", body);
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
  }
}

void HttpServer::HandleApiUpdateEvents(HttpExchange& exchange) {
  VLOG_INFO(HTTP_SERVER, "HTTP <- IN [Update Events] from {}", exchange.peer_address);
  if (!TryReserveStream()) {
    SendResponse(exchange, 503, "application/json", R"({"error":"Too many streams"})");
    return;
  }
  const auto& connection = exchange.connection;
  (void)connection->SetNoDelay(true);
  (void)connection->SetKeepAlive(std::chrono::seconds(30), std::chrono::seconds(10), 10);
  exchange.response_started = true;
  const auto deadline = [this] { return std::chrono::steady_clock::now() + options_.stream_send_timeout; };
  if (connection->SendAll(StreamHead(exchange.allowed_origin), deadline()) != 0) return;
  if (connection->SendAll("retry: 3000\n\n", deadline()) != 0) return;

  std::string snapshot;
  try {
    UpdateManager& manager = UpdateManager::GetInstance();
    snapshot = "{\"installed\":" + InstalledJson(manager.GetInstalledVersions(), std::chrono::system_clock::now()) +
               ",\"updates\":" + BuildUpdatesJson(manager.GetCurrentPlan()) + "}";
  } catch (const std::exception& e) {
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Update snapshot failed: {}", e.what());
    return;  // closed without joining the channel
  }
  // From here a failed send only ends that frame; the client still joins and
  // is dropped by the channel when its connection is gone.
  (void)connection->SendAll(DataFrames("snapshot", snapshot), deadline());
  try {
    for (const std::string& json : UpdateEventReplay())
      (void)connection->SendAll(DataFrames("update", json), deadline());
  } catch (const std::exception& e) {
    VLOG_WARN(HTTP_SERVER, "[HTTP] Update replay cut short: {}", e.what());
  }
  if (!AddEventClient(connection)) VLOG_WARN(HTTP_SERVER, "[HTTP] Update event stream not joined");
}

}  // namespace vantorix::service
