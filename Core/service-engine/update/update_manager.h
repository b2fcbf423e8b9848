#pragma once
// UpdateManager: the process-wide object of the component updater. It keeps
// the last update plan and the installed versions, publishes progress
// records (UpdateEvent) to the listeners other subsystems register, and lets
// the service's shut-down silence all further progress. It has no thread of
// its own.
//
// Progress: a listener that throws is logged and skipped; the others still
// get the record. Removing a listener waits until no call of it is running
// (unless it is removed from inside its own call), so nothing it captured is
// used after its removal returns. Two mutes: the shut-down's, raised once and
// never lowered, and the stop phase of an in-process run's (a count); a
// record is published only while neither is raised.
//
// Thread safety: every member may be called from any thread. mutex_ guards
// the caches and the listener table and is never held while a listener runs,
// so a listener may call back into the manager.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/service-engine/update/update_feed.h"
#include "Core/service-engine/update/update_registry.h"
#include "Platform/unique_fd.h"
#include "proto/messages_fwd.h"

namespace Vantorix {

enum class UpdateStage : std::int32_t {
  idle = 0,
  checking = 1,
  downloading = 2,
  stoppingServices = 3,
  preparing = 4,
  applying = 5,
  restartingServices = 6,
  completed = 7,
  failed = 8,
};

// The name a stage is serialised under ("idle" ... "failed").
const char* UpdateStageName(UpdateStage stage);

struct UpdateEvent {
  UpdateStage stage = UpdateStage::idle;
  std::string message;      // UTF-8, as a rule labelled (WithComponentLabel)
  std::string componentId;  // the component's label; empty for the whole run
  double progress = 0.0;    // 0 to 1
  bool terminal = false;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
};

// The plan and a run's outcome (update_plan.h), which hold manifest
// messages: this header only names them.
struct PlannedComponent;
struct UpdatePlan;
struct UpdateResult;

// What started an update run: the user (the HTTP apply route) or the service.
enum class UpdateTrigger : std::int32_t { automatic = 0, manual = 1 };

// "text (label)", or the bare text for an empty label.
std::string WithComponentLabel(const std::string& text, const std::string& label);
// A progress record stamped now; the message is taken as it is.
UpdateEvent MakeUpdateEvent(UpdateStage stage, std::string message, std::string label = std::string(),
                            double progress = 0.0, bool terminal = false);
// The component's id, else the text of its name ("Service" ...; "UNKNOWN"
// for a value outside the enumeration).
std::string ComponentLabel(const vantorix::update::Component& component);
std::string ComponentNameText(vantorix::update::ComponentName name);
// An ASCII case-blind prefix test; false for a null prefix.
bool StartsWithIgnoreCase(const std::string& text, const char* prefix);

class UpdateManager {
 public:
  using Listener = std::function<void(const UpdateEvent&)>;

  // Never destroyed: a detached apply thread may still use it at exit.
  static UpdateManager& GetInstance();

  // Tests build their own.
  UpdateManager();
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // The one way a record reaches the listeners; the two forms below build
  // it (MakeUpdateEvent) and come here.
  void PublishProgress(const UpdateEvent& event);
  void PublishStage(UpdateStage stage, const std::string& message, const std::string& label = std::string(),
                    double progress = 0.0, bool terminal = false);
  // PublishStage with the message labelled (WithComponentLabel).
  void PublishLabelled(UpdateStage stage, const std::string& text, const std::string& label, double progress);
  // Ids start at 1 and are never reused.
  std::uint64_t AddProgressListener(Listener listener);
  void RemoveProgressListener(std::uint64_t id);
  // One "downloading" record for a component's download.
  void PublishDownloadProgress(const std::string& label, std::uint64_t received, std::uint64_t total);
  void RequestManualApply();

  // The shut-down's mute: raised once, never lowered. It also ends an update
  // check's manifest download (LoadManifest), never a run's package download.
  void MuteForShutdown() { shutdown_muted_.store(true, std::memory_order_release); }
  bool ShutdownMuted() const { return shutdown_muted_.load(std::memory_order_acquire); }
  // The stop phase of an in-process run; each raise needs its lower.
  void RaiseStopPhaseMute() { stop_phase_mutes_.fetch_add(1, std::memory_order_acq_rel); }
  void LowerStopPhaseMute() { stop_phase_mutes_.fetch_sub(1, std::memory_order_acq_rel); }
  bool Muted() const { return ShutdownMuted() || stop_phase_mutes_.load(std::memory_order_acquire) > 0; }

