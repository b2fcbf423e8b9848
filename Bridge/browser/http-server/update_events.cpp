// The HTTP server's listener for the component updater's progress.

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/update_json.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/ui_folder.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

bool PlanHoldsUi(const Vantorix::UpdatePlan& plan) {
  return std::any_of(plan.components.begin(), plan.components.end(), [](const Vantorix::PlannedComponent& entry) {
    return entry.component.name() == vantorix::update::UI;
  });
}

// The installed interface sits beside bin/; the served copy is refreshed from
// it once an update has put the new files there. Links in the installed tree
// are never followed.
void RefreshServedUi() {
  const std::filesystem::path source = Vantorix::UpdateManager::GetInstance().InstallationDir() / "ui";
  std::error_code error;
  if (!std::filesystem::is_regular_file(source / "index.html", error)) return;
  const std::filesystem::path target = Vantorix::PreparedUiFolder();
  std::filesystem::create_directories(target, error);
  Vantorix::CopyUiTree(source, target);
}

}  // namespace

void HttpServer::OnUpdateEvent(const Vantorix::UpdateEvent& event) {
  // Runs on the publisher's thread, inside an update run: nothing of it may
  // break off the run that published.
  try {
    const std::string json = UpdateEventJson(event);
    {
      std::lock_guard lock(sse_mutex_);
      last_update_event_ = json;
      if (event.componentId.empty()) {
        last_global_update_event_ = json;
      } else {
        component_update_events_[event.componentId] = json;
      }
    }
    BroadcastEvent("update", json);
    if (event.stage != Vantorix::UpdateStage::completed) return;
    if (!PlanHoldsUi(Vantorix::UpdateManager::GetInstance().GetCurrentPlan())) return;
    const std::string reload = UiReloadJson(std::chrono::system_clock::now());
    BroadcastData(reload);
    BroadcastEvent("control", reload);
    RefreshServedUi();
  } catch (const std::exception& e) {
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Update event not handled: {}", e.what());
  } catch (...) {
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Update event not handled");
  }
}

std::vector<std::string> HttpServer::UpdateEventReplay() {
  std::vector<std::string> replay;
  std::lock_guard lock(sse_mutex_);
  if (!last_global_update_event_.empty()) replay.push_back(last_global_update_event_);
  for (const auto& [component, json] : component_update_events_) replay.push_back(json);
  if (!last_update_event_.empty()) replay.push_back(last_update_event_);
  return replay;
}

}  // namespace vantorix::service
