// The update plan: the manifest's components newer than the installed ones.

#include "Core/service-engine/update/update_plan.h"

#include <fmt/format.h>

#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_version.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix {

std::optional<UpdatePlan> UpdateManager::BuildPlan() { return BuildPlanFrom(LoadManifest()); }

std::optional<UpdatePlan> UpdateManager::RefreshPlan() {
  std::optional<UpdatePlan> plan = BuildPlan();
  // A failed build skips this, so the plan cached earlier can still be applied.
  if (plan) {
    std::lock_guard lock(mutex_);
    cached_plan_ = std::make_unique<UpdatePlan>(*plan);
  }
  return plan;
}

// Both failures return before cached_plan_ is touched; the installed versions are cached as soon
// as they are read, whatever the comparison below finds.
std::optional<UpdatePlan> UpdateManager::BuildPlanFrom(const std::optional<vantorix::update::Manifest>& manifest) {
  VLOG_INFO(SERVICE_ENGINE, "Building update plan...");
  const auto fail = [this](const char* message) {
    PublishStage(UpdateStage::failed, message, std::string(), 0.0, true);
    return std::optional<UpdatePlan>();
  };
  if (!manifest) return fail("Failed to load update manifest");
  InstalledVersions installed;
  if (!ReadInstalledVersions(installed)) return fail("Failed to read installed versions");
  {
    std::lock_guard lock(mutex_);
    installed_versions_ = installed;
  }

  UpdatePlan plan;
  plan.manifest = *manifest;
  for (const vantorix::update::Component& component : manifest->components()) {
    // A component without a name has no key to look up in the installed record, so it is never
    // planned.
    if (component.name() == vantorix::update::COMPONENT_NAME_UNSPECIFIED) continue;
    const auto it = installed.versions.find(component.name());
    // With nothing recorded the current version is the empty string, and it is compared and
    // planned as such.
    const std::string current = it == installed.versions.end() ? std::string() : it->second;
    if (!IsNewerVersion(component.version(), current)) continue;
    plan.components.push_back(PlannedComponent{component, current, component.package_url(), {}});
  }

  // Terminal only when there is nothing to apply. Published with mutex_ released, because
  // PublishProgress locks it itself and a std::mutex cannot be locked twice by one thread.
  PublishStage(UpdateStage::checking, plan.HasComponents() ? "Updates available" : "No updates available",
               std::string(), 0.0, !plan.HasComponents());
  {
    std::lock_guard lock(mutex_);
    // A plan without components is stored too and replaces an older one, so ApplyManualPlan then
    // finds nothing to apply and refreshes.
    cached_plan_ = std::make_unique<UpdatePlan>(plan);
  }
  VLOG_INFO(SERVICE_ENGINE, "Update plan built: {} component(s)", plan.components.size());
  return plan;
}

UpdatePlan UpdateManager::GetCurrentPlan() const {
  std::lock_guard lock(mutex_);
  return cached_plan_ ? *cached_plan_ : UpdatePlan{};
}

InstalledVersions UpdateManager::GetInstalledVersions() const {
  {
    std::lock_guard lock(mutex_);
    // Either field filled counts as a cached record, so a record with a time but no versions is
    // returned without another registry read.
    if (!installed_versions_.versions.empty() || !installed_versions_.updated_at.empty()) return installed_versions_;
  }
  InstalledVersions fresh;
  if (!ReadInstalledVersions(fresh)) return {};
  return fresh;
}

}  // namespace Vantorix
