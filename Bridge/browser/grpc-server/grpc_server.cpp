// HardwareMonitorServiceImpl: construction, the collector loop, its caches and
// triggers, and the active view.

#include "Bridge/browser/grpc-server/grpc_server.h"

#include <algorithm>
#include <limits>

#include "Bridge/browser/grpc-server/crash_log.h"
#include "Bridge/browser/grpc-server/engine_feed.h"
#include "Bridge/browser/grpc-server/engine_feed_recorder.h"
#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/grpc_limits.h"
#include "Bridge/browser/grpc-server/http_push_target.h"
#include "Bridge/browser/grpc-server/monitor_process_source.h"
#include "Bridge/browser/grpc-server/sse_broadcaster.h"
#include "Bridge/browser/grpc-server/telemetry_stream_hub.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/elapsed.h"
#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {
namespace {

using Clock = std::chrono::steady_clock;
using Vantorix::GRPC_SERVER;
using Vantorix::MillisecondsSince;

// The valid() test comes first because wait_for on a future without a task is undefined behaviour.
// The zero wait only polls, so the collector never blocks here.
bool IsReady(std::future<TelemetrySnapshot>& task) {
  return task.valid() && task.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

// Merging a disk snapshot: its devices appended, its data sources copied over.
void MergeDiskSnapshot(const TelemetrySnapshot& from, TelemetrySnapshot* into) {
  // Devices are appended, not replaced: merging two disk snapshots into one message would list
  // every disk twice. MergeDiskData therefore merges at most one per cycle.
  for (const auto& device : from.storage_devices()) *into->add_storage_devices() = device;
  // A key that the target already holds is overwritten by the disk snapshot's value.
  for (const auto& [key, value] : from.data_sources()) (*into->mutable_data_sources())[key] = value;
}

// Process-wide state of the collector: the inventory is stored once per
// process. Guarded by its mutex: a second service object (the tests make
// several) runs a collector of its own.
struct CollectorProcessState {
  std::mutex mutex;
  bool initialised = false;
  Clock::time_point last_inventory_check{};
  int check_counter = 0;
  bool inventory_stored = false;
  bool inventory_storing = false;  // one collector stores it, outside the lock
  int graphics_wait_counter = 0;
  Clock::time_point last_alerts_push{};
  Clock::time_point last_summary_push{};
  Clock::time_point last_engine_feed{};
};
// A function-local static is built on first use, and C++ guarantees that this happens once even
// when two collectors arrive together.
CollectorProcessState& ProcessState() {
  static CollectorProcessState state;
  return state;
}

// True, with the time noted, once `interval` has passed since the time that
// `last` names.
bool ProcessWideDue(Clock::time_point CollectorProcessState::*last, Clock::time_point now, Clock::duration interval) {
  // The member pointer lets one function serve all three timers. Test and update share one lock,
  // so of two collectors arriving together only one gets true. The time is noted before the work
  // is done, so a push that then fails waits for the next interval as well.
  auto& state = ProcessState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (now - state.*last < interval) return false;
  state.*last = now;
  return true;
}

// Names are looked up by index, so their order must match the ActiveView values. The bounds 6 and
// 7 in the two functions below repeat this array's length and must change with it.
constexpr const char* kViewNames[] = {"dashboard", "cpu", "gpu", "memory", "network", "disk", "motherboard"};

}  // namespace

const char* ActiveViewName(std::int32_t view) {
  if (view < 0 || view > 6) return kViewNames[0];
  return kViewNames[view];
}

// On an unknown name *view is left untouched, which lets SetActiveView preset its fallback and
// ignore the result.
bool ParseActiveView(const std::string& name, std::int32_t* view) {
  for (std::int32_t i = 0; i < 7; ++i) {
    if (name == kViewNames[i]) {
      *view = i;
      return true;
    }
  }
  return false;
}

// With a poll setting of 1000 ms, the dashboard view raises it to 2000 and returns 1950, while the
// cpu view keeps 1000 and returns 950. A setting of 100 in the cpu view gives 50 after the
// subtraction, which the last line lifts back to 100.
std::int64_t CollectorTargetMs(std::uint32_t hardware_poll_ms, std::int32_t view) {
  const std::int64_t low = view == kViewDashboard ? 2000 : 100;
  const std::int64_t t = std::clamp<std::int64_t>(hardware_poll_ms, low, 60000);
  const std::int64_t target = t > 50 ? t - 50 : t;
  return std::max<std::int64_t>(target, 100);
}

// Time is first cut to whole 100 ns ticks, of which 10,000,000 make a second. For example,
// 1.234567891 s becomes 12345678 ticks: 1 second, and a remainder of 2345678 ticks, or 234567800
// ns.
void FillCurrentTimestamp(google::protobuf::Timestamp* timestamp) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  timestamp->set_seconds(ticks / 10'000'000);
  timestamp->set_nanos(static_cast<std::int32_t>((ticks % 10'000'000) * 100));
}

