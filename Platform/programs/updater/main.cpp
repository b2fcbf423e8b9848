// VantorixUpdater: applies an update plan that the service handed over.
//
//   VantorixUpdater --plan-handle <fd> --log <file> [--service <name>]
//                   [--lock-handle <fd>]
//
// Holds the update lock (update_lock.h) for its whole run: the locked
// descriptor the service passed, or the lock taken here; while another run
// holds it nothing is done. Reads the binary plan (handoff_plan.h) from the
// descriptor until its end, checks every package's SHA-256 and every target
// (links resolved, inside the installation) before anything changes, stops
// the listed services (the product's own only; a service or sensor-program
// entry adds its own program's service), waits for the stopped services'
// processes to end and makes sure no process still runs a program it
// replaces, ends the listed processes, puts each package
// in place (a file replaced keeping a backup, or an archive expanded into a
// fresh folder beside the target and swapped in), starts the services again
// and records the applied versions in the registry layout of
// docs/UPDATE_REGISTRY.md. Exit codes: 0 applied, 2 bad arguments or plan, 3
// a package or target failed its check (nothing was changed), 4 applying
// failed (a program that could not be stopped: nothing was changed), 5
// another update run holds the lock (nothing was changed). Every step is
// written to the log file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "Core/service-engine/update/handoff_plan.h"
#include "Core/service-engine/update/install_names.h"
#include "Core/service-engine/update/update_feed.h"
#include "Core/service-engine/update/update_files.h"
#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_lock.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/shared-utils/product_names.h"
#include "Platform/process_end.h"
#include "Platform/process_exit_watch.h"
#include "Platform/service_control.h"
#include "Platform/unique_fd.h"
#include "proto/update_manifest.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace Vantorix;

constexpr std::size_t kMaxPlanBytes = 16u << 20;
constexpr std::chrono::seconds kServiceTimeout{60};
constexpr std::chrono::seconds kProcessWait{15};

class UpdaterLog {
 public:
  explicit UpdaterLog(const fs::path& path) {
    std::error_code ignored;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
    out_.open(path, std::ios::app);
  }
  void Line(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    out_ << stamp << " " << text << "\n";
    out_.flush();
  }

 private:
  std::ofstream out_;
};

std::string ReadAll(int fd, bool* complete) {
  std::string bytes;
  char buffer[65536];
  *complete = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return bytes;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPlanBytes) return bytes;
  }
  *complete = true;
  return bytes;
}

// The service a program of the product runs as, for the entries that replace one.
const char* OwnService(const BinaryPlanEntry& entry) {
  if (entry.component == static_cast<std::uint32_t>(vantorix::update::SERVICE)) return kServiceName;
  if (entry.component == static_cast<std::uint32_t>(vantorix::update::LHM)) return kSensorServiceName;
  return nullptr;
}

std::vector<std::string> ProductServices(const std::vector<BinaryPlanEntry>& entries, bool start) {
  std::vector<std::string> names;
  for (const BinaryPlanEntry& entry : entries) {
    for (const std::string& name : start ? entry.start_services : entry.stop_services) AddIfAbsent(names, name);
    // A program is never replaced while it runs, whatever the manifest listed.
    if (const char* own = OwnService(entry)) AddIfAbsent(names, own);
  }
  return names;
}

// The process a product service runs in, taken before the stop: a service
// reports STOPPED before its process has ended (the service host still
// shuts its subsystems down and the process unwinds), so its program is
// replaced only once that process is gone.
struct ServiceProcess {
  std::string service;
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::optional<vantorix::platform::ProcessExitWatch> watch;
};

std::vector<ServiceProcess> RunningServiceProcesses(const std::vector<std::string>& services) {
  namespace platform = vantorix::platform;
  std::vector<ServiceProcess> running;
  for (const std::string& name : services) {
    // Only the product's own services are stopped, so only theirs end.
    if (!IsProductService(name)) continue;
    platform::ServiceStatusProcess status;
    if (platform::QueryServiceStatus(name, &status) != platform::kErrorSuccess || status.process_id <= 0) continue;
    ServiceProcess process;
    process.service = name;
    process.pid = static_cast<std::uint32_t>(status.process_id);
    process.watch = platform::ProcessExitWatch::Open(status.process_id);
    process.start_ticks = platform::ProcessStartTicks(process.pid);
    // Asked again once the process is pinned: the pid is still the service's.
    platform::ServiceStatusProcess again;
    if (process.start_ticks == 0 || platform::QueryServiceStatus(name, &again) != platform::kErrorSuccess ||
        again.process_id != status.process_id) {
      continue;  // ended already, its pid perhaps another process's
    }
    running.push_back(std::move(process));
  }
  return running;
}

// Waits until each process has ended, all within one budget; the first one
// still running at its end, if any.
const ServiceProcess* WaitForEnd(const std::vector<ServiceProcess>& processes, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (const ServiceProcess& process : processes) {
    for (;;) {
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                   std::chrono::milliseconds(0));
      if (process.watch) {
        if (process.watch->WaitForExit(left)) break;
        return &process;
      }
      // Without a pidfd: the pid no longer carries the process's start time.
      if (vantorix::platform::ProcessStartTicks(process.pid) != process.start_ticks) break;
      if (left.count() == 0) return &process;
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
  }
  return nullptr;
}

// A descriptor number given on the command line; -1 for anything else.
int DescriptorArgument(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != nullptr && end != text && *end == '\0' && value >= 0 && value < 1024 ? static_cast<int>(value) : -1;
}

