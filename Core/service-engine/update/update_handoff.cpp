// Handing a plan that replaces (or stops) the service or the sensor program
// to the updater program: every target checked and every package fetched and
// verified first, then the binary plan written into a pipe that becomes the
// updater's descriptor 3, with the run's lock as its descriptor 4.

#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Core/service-engine/update/handoff_plan.h"
#include "Core/service-engine/update/install_names.h"
#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/product_names.h"
#include "Platform/child_process.h"
#include "Platform/current_process.h"
#include "Platform/pipe.h"
#include "Platform/program_search.h"
#include "Platform/unique_fd.h"

namespace Vantorix {

namespace platform = vantorix::platform;

void UpdateManager::SetUpdaterProgram(const std::filesystem::path& program, std::chrono::milliseconds write_deadline) {
  std::lock_guard lock(mutex_);
  updater_program_ = program;
  handoff_write_deadline_ = write_deadline;
}

UpdateResult UpdateManager::HandOff(const std::vector<PlannedComponent>& remaining, const RunHold& hold,
                                    std::optional<UpdateEvent>& terminal) {
  UpdateResult result;
  result.components = remaining;
  // Every way out short of the plan written ends the run with this record.
  const auto fail = [&](const char* message, const std::string& label = std::string()) {
    terminal = MakeUpdateEvent(UpdateStage::failed, message, label, 0.0, true);
    result.success = false;
    result.message = message;
    return result;
  };
  try {
    std::filesystem::path program;
    std::chrono::milliseconds deadline{};
    {
      std::lock_guard lock(mutex_);
      program = updater_program_;
      deadline = handoff_write_deadline_;
    }
    const std::filesystem::path install_dir = InstallationDir();
    if (program.empty()) program = install_dir / InstalledRelativePath("VantorixUpdater.exe").value_or("bin");
    BinaryPlan plan;
    plan.updates_folder = UpdatesDir().string();
    std::error_code ignored;
    std::filesystem::create_directories(UpdatesDir(), ignored);
    for (const PlannedComponent& planned : remaining) {
      const vantorix::update::Component& component = planned.component;
      // The updater replaces itself in process before any hand-off.
      if (component.name() == vantorix::update::UPDATER) continue;
      const std::string label = ComponentLabel(component);
      const auto target = CheckInstallTarget(component.install().target(), install_dir);
      if (!target) {
        VLOG_ERROR(SERVICE_ENGINE, "Install target '{}' of {} is not inside the installation folder",
                   component.install().target(), label);
        return fail("Install target refused", label);
      }
      std::filesystem::path package;
      if (!EnsureLocalPackage(component, package)) {
        VLOG_ERROR(SERVICE_ENGINE, "Failed to fetch package for {}", label);
        return fail("Package fetch failed", label);
      }
      if (!ValidateSha256(component, package)) {
        VLOG_ERROR(SERVICE_ENGINE, "SHA256 mismatch for {}", label);
        return fail("SHA256 mismatch", label);
      }
      PublishLabelled(UpdateStage::preparing, "Package ready", label, 0.0);
      BinaryPlanEntry entry;
      entry.component = static_cast<std::uint32_t>(component.name());
      entry.unzip = component.install().type() == "unzip-replace";
      entry.package = package.string();
      entry.target = target->string();
      entry.sha256_hex = LowerHex(component.sha256());
      entry.version = component.version();
      entry.stop_services.assign(component.install().stop_services().begin(),
                                 component.install().stop_services().end());
      entry.start_services.assign(component.install().start_services().begin(),
                                  component.install().start_services().end());
      if (component.name() == vantorix::update::LHM) {
        for (auto* list : {&entry.stop_services, &entry.start_services}) {
          AddIfAbsent(*list, kServiceName);
          AddIfAbsent(*list, kSensorServiceName);
        }
      }
      if (component.name() == vantorix::update::DESKTOP) entry.kill_processes.push_back("Vantorix.exe");
      plan.entries.push_back(std::move(entry));
    }
    const std::string bytes = SerializeBinaryPlan(plan);
    PublishLabelled(UpdateStage::preparing, "Ready to stop services", "", 0.0);

    int pipe_error = 0;
    std::optional<platform::PipeEnds> pipe = platform::CreatePipe(&pipe_error);
    if (!pipe) {
      VLOG_ERROR(SERVICE_ENGINE, "Failed to create the updater's pipe: {}", std::strerror(pipe_error));
      return fail("Pipe creation failed");
    }
    platform::UniqueFd read_end = std::move(pipe->read_end);
    platform::UniqueFd write_end = std::move(pipe->write_end);

    platform::SpawnRequest request;
    request.executable = program;
    const std::filesystem::path log = DataDir() / "log" / "updater.log";
    request.arguments = {"--plan-handle", "3", "--log", log.string(), "--service", kServiceName};
    // The run's lock goes with the plan: the updater holds it for its whole
    // run, so no other run starts before it ends.
    if (hold.LockDescriptor() >= 0) {
      request.descriptor_4 = hold.LockDescriptor();
      request.arguments.insert(request.arguments.end(), {"--lock-handle", "4"});
    }
    // A root program: it finds what it runs in the system folders only.
    request.environment = platform::WithSystemProgramPath(platform::CurrentEnvironment());
    request.descriptor_3 = read_end.Get();
    request.new_session = true;
    VLOG_INFO(SERVICE_ENGINE, "Spawning updater: {} {}", program.string(), fmt::join(request.arguments, " "));
    int error = 0;
    std::optional<platform::ChildProcess> child = platform::ChildProcess::Spawn(request, &error);
    if (!child) {
      VLOG_ERROR(SERVICE_ENGINE, "Failed to spawn VantorixUpdater.exe: {}", std::strerror(error));
      return fail("Failed to start updater");
    }
    read_end.Reset();
    // The updater outlives nothing of ours, but its exit is reaped, so no
    // zombie stays behind when the service keeps running. Without a reaper
    // the hand-off still goes on: the updater is running and waits for its
    // plan; only its exit stays unreaped until the service ends.
    auto waiting = std::make_shared<platform::ChildProcess>(std::move(*child));
    if (!StartHelperThread("vx-update-reap", [waiting] {
          while (!waiting->WaitForExit(std::chrono::hours(1))) {
          }
        })) {
      VLOG_WARN(SERVICE_ENGINE, "The updater's exit will not be reaped");
    }

    int cause = 0;
    if (!platform::WriteWithDeadline(write_end.Get(), bytes, deadline, &cause)) {
      VLOG_ERROR(SERVICE_ENGINE, "Failed to hand the update plan to the updater: {}", std::strerror(cause));
      return fail("Updater hand-off failed");
    }
    write_end.Reset();
    PublishLabelled(UpdateStage::stoppingServices, "Delegated update to helper", "", 0.9);
    result.success = true;
    result.message = "Update delegated to helper";
    return result;
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_ENGINE, "Exception while delegating to updater: {}", e.what());
    return fail("Updater delegation failed");
  } catch (...) {
    VLOG_ERROR(SERVICE_ENGINE, "Exception while delegating to updater");
    return fail("Updater delegation failed");
  }
}

}  // namespace Vantorix