// The lock guards both other fields. updated_at stays at the clock's epoch until the first store,
// so an age computed before that is the clock's whole reading rather than the age of any data.
struct HardwareMonitorServiceImpl::SnapshotCache {
  TelemetrySnapshot snapshot;
  std::chrono::steady_clock::time_point updated_at{};
  std::mutex lock;
};

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl()
    : HardwareMonitorServiceImpl(hardware::HardwareMonitorOptions{}) {}

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl(hardware::HardwareMonitorOptions options,
                                                       CollectorOptions collector)
    : collector_options_(std::move(collector)),
      start_time_(Clock::now()),
      cached_snapshot_(std::make_unique<TelemetrySnapshot>()),
      disk_cache_(std::make_unique<SnapshotCache>()),
      motherboard_cache_(std::make_unique<SnapshotCache>()),
      network_cache_(std::make_unique<SnapshotCache>()),
      process_cache_(std::make_unique<SnapshotCache>()),
      stream_hub_(std::make_unique<TelemetryStreamHub>([this] { return CollectCurrentTelemetry(); })) {
  // CheckInventory uses the clock without a null test, so the default has to be in place before
  // the collector starts.
  if (collector_options_.clock == nullptr) collector_options_.clock = &Vantorix::SystemClock();
  VLOG_DEBUG(GRPC_SERVER, "[DEBUG] HardwareMonitorServiceImpl constructor called");
  VLOG_DEBUG(GRPC_SERVER, "[DEBUG] Creating HardwareMonitor...");
  try {
    hardware_monitor_ = std::make_unique<hardware::HardwareMonitor>(std::move(options));
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "Failed to create hardware monitor: {}", e.what());
    // Rethrown after logging, so the caller never holds a service without a monitor. The
    // destructor does not run for an object whose constructor threw.
    throw;
  }
  // Made after the monitor because it is handed the monitor's raw pointer. The member order in the
  // class also destroys it before the monitor.
  process_source_ = std::make_unique<MonitorProcessSource>(hardware_monitor_.get());
  VLOG_DEBUG(GRPC_SERVER, "[DEBUG] HardwareMonitor created successfully");
}

HardwareMonitorServiceImpl::~HardwareMonitorServiceImpl() {
  // The collector thread works on this object's members, so it is joined before any of them is
  // destroyed.
  Shutdown();
  // A destructor is noexcept by default: an exception leaving it would end the process, so
  // failures here are swallowed.
  try {
    // The database's alert capture must not read the monitor once it goes.
    Vantorix::Database::DbOperationsHandler::GetInstance()->SetHardwareMonitor(nullptr);
  } catch (...) {
  }
}

void HardwareMonitorServiceImpl::JoinStreams() { stream_hub_->Join(); }
std::size_t HardwareMonitorServiceImpl::OpenTelemetryStreams() const { return stream_hub_->OpenStreams(); }
std::uint64_t HardwareMonitorServiceImpl::StreamCollections() const { return stream_hub_->Collections(); }

TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentTelemetry() { return CollectCurrentTelemetry(); }

