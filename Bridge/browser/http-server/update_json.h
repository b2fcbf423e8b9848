#pragma once
// The JSON documents of the update routes and the update event stream:
// written by hand without white space, members in a fixed order, every text
// through the shared escaper, every time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC).
// Pure; any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vantorix {
struct InstalledVersions;
struct UpdateEvent;
struct UpdatePlan;
}  // namespace Vantorix

namespace vantorix::service {

// {"stage","message","progress" (clamped to 0..1, a NaN as 0),"terminal",
// "timestamp"[,"componentId" when the record has one]}.
std::string UpdateEventJson(const Vantorix::UpdateEvent& event);

// {"channel","timestampUnix","components":[{"name","installedVersion",
// "availableVersion","packageUrl","installType","reloadUi"},...]} in plan order,
// versions without their build suffix.
std::string BuildUpdatesJson(const Vantorix::UpdatePlan& plan);
// The updates document of no plan: channel "stable", the given time, no components.
std::string EmptyUpdatesJson(std::int64_t unix_seconds);

// {"Desktop","Service","LHM","UI","Updater","updatedAt" (the given time)}.
std::string InstalledJson(const Vantorix::InstalledVersions& installed, std::chrono::system_clock::time_point now);

// {"type":"uiReload","cacheBust":"<milliseconds since 1970>"}.
std::string UiReloadJson(std::chrono::system_clock::time_point now);

// The text before the first '+' (all of it when there is none).
std::string StripBuildSuffix(std::string_view version);

// A time as the update documents write it.
std::string UpdateTimeText(std::chrono::system_clock::time_point time);

}  // namespace vantorix::service
