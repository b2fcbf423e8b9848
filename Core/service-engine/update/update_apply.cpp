// Applying an update plan: the updater program's own replacement, the choice
// between the hand-off and the in-process run, and the in-process run itself.

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "Core/service-engine/update/handoff_plan.h"
#include "Core/service-engine/update/install_names.h"
#include "Core/service-engine/update/update_files.h"
#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"
#include "Platform/service_control.h"

namespace Vantorix {
namespace {

using vantorix::platform::ToLowerAscii;

namespace fs = std::filesystem;
namespace update = vantorix::update;

constexpr std::chrono::milliseconds kServiceTimeout{60000};
constexpr std::chrono::milliseconds kDesktopEndWait{15000};
constexpr const char* kDesktopExecutable = "Vantorix.exe";
constexpr const char* kUpdaterExecutable = "VantorixUpdater.exe";

// The product's services of the list that run now: the ones a stop will
// actually stop, and so the ones to start again should the component fail.
std::vector<std::string> RunningProductServices(const std::vector<std::string>& names) {
  std::vector<std::string> running;
  for (const std::string& name : names) {
    if (!IsProductService(name)) continue;
    if (std::find(running.begin(), running.end(), name) != running.end()) continue;
    vantorix::platform::ServiceStatusProcess status;
    if (vantorix::platform::QueryServiceStatus(name, &status) != vantorix::platform::kErrorSuccess) continue;
    if (status.status.current_state != vantorix::platform::kServiceStopped) running.push_back(name);
  }
  return running;
}

bool AllUserInterface(const std::vector<PlannedComponent>& components) {
  return std::all_of(components.begin(), components.end(),
                     [](const PlannedComponent& p) { return p.component.name() == update::UI; });
}

// The in-process road leaves the stop list of the user interface alone when
// the plan holds nothing else.
bool StopsServicesInProcess(const update::Component& component, bool all_ui) {
  return !(all_ui && component.name() == update::UI) && component.install().stop_services_size() > 0;
}

// Only the updater program replaces, stops or starts the service itself or
// the sensor program: stopped from in here, the service would end under its
// own run, half done and nothing restarted.
bool NeedsUpdaterProgram(const std::vector<PlannedComponent>& remaining, bool all_ui) {
  const auto names_own = [](const auto& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return IsProductService(name); });
  };
  return std::any_of(remaining.begin(), remaining.end(), [&](const PlannedComponent& p) {
    const update::Component& c = p.component;
    if (c.name() == update::SERVICE || c.name() == update::LHM) return true;
    return (StopsServicesInProcess(c, all_ui) && names_own(c.install().stop_services())) ||
           names_own(c.install().start_services());
  });
}

// Raised for the life of the object: a service stop's records stay quiet.
class StopPhaseMute {
 public:
  explicit StopPhaseMute(UpdateManager& manager) : manager_(manager) { manager_.RaiseStopPhaseMute(); }
  ~StopPhaseMute() { manager_.LowerStopPhaseMute(); }
  StopPhaseMute(const StopPhaseMute&) = delete;
  StopPhaseMute& operator=(const StopPhaseMute&) = delete;

 private:
  UpdateManager& manager_;
};

// One in-process run. Fail and the catch in Run are its only ways out other
// than success; both put back what the failing component stopped.
class InProcessRun {
 public:
  InProcessRun(UpdateManager& manager, const UpdatePlan& plan, UpdateTrigger trigger, UpdateResult& result)
      : manager_(manager), plan_(plan), trigger_(trigger), result_(result) {}

  ~InProcessRun() {
    for (const fs::path& folder : temporary_folders_) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }
  InProcessRun(const InProcessRun&) = delete;
  InProcessRun& operator=(const InProcessRun&) = delete;

  UpdateResult& Run() {
    try {
      return Walk();
    } catch (const std::exception& e) {
      VLOG_ERROR(SERVICE_ENGINE, "Update failed with an error: {}", e.what());
      return Fail(fmt::format("Update failed: {}", e.what()), label_);
    } catch (...) {
      VLOG_ERROR(SERVICE_ENGINE, "Update failed with an unknown error");
      return Fail("Update failed", label_);
    }
  }

  // The record that ends the run, once Run has returned.
  const std::optional<UpdateEvent>& Terminal() const { return terminal_; }