// A failed start is reported as false, with a crash log entry, rather than by an exception. The
// two triggers only queue their work, so the disks and the motherboard are read beside the rest of
// the start.
bool HardwareMonitorServiceImpl::Initialize() {
  const auto start = Clock::now();
  try {
    VLOG_DEBUG(GRPC_SERVER, "[STARTUP] Initializing hardware monitor...");
    Vantorix::Database::DbOperationsHandler::GetInstance()->SetHardwareMonitor(process_source_.get());
    if (!hardware_monitor_ || !hardware_monitor_->IsInitialized()) {
      WriteCrashLog("Failed to initialize hardware monitor");
      VLOG_ERROR(GRPC_SERVER, "Failed to initialize hardware monitor");
      return false;
    }
    VLOG_DEBUG(GRPC_SERVER, "[DEBUG] Hardware monitor ready for CHE integration");
    VLOG_DEBUG(GRPC_SERVER, "[STARTUP] Hardware monitor initialized in {}ms", MillisecondsSince(start));
    VLOG_DEBUG(GRPC_SERVER, "[STARTUP] Starting background cache initialization...");
    TriggerDiskUpdate();
    TriggerMotherboardUpdate();
    running_ = true;
    stream_hub_->Start(StreamLimits(GrpcLimitsFromConfig(*Vantorix::ConfigManager::GetInstance().GetConfig())));
    // Set before the thread exists: the collector tests this flag on entering its loop and would
    // exit at once if it still read false.
    collector_running_ = true;
    // Assigning to a std::thread that is still joinable terminates the process, so this must not
    // run again while a collector is alive.
    collector_thread_ = std::thread(&HardwareMonitorServiceImpl::BackgroundCollector, this);
    VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Sensor collection thread started");
    VLOG_DEBUG(GRPC_SERVER, "[STARTUP] Service initialization completed in {}ms", MillisecondsSince(start));
    return true;
  } catch (const std::exception& e) {
    // Both flags are taken back because the failure may come after they were set, for instance
    // when the thread cannot be created. IsRunning then reports the service as stopped.
    running_ = false;
    collector_running_ = false;
    WriteCrashLog("Exception during hardware monitor initialization", &e);
    VLOG_ERROR(GRPC_SERVER, "Exception during hardware monitor initialization: {}", e.what());
    return false;
  } catch (...) {
    running_ = false;
    collector_running_ = false;
    WriteCrashLog("Unknown exception during hardware monitor initialization");
    VLOG_ERROR(GRPC_SERVER, "Unknown exception during hardware monitor initialization");
    return false;
  }
}

void HardwareMonitorServiceImpl::Shutdown() {
  running_ = false;
  stream_hub_->Stop();
  {
    // The flag changes under the mutex that CollectorSleep waits with. Otherwise the change and
    // the notify could fall between its test of the flag and its wait, and the join below would
    // last for the rest of that sleep, which can be close to a minute.
    std::lock_guard<std::mutex> lock(collector_wait_mutex_);
    collector_running_ = false;
  }
  collector_wake_.notify_all();
  // After the first join the thread is no longer joinable, so a later call, such as the
  // destructor's after an explicit Shutdown, skips this.
  if (collector_thread_.joinable()) {
    collector_thread_.join();
    VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Sensor collection thread stopped");
  }
}

bool HardwareMonitorServiceImpl::CollectorSleep(std::int64_t ms) {
  std::unique_lock<std::mutex> lock(collector_wait_mutex_);
  // wait_for returns the predicate's value: true means the collector was stopped, hence the
  // negation. The predicate also absorbs spurious wake-ups, and a stop that came before the call
  // returns without sleeping.
  return !collector_wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !collector_running_.load(); });
}

// The state that outlasts a cycle (the last process refresh, the first-cycle mark and the pending
// disk task) lives here and is passed by reference, so it survives a cycle that throws.
void HardwareMonitorServiceImpl::BackgroundCollector() {
  vantorix::platform::SetCurrentThreadName("vx-collector");
  VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Collector thread started, starting immediate collection...");
  EngineFeedRecorder::Active();  // a test's recording counts its time from here
  // Both poll settings are read once, so a configuration changed later has no effect on a running
  // collector.
  const auto config = Vantorix::ConfigManager::GetInstance().GetConfig();
  const std::int64_t process_interval_ms = std::clamp<std::int64_t>(config->PROCESS_POLL_MS, 100, 60000);
  const std::uint32_t hardware_poll_ms = config->HARDWARE_POLL_MS;
  auto last_process_refresh = Clock::now();
  bool first_cycle = true;
  std::future<TelemetrySnapshot> pending_disk_task;

  while (collector_running_.load()) {
    try {
      RunCollectorCycle(hardware_poll_ms, process_interval_ms, last_process_refresh, first_cycle, pending_disk_task);
    } catch (const std::exception& e) {
      VLOG_ERROR(GRPC_SERVER, "[BACKGROUND] Collection error: {}", e.what());
      // A throwing cycle never reaches its own sleep, so this pause keeps a lasting fault from
      // spinning the loop and flooding the log.
      CollectorSleep(100);
    } catch (...) {
      VLOG_ERROR(GRPC_SERVER, "[BACKGROUND] Collection error: unknown exception");
      CollectorSleep(100);
    }
  }
  VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Collector thread exiting");
  // The task reads the disks through this object. Waiting here makes the join in Shutdown cover it
  // too.
  if (pending_disk_task.valid()) pending_disk_task.wait();
}