  // One update run at a time, whatever its road: the manager's run flag and
  // the update lock file (update_lock.h), which an updater program holds
  // while it runs. A hold owns both and gives them back when destroyed; on
  // the hand-off its lock also passes to the updater program, which keeps it.
  class RunHold {
   public:
    RunHold(RunHold&& other) noexcept
        : manager_(std::exchange(other.manager_, nullptr)), lock_(std::move(other.lock_)) {}
    RunHold& operator=(RunHold&& other) noexcept;
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;
    ~RunHold() { Release(); }

    int LockDescriptor() const { return lock_.Get(); }
    void Release() noexcept;

   private:
    friend class UpdateManager;
    RunHold(UpdateManager* manager, vantorix::platform::UniqueFd lock) : manager_(manager), lock_(std::move(lock)) {}
    UpdateManager* manager_ = nullptr;
    vantorix::platform::UniqueFd lock_;
  };
  // Taken first by every road (the apply route, ApplyUpdates, the hand-off);
  // empty when a run of this manager or an updater program holds the run.
  std::optional<RunHold> TryHoldUpdateRun();
  // This manager's flag only.
  bool UpdateRunning() const { return update_running_.load(); }

  // The manifest of the first feed root that serves one (a 2xx answer that
  // parses); empty when none does. Publishes nothing.
  std::optional<vantorix::update::Manifest> LoadManifest();
  // Downloads the component's package into the cache under its own name
  // (PackageCacheName), publishing "downloading" records; false when the
  // component lacks a 32-byte digest or a size, or no root served it.
  bool EnsureLocalPackage(const vantorix::update::Component& component, std::filesystem::path& local_package);
  // True when the file is exactly the component's size and its SHA-256 is the
  // component's digest; a component without a 32-byte digest or without a
  // size never passes.
  bool ValidateSha256(const vantorix::update::Component& component, const std::filesystem::path& local_package) const;
  // The updates folder (the download cache is its "cache").
  std::filesystem::path UpdatesDir() const;
  // The download bounds; tests shorten them.
  void SetDownloadLimits(const DownloadLimits& limits);
  DownloadLimits GetDownloadLimits() const;

  // LoadManifest, then BuildPlanFrom.
  std::optional<UpdatePlan> BuildPlan();
  // BuildPlan; a built plan is cached again, a failed build keeps the cache.
  std::optional<UpdatePlan> RefreshPlan();

  // Stops (starts) the listed services in order, each with the time-out,
  // publishing a record about every second while one takes long; a service
  // that does not stop in time has its recorded process ended. Only the
  // product's own services are handled: other names are skipped with a WARN
  // as not installed, as are names the service manager does not know. False
  // at the first service that fails; the names after it are not handled.
  bool StopServicesWithProgress(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                                const std::string& label);
  bool StartServicesWithProgress(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                                 const std::string& label);

  // Hands a plan's components to the updater program (an UPDATER component
  // is skipped: the updater replaces itself in process first), under the
  // run it takes first (refused as ApplyUpdates is when it is held): every
  // target checked (CheckInstallTarget), every package fetched and
  // verified, then the binary plan written into a pipe that is the updater's
  // descriptor 3 and the run's lock given as its descriptor 4 (nothing else
  // of ours reaches it; it runs in a session of its own). Every failure,
  // a write that fails or outlasts the deadline included, publishes one
  // terminal "failed" record with the result's message; a hand-off that
  // succeeds publishes none (the updater stops the service).
  UpdateResult DelegateToUpdater(const std::vector<PlannedComponent>& remaining);
  // The updater program and the plan write's deadline (default: bin's
  // VantorixUpdater, 30 s); tests put a helper in its place.
  void SetUpdaterProgram(const std::filesystem::path& program, std::chrono::milliseconds write_deadline);

