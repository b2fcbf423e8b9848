// The HTTP server's listener for the component updater's progress.

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/ui_folder.h"

namespace vantorix::service {
namespace {

std::int64_t Ticks(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

std::string UpdateEventJson(const Vantorix::UpdateEvent& event) {
  std::string json = "{\"stage\":";
  Vantorix::AppendJsonString(json, Vantorix::UpdateStageName(event.stage));
  json += ",\"message\":";
  Vantorix::AppendJsonString(json, event.message);
  json += ",\"progress\":";
  // A NaN is no progress at all.
  const double progress = event.progress >= 0.0 ? std::min(event.progress, 1.0) : 0.0;
  json += Vantorix::JsonNumberG(progress, 6, "0");
  json += event.terminal ? ",\"terminal\":true" : ",\"terminal\":false";
  json += ",\"timestamp\":";
  Vantorix::AppendJsonString(json, FormatIso8601Utc(Ticks(event.timestamp)));
  if (!event.componentId.empty()) {
    json += ",\"componentId\":";
    Vantorix::AppendJsonString(json, event.componentId);
  }
  json += '}';
  return json;
}

bool PlanHoldsUi(const Vantorix::UpdatePlan& plan) {
  return std::any_of(plan.components.begin(), plan.components.end(), [](const Vantorix::PlannedComponent& entry) {
    return entry.component.name() == vantorix::update::UI;
  });
}

}  // namespace

void HttpServer::OnUpdateEvent(const Vantorix::UpdateEvent& event) {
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

  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string reload = fmt::format("{{\"type\":\"uiReload\",\"cacheBust\":\"{}\"}}", now_ms);
  BroadcastData(reload);
  BroadcastEvent("control", reload);

  // The installed interface sits beside bin/; the served copy is refreshed
  // from it once the update has put the new files there.
  const std::filesystem::path executable_dir = Vantorix::ExecutableDir();
  if (executable_dir.empty()) return;
  const std::filesystem::path source = executable_dir.parent_path() / "ui";
  std::error_code error;
  if (!std::filesystem::is_regular_file(source / "index.html", error)) return;
  const std::filesystem::path target = Vantorix::PreparedUiFolder();
  std::filesystem::create_directories(target, error);
  Vantorix::CopyUiTree(source, target);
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