// One cycle reads the parts, merges disk data, publishes the snapshot to the cache and the HTTP
// server, feeds the engine when due, and sleeps for what remains of the target. An exception
// leaves the steps after it undone until the next cycle.
void HardwareMonitorServiceImpl::RunCollectorCycle(std::uint32_t hardware_poll_ms, std::int64_t process_interval_ms,
                                                   Clock::time_point& last_process_refresh, bool& first_cycle,
                                                   std::future<TelemetrySnapshot>& pending_disk_task) {
  const auto cycle_start = Clock::now();
  TelemetrySnapshot snapshot;
  FillCurrentTimestamp(snapshot.mutable_timestamp());
  hardware_monitor_->StartSensorCycle();

  std::future<TelemetrySnapshot> new_disk_task;
  if (first_cycle) {
    VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] First collection - minimal data for instant display");
    // Kept as the pending task, so the first cycle does not wait for the disks. If it is not ready
    // at the merge below, the snapshot takes its disks from the cache, provided the trigger
    // started in Initialize has filled it by then.
    pending_disk_task = disk_worker_.Submit([this] { return CollectDiskSnapshot(); });
    auto network_task = std::async(std::launch::async, [this] {
      vantorix::platform::SetCurrentThreadName("vx-network");
      TelemetrySnapshot part;
      PopulateNetworkTelemetry(&part);
      return part;
    });
    auto motherboard_task = std::async(std::launch::async, [this] {
      vantorix::platform::SetCurrentThreadName("vx-motherboard");
      TelemetrySnapshot part;
      PopulateMotherboardTelemetry(&part);
      return part;
    });
    PopulateCpuTelemetry(&snapshot);
    PopulateMemoryTelemetry(&snapshot);
    PopulateGpuTelemetry(&snapshot);
    // Cleared only after the reads above have succeeded: if one throws, the next cycle is treated
    // as the first again.
    first_cycle = false;
    // The first snapshot carries neither part: the tasks only warm the
    // monitors' rate bases and caches. Dropping a handle waits for its task.
    motherboard_task = {};
    network_task = {};
  } else {
    const std::string view = GetActiveViewName();
    bool start_disk = false;
    {
      std::lock_guard<std::mutex> lock(disk_cache_->lock);
      const auto age = MillisecondsSince(disk_cache_->updated_at);
      // The dashboard and disk views ask for a new reading every cycle. In the other views the
      // disks are read only once the cache is more than 60 seconds old.
      start_disk = view == "dashboard" || view == "disk" || age > 60000;
      if (age > 60000) VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Disk cache is stale ({}ms)", age);
    }
    // One disk task at a time: while an earlier one still runs, its result is
    // merged when ready and no second task piles up behind it.
    if (start_disk && pending_disk_task.valid()) start_disk = false;
    if (start_disk) {
      VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Starting async disk collection (view: {})", view);
      new_disk_task = disk_worker_.Submit([this] { return CollectDiskSnapshot(); });
    } else {
      VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Skipping disk collection (view: {})", view);
    }
    PopulateCpuTelemetry(&snapshot);
    PopulateGpuTelemetry(&snapshot);
    PopulateMemoryTelemetry(&snapshot);
    PopulateNetworkTelemetry(&snapshot);
    PopulateMotherboardTelemetry(&snapshot);
  }

  // Runs before the snapshot is copied or pushed, so that both copies carry the disk rows.
  MergeDiskData(&snapshot, pending_disk_task, new_disk_task);

  {
    // Copied before the engine's process rows are added further down, so those rows do not appear
    // in the cached snapshot.
    std::lock_guard<std::mutex> lock(cached_snapshot_mutex_);
    *cached_snapshot_ = snapshot;
  }
  // Set after the copy, so whoever reads true finds a snapshot that has been filled.
  has_cached_snapshot_ = true;

  // Comes before the engine feed's due test: on the process's first cycle it sets the feed's start
  // time, which puts the first feed at least five seconds later.
  CheckInventory(snapshot);
  PushToHttpServer(snapshot);

  if (ProcessWideDue(&CollectorProcessState::last_engine_feed, Clock::now(), std::chrono::seconds(5))) {
    if (hardware_monitor_) {
      // The whole processor view: a process whose unlisted children keep the
      // processor busy may show little of its own and sit far down it.
      for (const auto& info :
           FeedProcesses(hardware_monitor_->GetTopProcesses(0, std::numeric_limits<std::uint64_t>::max()),
                         hardware_monitor_->GetTopDiskProcesses(kFeedDiskProcesses),
                         hardware_monitor_->GetTopProcesses(2, kFeedMemoryProcesses))) {
        ToProcessMetrics(info, snapshot.add_top_processes());
      }
    }
    // The user's snapshot (cached and pushed above) keeps the disk task's
    // reading; the engine's disk rows cover this batch's own interval.
    SendTelemetryToCHE(snapshot, engine_disk_meter_.TakeForBatch());
  }

  // Covers the push and the engine feed as well as the reading, so their cost is taken off the
  // sleep instead of stretching the period.
  const std::int64_t elapsed = MillisecondsSince(cycle_start);
  VLOG_DEBUG(GRPC_SERVER, "[{}] [BACKGROUND] Collection completed in {}ms", Vantorix::FormatLocalTimestamp(), elapsed);
  completed_cycles_.fetch_add(1);

  const auto refresh_now = Clock::now();
  // Tested once per cycle, so the real interval is rounded up to a cycle's end: with 3000 ms asked
  // and cycles of 2000 ms, refreshes come about every 4000 ms. The trigger waits for its previous
  // task, so a slow process refresh can hold the collector here.
  if (Vantorix::WholeMilliseconds(refresh_now - last_process_refresh) >= process_interval_ms) {
    TriggerProcessUpdate();
    last_process_refresh = refresh_now;
  }

  std::int32_t view_value;
  {
    // Read at the end of the cycle, so a view chosen while it ran already sets this sleep. A
    // change made during the sleep does not wake the collector and counts from the next cycle.
    std::lock_guard<std::mutex> lock(view_mutex_);
    view_value = active_view_;
  }
  const std::int64_t target = CollectorTargetMs(hardware_poll_ms, view_value);
  std::int64_t sleep_ms = target - elapsed;
  // At least 100 ms of rest follow every cycle. With a target of 1950 ms, a cycle of 300 ms sleeps
  // 1650, while one of 1900 ms would leave 50 and sleeps 100 instead.
  if (sleep_ms < 100) {
    if (elapsed > target) VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Collection took {}ms (target: {}ms)", elapsed, target);
    sleep_ms = 100;
  }
  CollectorSleep(sleep_ms);
}

