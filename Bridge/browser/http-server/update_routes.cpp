// The update routes: the manual check, the manual start with its detached
// apply thread (one run at a time: a second start while one runs is refused
// with 409; a start whose thread cannot be made answers 500), the version
// overview and the update event stream.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Bridge/browser/http-server/file_version.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/sse_client.h"
#include "Bridge/browser/http-server/update_json.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;
using Vantorix::UpdateManager;
namespace update = vantorix::update;

// How often a waiting update check looks whether the server is stopping.
constexpr std::chrono::milliseconds kCheckStopPoll{100};

std::string DataFrames(const char* name, const std::string& json) {
  return std::string("event: ") + name + "\ndata: " + json + "\n\n" + "data: " + json + "\n\n";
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
  // The manifest download may take minutes on a slow feed. It runs on a
  // thread of its own that holds nothing of the server, and the request
  // waits for it only while the server runs: a stop is not held up by it.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<Vantorix::UpdatePlan> plan;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome] {
      platform::SetCurrentThreadName("vx-update-check");
      std::optional<Vantorix::UpdatePlan> plan;
      std::string error;
      try {
        plan = UpdateManager::GetInstance().RefreshPlan();
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "Update check failed";
      }
      std::lock_guard lock(outcome->mutex);
      outcome->plan = std::move(plan);
      outcome->error = std::move(error);
      outcome->done = true;
      outcome->done_cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  std::unique_lock lock(outcome->mutex);
  while (!outcome->done_cv.wait_for(lock, kCheckStopPoll, [&outcome] { return outcome->done; })) {
    if (!running_.load()) {
      lock.unlock();
      AnswerUnavailable(exchange);
      return;
    }
  }
  if (!outcome->error.empty()) {
    const std::string body = JsonErrorBody(outcome->error);
    lock.unlock();
    SendResponse(exchange, 500, "application/json", body);
    return;
  }
  const std::optional<Vantorix::UpdatePlan> plan = std::move(outcome->plan);
  lock.unlock();
  try {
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
        // Given back before the answer: a client that asks again once it has
        // the answer must not be told that an update is running.
        hold.reset();
        SendResponse(exchange, 400, "application/json", R"({"error":"No update plan available"})");
        return;
      }
      plan = std::move(*refreshed);
    }
    manager.RequestManualApply();
    // The apply thread holds nothing of the server: it may outlive it. The
    // run taken above is its own, given back when the run ends.
    if (!manager.StartManualApply(std::move(*hold))) {
      SendResponse(exchange, 500, "application/json", R"({"error":"Update could not be started"})");
      return;
    }
    // Straight to the event clients: neither kept nor replayed.
    BroadcastEvent("update", UpdateEventJson(Vantorix::MakeUpdateEvent(Vantorix::UpdateStage::checking,
                                                                       "Manual update requested")));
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
  // The slot is held from before the answer: a stream the server cannot keep
  // is refused, not opened and then dropped.
  std::optional<StreamSlot> slot = TryReserveStream(exchange);
  if (!slot) {
    SendResponse(exchange, 503, "application/json", R"({"error":"Too many streams"})");
    return;
  }
  const auto& connection = exchange.connection;
  PrepareStreamConnection(*connection);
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
  if (!AddEventClient(connection, std::move(*slot))) VLOG_WARN(HTTP_SERVER, "[HTTP] Update event stream not joined");
}

}  // namespace vantorix::service
