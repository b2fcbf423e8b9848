/*
 * Builds the update JSON by appending to strings: progress events, the planned components, the
 * installed versions and the reload message. Variable text goes through AppendJsonString, which
 * also supplies the quotes, while fixed keys and integers are appended directly. The functions
 * keep no state, and the ones that need the current time take it from the caller.
 */
#include "Bridge/browser/http-server/update_json.h"

#include <algorithm>

#include <fmt/format.h>

#include "Bridge/browser/http-server/http_text.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/json_writer.h"

namespace vantorix::service {
namespace {

using Vantorix::AppendJsonString;

// A component with no entry gives an empty string, so its member still appears in the JSON.
std::string InstalledOf(const Vantorix::InstalledVersions& installed, vantorix::update::ComponentName name) {
  const auto it = installed.versions.find(name);
  return it == installed.versions.end() ? std::string() : StripBuildSuffix(it->second);
}

}  // namespace

// The formatter gets whole 100-nanosecond units since the clock's epoch, so one second is passed
// as 10000000.
std::string UpdateTimeText(std::chrono::system_clock::time_point time) {
  return FormatIso8601Utc(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100);
}

// Without a '+', find returns npos and substr keeps the whole text: "1.4.2+7" gives "1.4.2", and
// "1.4.2" stays as it is.
std::string StripBuildSuffix(std::string_view version) { return std::string(version.substr(0, version.find('+'))); }

std::string UpdateEventJson(const Vantorix::UpdateEvent& event) {
  std::string json = "{\"stage\":";
  AppendJsonString(json, Vantorix::UpdateStageName(event.stage));
  json += ",\"message\":";
  AppendJsonString(json, event.message);
  json += ",\"progress\":";
  // A NaN is no progress at all.
  const double progress = event.progress >= 0.0 ? std::min(event.progress, 1.0) : 0.0;
  // The value is within 0 to 1 here: 1.7 has become 1 and -0.2 has become 0.
  json += Vantorix::JsonNumberG(progress, 6, "0");
  json += event.terminal ? ",\"terminal\":true" : ",\"terminal\":false";
  json += ",\"timestamp\":";
  AppendJsonString(json, UpdateTimeText(event.timestamp));
  // Left out for a global event, not sent empty; OnUpdateEvent uses the same test to choose where
  // it stores the event for replay.
  if (!event.componentId.empty()) {
    json += ",\"componentId\":";
    AppendJsonString(json, event.componentId);
  }
  json += '}';
  return json;
}

std::string BuildUpdatesJson(const Vantorix::UpdatePlan& plan) {
  std::string json = "{\"channel\":";
  AppendJsonString(json, plan.manifest.channel());
  json += ",\"timestampUnix\":" + std::to_string(plan.manifest.timestamp_unix()) + ",\"components\":[";
  bool first = true;
  for (const Vantorix::PlannedComponent& planned : plan.components) {
    const vantorix::update::Component& component = planned.component;
    // The comma goes before every entry but the first, so an empty plan gives a valid empty array.
    if (!first) json += ',';
    first = false;
    json += "{\"name\":";
    AppendJsonString(json, Vantorix::ComponentNameText(component.name()));
    json += ",\"installedVersion\":";
    AppendJsonString(json, StripBuildSuffix(planned.installed_version));
    json += ",\"availableVersion\":";
    AppendJsonString(json, StripBuildSuffix(component.version()));
    json += ",\"packageUrl\":";
    AppendJsonString(json, component.package_url());
    json += ",\"installType\":";
    AppendJsonString(json, component.has_install() ? component.install().type() : std::string());
    // The closing brace of the component object is part of both literals. Without install data the
    // type is empty and reloadUi is false.
    json += component.has_install() && component.install().reload_ui() ? ",\"reloadUi\":true}" : ",\"reloadUi\":false}";
  }
  json += "]}";
  return json;
}

// Has the same members as BuildUpdatesJson, so a reader can parse both alike.
std::string EmptyUpdatesJson(std::int64_t unix_seconds) {
  return "{\"channel\":\"stable\",\"timestampUnix\":" + std::to_string(unix_seconds) + ",\"components\":[]}";
}

std::string InstalledJson(const Vantorix::InstalledVersions& installed, std::chrono::system_clock::time_point now) {
  namespace update = vantorix::update;
  std::string json = "{";
  const std::pair<const char*, update::ComponentName> members[] = {
      {"Desktop", update::DESKTOP}, {"Service", update::SERVICE}, {"LHM", update::LHM},
      {"UI", update::UI},           {"Updater", update::UPDATER},
  };
  for (const auto& [member, name] : members) {
    json += '"';
    json += member;
    json += "\":";
    AppendJsonString(json, InstalledOf(installed, name));
    // A trailing comma is right even after the last entry, because updatedAt always follows.
    json += ',';
  }
  json += "\"updatedAt\":";
  AppendJsonString(json, UpdateTimeText(now));
  json += '}';
  return json;
}

// The milliseconds since the epoch are written as a JSON string, so 1.5 seconds gives "1500".
// Doubled braces are fmt's escape for literal ones.
std::string UiReloadJson(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("{{\"type\":\"uiReload\",\"cacheBust\":\"{}\"}}", ms);
}

}  // namespace vantorix::service