// Disk rows come from the first source that has them: the task left over from an earlier cycle, or
// the one started in this cycle. The cache serves when neither gave a result and no new task was
// started.
void HardwareMonitorServiceImpl::MergeDiskData(TelemetrySnapshot* snapshot,
                                               std::future<TelemetrySnapshot>& pending_disk_task,
                                               std::future<TelemetrySnapshot>& new_disk_task) {
  bool merged = false;
  if (IsReady(pending_disk_task)) {
    try {
      // get() empties the future even when it rethrows the task's exception, so a failed reading
      // does not stop a later cycle from starting a new one.
      TelemetrySnapshot disk = pending_disk_task.get();
      MergeDiskSnapshot(disk, snapshot);
      StoreDiskCache(disk);
      engine_disk_meter_.NoteDiskReading(disk);
      VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Disk data from previous collection added");
      merged = true;
    } catch (const std::exception& e) {
      VLOG_ERROR(GRPC_SERVER, "[BACKGROUND] Failed to get pending disk data: {}", e.what());
    }
  }
  if (new_disk_task.valid()) {
    // A task started in this cycle may hold the collector for half a second at most. A slower one
    // becomes the pending task, and its result is merged in a later cycle.
    if (new_disk_task.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) {
      try {
        TelemetrySnapshot disk = new_disk_task.get();
        if (merged) {
          VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Fresh disk data ready but skipped to avoid duplicates this cycle");
        } else {
          MergeDiskSnapshot(disk, snapshot);
          engine_disk_meter_.NoteDiskReading(disk);
          VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Fresh disk data added to snapshot");
        }
        StoreDiskCache(disk);
      } catch (const std::exception& e) {
        VLOG_ERROR(GRPC_SERVER, "[BACKGROUND] Failed to get disk data: {}", e.what());
      }
    } else {
      // No task is pending here: a new one starts only when none is.
      pending_disk_task = std::move(new_disk_task);
      VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Disk collection still running, will check next cycle");
    }
    return;
  }
  if (!merged) {
    std::lock_guard<std::mutex> lock(disk_cache_->lock);
    // CollectDiskSnapshot always sets a timestamp, so a missing one means that nothing has been
    // stored yet.
    if (disk_cache_->snapshot.has_timestamp()) {
      for (const auto& device : disk_cache_->snapshot.storage_devices()) *snapshot->add_storage_devices() = device;
      VLOG_DEBUG(GRPC_SERVER, "[BACKGROUND] Using cached disk data (age: <commented>ms)");
    }
  }
}