 private:
  UpdateResult& Walk() {
    manager_.PublishStage(UpdateStage::preparing,
                          trigger_ == UpdateTrigger::manual ? "Preparing manual update" : "Preparing automatic update");
    std::error_code ignored;
    fs::create_directories(manager_.UpdatesDir(), ignored);
    const bool all_ui = AllUserInterface(plan_.components);
    install_dir_ = manager_.InstallationDir();
    const std::size_t count = plan_.components.size();
    for (std::size_t i = 0; i < count; ++i) {
      const update::Component& component = plan_.components[i].component;
      label_ = ComponentLabel(component);
      if (!ApplyComponent(component, i, count, all_ui)) return result_;
    }
    label_.clear();
    RecordUpdatedAt();
    RemoveUpdateSubfolders(manager_.UpdatesDir());
    SetTerminal(UpdateStage::completed, "Update completed successfully", "", 1.0);
    result_.success = true;
    result_.message = "Update applied";
    VLOG_INFO(SERVICE_ENGINE, "Update applied");
    return result_;
  }

  // False once the run has failed (its terminal record published).
  bool ApplyComponent(const update::Component& component, std::size_t index, std::size_t count, bool all_ui) {
    const std::string& label = label_;
    manager_.PublishLabelled(UpdateStage::downloading, "Validating update package", label,
                             static_cast<double>(index) / static_cast<double>(count));
    fs::path package;
    if (!manager_.EnsureLocalPackage(component, package)) {
      return Failed(fmt::format("Package not found for component {}", label), true);
    }
    if (!manager_.ValidateSha256(component, package)) {
      return Failed(fmt::format("SHA256 mismatch for component {}", label), true);
    }
    const update::InstallSpec& install = component.install();
    const std::vector<std::string> stop_list(install.stop_services().begin(), install.stop_services().end());
    const std::vector<std::string> start_list(install.start_services().begin(), install.start_services().end());

    // Where it goes, decided before anything is stopped: only inside the
    // installation, also once links in the path are resolved.
    if (install.target().empty()) return Failed(fmt::format("Install target missing for component {}", label));
    const std::optional<fs::path> target = CheckInstallTarget(install.target(), install_dir_);
    if (!target) {
      VLOG_ERROR(SERVICE_ENGINE, "Install target '{}' of {} is not inside the installation folder", install.target(),
                 label);
      return Failed(fmt::format("Install target refused for component {}", label));
    }

    if (StopsServicesInProcess(component, all_ui)) {
      to_restart_ = RunningProductServices(stop_list);
      // Listeners see the stop begin; what the stop itself reports stays quiet.
      manager_.PublishLabelled(UpdateStage::stoppingServices, "Stopping services", label, 0.25);
      bool stopped = false;
      {
        StopPhaseMute mute(manager_);
        stopped = manager_.StopServicesWithProgress(stop_list, kServiceTimeout, label);
      }
      if (!stopped) return Failed(fmt::format("Failed to stop services for {}", label));
      manager_.PublishLabelled(UpdateStage::preparing, "Services stopped", label, 0.3);
    }

    std::error_code ignored;
    fs::create_directories(target->parent_path(), ignored);
    std::string given = install.target();
    std::replace(given.begin(), given.end(), '\\', '/');
    const auto desktop_file = InstalledRelativePath(kDesktopExecutable);
    if (component.name() == update::DESKTOP ||
        ToLowerAscii(fs::path(given).filename().string()) == ToLowerAscii(kDesktopExecutable) ||
        (desktop_file && *target == install_dir_ / *desktop_file)) {
      manager_.PublishLabelled(UpdateStage::stoppingServices, "Stopping desktop application", label, 0.2);
      (void)TerminateProcessesByName(kDesktopExecutable, kDesktopEndWait);
    }

    bool installed = false;
    if (install.type() == "replace") {
      installed = CopyFileWithBackup(package, *target);
    } else if (install.type() == "unzip-replace") {
      const fs::path expanded = UniqueTempDir(target->parent_path());
      temporary_folders_.push_back(expanded);
      installed = ExtractPackage(package, expanded) && ReplaceDirectoryWithBackup(expanded, *target);
    } else {
      return Failed(fmt::format("Unsupported install type '{}' for component {}", install.type(), label));
    }
    if (!installed) return Failed(fmt::format("Failed to apply payload for component {}", label), true);

    if (component.name() == update::UI) {
      // The interface now lives beside bin/; an old copy inside bin/ would be
      // preferred by the start-up's search.
      fs::remove_all(install_dir_ / "bin" / "ui", ignored);
    }
    manager_.PublishLabelled(UpdateStage::applying, fmt::format("Component updated to {}", component.version()), label,
                             0.75);

    if (!start_list.empty()) {
      manager_.PublishLabelled(UpdateStage::restartingServices, "Restarting services", label, 0.9);
      if (!manager_.StartServicesWithProgress(start_list, kServiceTimeout, label)) {
        // The start list was just tried; what else this component stopped goes back.
        std::erase_if(to_restart_, [&](const std::string& name) {
          return std::find(start_list.begin(), start_list.end(), name) != start_list.end();
        });
        return Failed(fmt::format("Failed to restart services for {}", label));
      }
    }
    to_restart_.clear();

    // Recorded now, so the registry agrees with the files even when a later
    // component fails.
    if (!WriteInstalledVersions({{component.name(), component.version()}})) {
      VLOG_ERROR(SERVICE_ENGINE, "Failed to record installed versions");
      Fail("Failed to record installed versions", "");
      return false;
    }
    recorded_ = true;
    result_.components[index].local_package = package;
    manager_.PublishLabelled(UpdateStage::applying, "Component update complete", label, 1.0);
    return true;
  }