bool PutInPlace(const BinaryPlanEntry& entry, const fs::path& target, UpdaterLog& log) {
  if (!entry.unzip) return CopyFileWithBackup(entry.package, target);
  // Expanded beside the target, so the swap is a rename on one file system.
  const fs::path staging = UniqueTempDir(target.parent_path() / ".vantorix-staging");
  const bool ok = ExtractPackage(entry.package, staging) && ReplaceDirectoryWithBackup(staging, target);
  std::error_code ignored;
  fs::remove_all(target.parent_path() / ".vantorix-staging", ignored);
  if (!ok) log.Line(fmt::format("Could not expand {} into {}", entry.package, target.string()));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int plan_fd = -1;
  int lock_fd = -1;
  fs::path log_path = DataDir() / "log" / "updater.log";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--plan-handle") {
      plan_fd = DescriptorArgument(argv[i + 1]);
    } else if (name == "--lock-handle") {
      lock_fd = DescriptorArgument(argv[i + 1]);
    } else if (name == "--log") {
      log_path = argv[i + 1];
    }
  }
  UpdaterLog log(log_path);
  if (plan_fd < 0) {
    log.Line("No plan descriptor given");
    return 2;
  }
  // Held until the process ends: one update run at a time.
  const fs::path lock_path = UpdateLockPath();
  vantorix::platform::UniqueFd own_lock;
  if (HoldsUpdateLock(lock_fd, lock_path)) {
    ::fcntl(lock_fd, F_SETFD, FD_CLOEXEC);  // no program started from here keeps it
  } else {
    own_lock = TryLockUpdates(lock_path);
    if (!own_lock) {
      log.Line("Another update is already running; nothing was changed");
      return 5;
    }
  }
  bool complete = false;
  const std::string bytes = ReadAll(plan_fd, &complete);
  ::close(plan_fd);
  const std::optional<BinaryPlan> plan = complete ? ParseBinaryPlan(bytes) : std::nullopt;
  if (!plan) {
    log.Line(fmt::format("The update plan is incomplete or malformed ({} bytes)", bytes.size()));
    return 2;
  }
  log.Line(fmt::format("Update plan with {} component(s)", plan->entries.size()));

  // Everything is checked before anything changes.
  const fs::path install_dir = InstallDir();
  std::vector<fs::path> targets;
  for (const BinaryPlanEntry& entry : plan->entries) {
    std::string digest;
    if (entry.sha256_hex.size() != 64 || !Sha256File(entry.package, &digest) || digest != entry.sha256_hex) {
      log.Line(fmt::format("Package {} does not match its SHA-256; nothing was changed", entry.package));
      return 3;
    }
    const auto target = CheckInstallTarget(entry.target, install_dir);
    if (!target) {
      log.Line(fmt::format("Target {} is not inside {}; nothing was changed", entry.target, install_dir.string()));
      return 3;
    }
    targets.push_back(*target);
  }

  UpdateManager manager;
  const std::vector<std::string> stop = ProductServices(plan->entries, false);
  const std::vector<std::string> start = ProductServices(plan->entries, true);
  const std::vector<ServiceProcess> service_processes = RunningServiceProcesses(stop);
  if (!manager.StopServicesWithProgress(stop, kServiceTimeout, "")) {
    log.Line("A service did not stop; starting the services again");
    manager.StartServicesWithProgress(start, kServiceTimeout, "");
    return 4;
  }
  log.Line(fmt::format("Stopped {} service(s)", stop.size()));
  // The service's process gets as long to end as the service had to stop.
  if (const ServiceProcess* running = WaitForEnd(service_processes, kServiceTimeout)) {
    log.Line(fmt::format("The process {} of service {} has not ended within {} s", running->pid, running->service,
                         kServiceTimeout.count()));
  }
  // A program still running (started outside the service manager, say) is
  // not replaced under it: nothing is changed.
  for (std::size_t i = 0; i < plan->entries.size(); ++i) {
    if (OwnService(plan->entries[i]) == nullptr || ProcessesRunning(targets[i]).empty()) continue;
    log.Line(fmt::format("{} still runs; starting the services again, nothing was changed", targets[i].string()));
    manager.StartServicesWithProgress(start, kServiceTimeout, "");
    return 4;
  }
  for (const BinaryPlanEntry& entry : plan->entries) {
    for (const std::string& process : entry.kill_processes) TerminateProcessesByName(process, kProcessWait);
  }

  std::unordered_map<ComponentName, std::string> applied;
  bool ok = true;
  for (std::size_t i = 0; i < plan->entries.size() && ok; ++i) {
    const BinaryPlanEntry& entry = plan->entries[i];
    ok = PutInPlace(entry, targets[i], log);
    log.Line(fmt::format("{} {} -> {}", ok ? "Installed" : "Failed to install", entry.package, targets[i].string()));
    if (ok) applied[static_cast<ComponentName>(entry.component)] = entry.version;
  }
  const bool started = manager.StartServicesWithProgress(start, kServiceTimeout, "");
  log.Line(fmt::format("{} {} service(s)", started ? "Started" : "Could not start all of", start.size()));
  if (!applied.empty() && !(WriteInstalledVersions(applied) && WriteUpdatedAtNow())) {
    log.Line("Could not record the installed versions");
    ok = false;
  }
  if (!ok || !started) return 4;
  log.Line("Update applied");
  return 0;
}