// Data and time change under one lock, so no reader pairs new devices with an old age.
// TriggerDiskUpdate's task writes the same cache, and the later of the two stores wins.
void HardwareMonitorServiceImpl::StoreDiskCache(const TelemetrySnapshot& disk_snapshot) {
  std::lock_guard<std::mutex> lock(disk_cache_->lock);
  disk_cache_->snapshot = disk_snapshot;
  disk_cache_->updated_at = Clock::now();
}

// Decides under the process-wide lock whether this collector is to store the inventory, stores it
// without the lock, then takes the lock again to note the outcome. The work falls to the collector
// that sets inventory_storing.
void HardwareMonitorServiceImpl::CheckInventory(const TelemetrySnapshot& snapshot) {
  auto& state = ProcessState();
  bool real_graphics = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto now = collector_options_.clock->SteadyNow();
    if (!state.initialised) {
      state.initialised = true;
      state.last_inventory_check = now;
      // Taken from Clock, not from the injected clock, because ProcessWideDue compares it with
      // Clock's time. The two may differ in a test.
      state.last_engine_feed = Clock::now();
    }
    const auto elapsed_s = std::chrono::duration_cast<std::chrono::seconds>(now - state.last_inventory_check).count();
    ++state.check_counter;
    if (state.check_counter <= 20) {
      VLOG_DEBUG(
          GRPC_SERVER, "[DEBUG] DB Write Check #{}: elapsed={}s, last_write={}", state.check_counter, elapsed_s,
          std::chrono::duration_cast<std::chrono::seconds>(state.last_inventory_check.time_since_epoch()).count());
    }
    // While the database is not ready the check time is not moved on, so once 60 seconds have
    // passed every cycle asks again and the store is not put off by another minute.
    if (elapsed_s < 60 || !GrpcDatabaseOps::IsDatabaseReady()) return;
    state.last_inventory_check = now;
    if (state.inventory_stored || state.inventory_storing) return;
    if (snapshot.gpus_size() > 0) {
      const auto& gpu = snapshot.gpus(0);
      const std::string& id = gpu.device_id();
      // An empty id and the two literal names do not count as a real graphics device, unless the
      // device reports video memory in use.
      real_graphics = (!id.empty() && id != "GPU0" && id != "GPU Not Detected") || gpu.vram_usage_mb() > 0;
    }
    ++state.graphics_wait_counter;
    // Without a real device the first two due checks only count, and the third stores anyway. As
    // checks are at least 60 seconds apart, a machine without one gets its inventory after about
    // three minutes.
    if (!real_graphics && state.graphics_wait_counter < 3) return;
    state.inventory_storing = true;
  }
  // The store reads every disk (smartctl among the sources) and may take
  // long: it runs outside the process-wide lock, which every collector's
  // pushes and feeds take at each cycle.
  bool stored = false;
  try {
    if (collector_options_.inventory_store) {
      collector_options_.inventory_store([this] { StoreInventoryToDatabase(); });
    } else {
      StoreInventoryToDatabase();
    }
    // Reached only when the store did not throw. After a failure inventory_stored stays false, and
    // a check at least 60 seconds later tries again.
    stored = true;
    VLOG_INFO(GRPC_SERVER, "[{}] Hardware inventory stored {}", Vantorix::FormatLocalTimestamp(),
              real_graphics ? "with GPU data" : "after timeout");
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}] [DB] ERROR storing inventory: {}", Vantorix::FormatLocalTimestamp(), e.what());
  } catch (...) {
    VLOG_ERROR(GRPC_SERVER, "[{}] [DB] CRITICAL: Unknown exception in inventory storage!",
               Vantorix::FormatLocalTimestamp());
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  // Cleared on failure as well. Left set, it would keep every collector of the process from
  // storing the inventory again.
  state.inventory_storing = false;
  if (stored) state.inventory_stored = true;
}