  bool Failed(const std::string& text, bool log = false) {
    if (log) VLOG_ERROR(SERVICE_ENGINE, "{}", text);
    Fail(text, label_);
    return false;
  }

  // Starts again what the failing component stopped, refreshes the record of
  // what did complete, then the terminal record.
  UpdateResult& Fail(const std::string& text, const std::string& label) {
    if (!to_restart_.empty()) {
      const std::vector<std::string> services = std::exchange(to_restart_, {});
      try {
        if (!manager_.StartServicesWithProgress(services, kServiceTimeout, label)) {
          VLOG_WARN(SERVICE_ENGINE, "Could not start the services stopped for {} again", label);
        }
      } catch (const std::exception& e) {
        VLOG_WARN(SERVICE_ENGINE, "Could not start the services stopped for {} again: {}", label, e.what());
      }
    }
    if (recorded_) {
      try {
        RecordUpdatedAt();
      } catch (const std::exception& e) {
        VLOG_WARN(SERVICE_ENGINE, "Could not record the update time: {}", e.what());
      }
    }
    SetTerminal(UpdateStage::failed, text, label, 0.0);
    result_.success = false;
    result_.message = text;
    return result_;
  }

  // The run's last record, published once the run is over (see ApplyUpdates).
  void SetTerminal(UpdateStage stage, const std::string& message, const std::string& label, double progress) {
    terminal_ = MakeUpdateEvent(stage, message, label, progress, true);
  }

  void RecordUpdatedAt() {
    (void)WriteUpdatedAtNow();
    manager_.RefreshInstalledVersions();
  }

  UpdateManager& manager_;
  const UpdatePlan& plan_;
  const UpdateTrigger trigger_;
  UpdateResult& result_;
  fs::path install_dir_;
  std::string label_;                    // the component being applied; empty outside one
  std::vector<std::string> to_restart_;  // what the current component stopped
  std::vector<fs::path> temporary_folders_;
  bool recorded_ = false;  // a component's version was written in this run
  std::optional<UpdateEvent> terminal_;
};

UpdateResult NoUpdatesRequired(const std::vector<PlannedComponent>& components) {
  UpdateResult result;
  result.success = true;
  result.message = "No updates required";
  result.components = components;
  return result;
}

UpdateResult RefusedRun(const std::vector<PlannedComponent>& components) {
  VLOG_WARN(SERVICE_ENGINE, "Another update is already running");
  UpdateResult result;
  result.message = "Another update is already running";
  result.components = components;
  return result;
}

UpdateEvent FailedRecord(const std::string& message) {
  return MakeUpdateEvent(UpdateStage::failed, message, std::string(), 0.0, true);
}