  // Applies a plan under one run (taken first; refused with "Another update
  // is already running", nothing published, when it is held; the second
  // form runs under a hold its caller took): the updater program's own
  // component first (replaced in place), then the rest either handed to the
  // updater program (a plan that replaces the service or the sensor
  // program, or whose in-process stop or start list names either) or applied
  // here, component by component: package fetched and verified, the
  // component's services stopped (progress muted meanwhile), its target
  // replaced (a file) or replaced by the package's expanded tree, its
  // services started, its version recorded. Every way a run ends after its
  // start, a thrown error included, publishes one terminal record, once the
  // run is given back. After a failed step the services that step stopped
  // are started again and a target already moved aside is put back; the
  // versions of the components completed before it stay recorded.
  UpdateResult ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger);
  UpdateResult ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger, RunHold hold);

  // The manual apply, under the hold the HTTP route took: starts the
  // update-apply thread, which runs ApplyManualPlan. False when no thread
  // could be made: nothing runs, the hold is given back, nothing is published.
  bool StartManualApply(RunHold hold);
  // The update-apply thread's work, on the calling thread: the cached plan,
  // or a fresh one when the cache holds none (it may have changed since the
  // route looked), applied as a manual run. Every way it fails ends with one
  // terminal "failed" record, published once the run is given back: no plan
  // left to apply ("No update plan available"; a refresh that could not
  // build one has published its own), an error thrown out of the apply.
  // apply stands in for ApplyUpdates when given (tests make it throw).
  using ApplyStep = std::function<UpdateResult(const UpdatePlan& plan, RunHold hold)>;
  void ApplyManualPlan(RunHold hold, const ApplyStep& apply = {});

  // Starts one of the updater's detached threads (the update-apply thread,
  // the updater program's reaper): it names itself first, which also gives
  // it its alternate signal stack (thread_name.h), and nothing it throws
  // leaves it. False, logged, when the thread could not be made; the body
  // is then dropped unrun.
  bool StartHelperThread(const char* name, std::function<void()> body);
  // How those threads are made; tests put in one that fails. Empty: a plain
  // std::thread.
  using ThreadStart = std::function<std::thread(std::function<void()>)>;
  void SetThreadStart(ThreadStart start);
  // The installation folder updates are applied to (default: InstallDir(),
  // the parent of bin/); tests point it at a folder of their own.
  void SetInstallDir(const std::filesystem::path& folder);
  std::filesystem::path InstallationDir() const;
  // Reads the registry's record into the cache, its time as whole seconds of
  // now; the cache stays as it was when the read fails.
  void RefreshInstalledVersions();

  // The plan of a loaded manifest against the registry's record: publishes
  // the one outcome event, replaces the caches (the installed versions on a
  // successful read, the plan when one was built). Empty when there is no
  // manifest or the registry cannot be read.
  std::optional<UpdatePlan> BuildPlanFrom(const std::optional<vantorix::update::Manifest>& manifest);
  // A copy of the cached plan, or an empty plan.
  UpdatePlan GetCurrentPlan() const;
  // The cached record when it holds anything, else a fresh registry read
  // (not cached).
  InstalledVersions GetInstalledVersions() const;

 private:
  // The updater program's own file replaced from its verified package; a
  // failure is logged and the run goes on with the old one.
  void ReplaceUpdaterInPlace(const vantorix::update::Component& component);
  // The hand-off under a hold: its result, and the terminal record that a
  // failure publishes once the hold is given back.
  UpdateResult HandOff(const std::vector<PlannedComponent>& remaining, const RunHold& hold,
                       std::optional<UpdateEvent>& terminal);

  struct ListenerEntry {
    std::shared_ptr<Listener> call;
    int in_flight = 0;                     // guarded by mutex_
    std::vector<std::thread::id> callers;  // guarded by mutex_
  };

  mutable std::mutex mutex_;
  std::condition_variable idle_cv_;
  std::unique_ptr<UpdatePlan> cached_plan_;                  // guarded by mutex_; null: none
  InstalledVersions installed_versions_;                     // guarded by mutex_
  std::map<std::uint64_t, ListenerEntry> listeners_;         // guarded by mutex_
  std::uint64_t next_listener_id_ = 1;                       // guarded by mutex_
  DownloadLimits download_limits_;                           // guarded by mutex_
  std::filesystem::path updater_program_;                    // guarded by mutex_; empty: the installed one
  std::filesystem::path install_dir_;                        // guarded by mutex_; empty: InstallDir()
  std::chrono::milliseconds handoff_write_deadline_{30000};  // guarded by mutex_
  ThreadStart thread_start_;                                 // guarded by mutex_; empty: std::thread
  std::atomic<bool> update_running_{false};
  std::atomic<bool> shutdown_muted_{false};
  std::atomic<int> stop_phase_mutes_{0};
};

}  // namespace Vantorix