void HardwareMonitorServiceImpl::PushToHttpServer(const TelemetrySnapshot& snapshot) {
  // Loaded once, so the null test holds for every use below even if SetPushTarget changes the
  // pointer meanwhile. The target is not owned and must stay alive until a push that has begun is
  // over.
  HttpPushTarget* target = push_server_.load();
  if (!target) return;
  SSEBroadcaster::BroadcastUpdate(*target, *this, snapshot);
  const auto now = Clock::now();
  // Alerts and summary have separate timers but share one time value. An empty text or an error
  // still uses up the turn, and an error in the alerts does not keep the summary from being sent.
  if (ProcessWideDue(&CollectorProcessState::last_alerts_push, now, std::chrono::seconds(5))) {
    try {
      const std::string json = SSEBroadcaster::BuildAlertsJson();
      if (!json.empty()) target->BroadcastEvent("alerts", json);
    } catch (const std::exception& e) {
      VLOG_WARN(GRPC_SERVER, "[SSE] Alerts broadcast error: {}", e.what());
    } catch (...) {
      VLOG_WARN(GRPC_SERVER, "[SSE] Alerts broadcast error: unknown exception");
    }
  }
  if (ProcessWideDue(&CollectorProcessState::last_summary_push, now, std::chrono::seconds(5))) {
    try {
      const std::string json = GetCHESummary();
      if (!json.empty()) target->BroadcastEvent("che-summary", json);
    } catch (const std::exception& e) {
      VLOG_WARN(GRPC_SERVER, "[SSE] CHE summary broadcast error: {}", e.what());
    } catch (...) {
      VLOG_WARN(GRPC_SERVER, "[SSE] CHE summary broadcast error: unknown exception");
    }
  }
}

// ---- triggers and caches

void HardwareMonitorServiceImpl::StartTrigger(TriggerTask& slot, const char* what,
                                              TelemetrySnapshot (HardwareMonitorServiceImpl::*collect)(),
                                              SnapshotCache& cache) {
  // Held while waiting, so concurrent triggers of the same kind line up and one slot never has two
  // tasks running.
  std::lock_guard<std::mutex> lock(slot.lock);
  if (slot.task.valid()) slot.task.wait();
  slot.task = slot.worker.Submit([this, what, collect, &cache] {
    try {
      // Collected before the cache lock is taken: readers keep getting the old data during a slow
      // read, and a failed one leaves the cache as it was.
      TelemetrySnapshot part = (this->*collect)();
      std::lock_guard<std::mutex> cache_lock(cache.lock);
      cache.snapshot = std::move(part);
      cache.updated_at = Clock::now();
    } catch (const std::exception& e) {
      VLOG_ERROR(GRPC_SERVER, "[{}] [ERROR] {} background update failed: {}", Vantorix::FormatLocalTimestamp(), what,
                 e.what());
    } catch (...) {
      VLOG_ERROR(GRPC_SERVER, "[{}] [ERROR] {} background update failed: unknown exception",
                 Vantorix::FormatLocalTimestamp(), what);
    }
  });
}

void HardwareMonitorServiceImpl::TriggerDiskUpdate() {
  StartTrigger(disk_update_task_, "Disk", &HardwareMonitorServiceImpl::CollectDiskSnapshot, *disk_cache_);
}
void HardwareMonitorServiceImpl::TriggerMotherboardUpdate() {
  StartTrigger(motherboard_update_task_, "Motherboard", &HardwareMonitorServiceImpl::CollectMotherboardSnapshot,
               *motherboard_cache_);
}
void HardwareMonitorServiceImpl::TriggerProcessUpdate() {
  StartTrigger(process_update_task_, "Process", &HardwareMonitorServiceImpl::CollectProcessSnapshot, *process_cache_);
}