void PublishTerminal(UpdateManager& manager, std::optional<UpdateEvent>& terminal) {
  if (!terminal) return;
  terminal->timestamp = std::chrono::system_clock::now();
  manager.PublishProgress(*terminal);
}

}  // namespace

void UpdateManager::SetInstallDir(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  install_dir_ = folder;
}

std::filesystem::path UpdateManager::InstallationDir() const {
  {
    std::lock_guard lock(mutex_);
    if (!install_dir_.empty()) return install_dir_;
  }
  return InstallDir();
}

void UpdateManager::RefreshInstalledVersions() {
  InstalledVersions fresh;
  if (!ReadInstalledVersions(fresh)) return;
  fresh.updated_at = FormatIsoUtcSeconds(std::chrono::system_clock::now());
  std::lock_guard lock(mutex_);
  installed_versions_ = std::move(fresh);
}

UpdateResult UpdateManager::ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger) {
  if (!plan.HasComponents()) return NoUpdatesRequired(plan.components);
  std::optional<RunHold> hold = TryHoldUpdateRun();
  if (!hold) return RefusedRun(plan.components);
  return ApplyUpdates(plan, trigger, std::move(*hold));
}

UpdateResult UpdateManager::ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger, RunHold hold) {
  if (!plan.HasComponents()) return NoUpdatesRequired(plan.components);
  UpdateResult result;
  result.components = plan.components;
  VLOG_INFO(SERVICE_ENGINE, "ApplyUpdates invoked ({}), {} component(s)",
            trigger == UpdateTrigger::manual ? "manual" : "automatic", plan.components.size());
  std::optional<UpdateEvent> terminal;
  try {
    std::vector<PlannedComponent> remaining;
    for (const PlannedComponent& planned : plan.components) {
      if (planned.component.name() == update::UPDATER) {
        ReplaceUpdaterInPlace(planned.component);
      } else {
        remaining.push_back(planned);
      }
    }
    if (NeedsUpdaterProgram(remaining, AllUserInterface(plan.components))) {
      result = HandOff(remaining, hold, terminal);
    } else {
      InProcessRun run(*this, plan, trigger, result);
      (void)run.Run();
      terminal = run.Terminal();
    }  // the run's folders are gone here
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_ENGINE, "Update failed with an error: {}", e.what());
    terminal = FailedRecord(fmt::format("Update failed: {}", e.what()));
    result.success = false;
    result.message = terminal->message;
  } catch (...) {
    VLOG_ERROR(SERVICE_ENGINE, "Update failed with an unknown error");
    terminal = FailedRecord("Update failed");
    result.success = false;
    result.message = terminal->message;
  }
  // The terminal record goes out once the run is given back, so a listener
  // that starts the next run on it is not refused.
  hold.Release();
  PublishTerminal(*this, terminal);
  return result;
}

UpdateResult UpdateManager::DelegateToUpdater(const std::vector<PlannedComponent>& remaining) {
  std::optional<RunHold> hold = TryHoldUpdateRun();
  if (!hold) return RefusedRun(remaining);
  std::optional<UpdateEvent> terminal;
  UpdateResult result = HandOff(remaining, *hold, terminal);
  hold->Release();
  PublishTerminal(*this, terminal);
  return result;
}

void UpdateManager::ReplaceUpdaterInPlace(const vantorix::update::Component& component) {
  try {
    std::filesystem::path package;
    if (!EnsureLocalPackage(component, package) || !ValidateSha256(component, package)) {
      VLOG_WARN(SERVICE_ENGINE, "Updater package missing or SHA mismatch; skipping updater self-update.");
      return;
    }
    const std::filesystem::path target = InstallationDir() / *InstalledRelativePath(kUpdaterExecutable);
    if (!CopyFileWithBackup(package, target)) {
      VLOG_WARN(SERVICE_ENGINE, "Failed to update VantorixUpdater.exe in-process; continuing with existing helper.");
      return;
    }
    (void)WriteInstalledVersion(update::UPDATER, component.version());
    VLOG_INFO(SERVICE_ENGINE, "Updated VantorixUpdater.exe in-process.");
  } catch (const std::exception& e) {
    VLOG_WARN(SERVICE_ENGINE, "Failed to update VantorixUpdater.exe in-process; continuing with existing helper. ({})",
              e.what());
  }
}

}  // namespace Vantorix