TelemetrySnapshot HardwareMonitorServiceImpl::CollectDiskSnapshot() {
  TelemetrySnapshot s;
  FillCurrentTimestamp(s.mutable_timestamp());
  PopulateStorageTelemetry(&s);
  return s;
}
TelemetrySnapshot HardwareMonitorServiceImpl::CollectMotherboardSnapshot() {
  TelemetrySnapshot s;
  FillCurrentTimestamp(s.mutable_timestamp());
  PopulateMotherboardTelemetry(&s);
  return s;
}
TelemetrySnapshot HardwareMonitorServiceImpl::CollectNetworkSnapshot() {
  TelemetrySnapshot s;
  PopulateNetworkTelemetry(&s);
  return s;
}
TelemetrySnapshot HardwareMonitorServiceImpl::CollectProcessSnapshot() {
  TelemetrySnapshot s;
  FillCurrentTimestamp(s.mutable_timestamp());
  if (hardware_monitor_) hardware_monitor_->UpdateProcesses();
  PopulateMultiViewProcessTelemetry(&s);
  return s;
}

// The lock is held during the collection, so callers arriving together wait for one reading and
// share it. With a collection of 20 ms, calls at 0, 500 and 1000 ms read, reuse the cache (480 ms
// old) and read again (980 ms old).
TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedNetworkSnapshot() {
  std::lock_guard<std::mutex> lock(network_cache_->lock);
  if (Clock::now() - network_cache_->updated_at >= std::chrono::milliseconds(950)) {
    TelemetrySnapshot fresh = CollectNetworkSnapshot();
    network_cache_->snapshot = fresh;
    network_cache_->updated_at = Clock::now();
    return fresh;
  }
  return network_cache_->snapshot;
}

// Works like the network getter with a limit of 1500 ms. The process trigger fills the same cache,
// so while it runs often enough this call only copies.
TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedProcessSnapshot() {
  std::lock_guard<std::mutex> lock(process_cache_->lock);
  if (Clock::now() - process_cache_->updated_at >= std::chrono::milliseconds(1500)) {
    TelemetrySnapshot fresh = CollectProcessSnapshot();
    process_cache_->snapshot = fresh;
    process_cache_->updated_at = Clock::now();
    return fresh;
  }
  return process_cache_->snapshot;
}

// Returns an empty message before the first refresh. It does not rebuild, but it may wait while
// GetCachedProcessSnapshot does so under the same lock.
TelemetrySnapshot HardwareMonitorServiceImpl::PeekProcessCache() {
  std::lock_guard<std::mutex> lock(process_cache_->lock);
  return process_cache_->snapshot;
}

std::vector<hardware::DiskInfo> HardwareMonitorServiceImpl::GetCachedDiskInfo() {
  std::lock_guard<std::mutex> lock(disk_info_mutex_);
  const auto now = Clock::now();
  // An empty list is never treated as cached, so while no disk is reported every call reads again.
  if (now - disk_info_updated_at_ >= std::chrono::seconds(20) || disk_info_cache_.empty()) {
    disk_info_cache_ = hardware_monitor_->GetStorageInfo();
    // Stamped with the time before the read, so the read counts towards the 20 seconds: one of 4
    // seconds leaves 16 of reuse.
    disk_info_updated_at_ = now;
    const std::int64_t ms = MillisecondsSince(now);
    if (ms > 3000) {
      VLOG_ERROR(GRPC_SERVER, "[DISK] Disk info collection took {}ms", ms);
    } else if (ms > 300) {
      VLOG_WARN(GRPC_SERVER, "[DISK] Disk info collection took {}ms", ms);
    }
  }
  return disk_info_cache_;
}

// ---- active view

std::string HardwareMonitorServiceImpl::GetActiveViewName() {
  std::lock_guard<std::mutex> lock(view_mutex_);
  return ActiveViewName(active_view_);
}

// The triggers below test the name as given, not the parsed view: an unknown name selects the
// dashboard's interval but starts no refresh.
void HardwareMonitorServiceImpl::SetActiveView(const std::string& view_name) {
  std::int32_t view = kViewDashboard;
  ParseActiveView(view_name, &view);
  {
    std::lock_guard<std::mutex> lock(view_mutex_);
    active_view_ = view;
  }
  VLOG_DEBUG(GRPC_SERVER, "[GRPC] Active view changed to: {} - Update interval: {}", view_name,
             view == kViewDashboard ? "2s (optimized)" : "1s (detail mode)");
  // Triggers start after the view lock is released: a trigger waits for its
  // previous task, and the collector must not wait on the view that long.
  if (view_name == "dashboard" || view_name == "disk") TriggerDiskUpdate();
  // The collector's cycles read the motherboard straight into their snapshot and leave
  // motherboard_cache_ alone, so opening this view refreshes that cache.
  if (view_name == "motherboard") TriggerMotherboardUpdate();
}

}  // namespace vantorix::service
