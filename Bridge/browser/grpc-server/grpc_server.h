#pragma once
// HardwareMonitorServiceImpl: the gRPC service vantorix.HardwareMonitorService
// and the background collector behind it.
//
// The collector is one thread: every cycle it reads the machine into a new
// TelemetrySnapshot, merges disk data from asynchronous tasks, keeps a copy
// for instant answers, stores the hardware inventory once per process run,
// pushes the snapshot to the HTTP server (when one is attached) and sleeps for
// the interval the user interface's active view asks for. Sub-snapshots of the
// slow parts (disks, motherboard, network, processes) live in caches of their
// own, refreshed by triggers that run on asynchronous tasks.
//
// StreamTelemetry is served by the callback API through a TelemetryStreamHub:
// open streams hold no thread and share collected snapshots; the other
// methods are synchronous. The gRPC server calls these methods through
// HardwareMonitorGrpcService (hardware_monitor_grpc_service.h), the generated
// service's subclass. This header only declares the messages and gRPC types it
// names, so its includers parse no generated code: a file that touches a
// message includes its .pb.h (or the gRPC headers) itself.
//
// Thread safety: the RPC handlers and the public getters may be called from
// any thread at once; each cache has its own lock and no lock of this class is
// held while another is taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/engine_disk_meter.h"
#include "Bridge/browser/grpc-server/engine_feed.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/shared-utils/change_access.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/task_worker.h"
#include "proto/messages_fwd.h"

namespace google::protobuf {
class Timestamp;
}

namespace grpc {
class ByteBuffer;
class CallbackServerContext;
class ServerContext;
class ServerContextBase;
class ServerUnaryReactor;
class Status;
template <class Response>
class ServerWriteReactor;
}  // namespace grpc

namespace vantorix::service {

class HttpPushTarget;
class MonitorProcessSource;
class TelemetryStreamHub;

// The user interface's current page; sets the collector's interval.
enum ActiveView : std::int32_t {
  kViewDashboard = 0,
  kViewCpu = 1,
  kViewGpu = 2,
  kViewMemory = 3,
  kViewNetwork = 4,
  kViewDisk = 5,
  kViewMotherboard = 6,
};

// "dashboard", "cpu", ... ; "dashboard" for any other value.
const char* ActiveViewName(std::int32_t view);
// The view of an exact, case-sensitive name; false when the name is unknown.
bool ParseActiveView(const std::string& name, std::int32_t* view);

// The collector's sleep target for one cycle: HARDWARE_POLL_MS clamped to
// 2000..60000 in the dashboard view and 100..60000 in every other view, 50 ms
// under that, at least 100.
std::int64_t CollectorTargetMs(std::uint32_t hardware_poll_ms, std::int32_t view);

// Storage summary over all disk records.
struct StorageTotals {
  double total_gb = 0;
  double used_gb = 0;
  double free_gb = 0;
  double average_temperature = 0;
  double usage_percent = 0;
};
StorageTotals ComputeStorageTotals(const std::vector<hardware::DiskInfo>& disks);
// The eleven "storage_*" entries of a snapshot's data_sources, ordered by key.
std::map<std::string, std::string> BuildStorageSummary(const std::vector<hardware::DiskInfo>& disks,
                                                       const StorageTotals& totals);

// The one conversion of a process record into a ProcessMetrics message. The
// memory fields carry the MiB figure times 1024, the rates MiB/s.
void ToProcessMetrics(const hardware::ProcessInfo& info, ProcessMetrics* metrics);

// The current calendar time, seconds and nanoseconds (100-ns resolution).
void FillCurrentTimestamp(google::protobuf::Timestamp* timestamp);

// What tests of the collector choose besides the facade's options.
struct CollectorOptions {
  // The clock of the once-a-minute inventory check; SystemClock() when null.
  const Vantorix::Clock* clock = nullptr;
  // Runs the inventory store, which it is handed; empty runs it directly.
  // A test wraps it to hold the store while other collectors go on.
  std::function<void(const std::function<void()>& store)> inventory_store;
};

class HardwareMonitorServiceImpl final {
 public:
  HardwareMonitorServiceImpl();
  // Tests choose the facade's options (sensor program, network sources) and
  // the collector's (its inventory clock and store).
  explicit HardwareMonitorServiceImpl(hardware::HardwareMonitorOptions options, CollectorOptions collector = {});
  ~HardwareMonitorServiceImpl();
  HardwareMonitorServiceImpl(const HardwareMonitorServiceImpl&) = delete;
  HardwareMonitorServiceImpl& operator=(const HardwareMonitorServiceImpl&) = delete;

  // ---- RPCs
  // The request arrives as bytes: the reply's snapshots are serialised once
  // and shared by every stream.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamTelemetry(grpc::CallbackServerContext* context,
                                                              const grpc::ByteBuffer* request);
  grpc::Status GetHardwareInventory(grpc::ServerContext* context, const GetHardwareInventoryRequest* request,
                                    GetHardwareInventoryResponse* response);
  grpc::Status GetHistoricalTelemetry(grpc::ServerContext* context, const GetHistoricalTelemetryRequest* request,
                                      GetHistoricalTelemetryResponse* response);
  // Answered inline on the library's callback thread: it takes none of the
  // unary methods' threads, so a flood of other calls cannot refuse it. As
  // bytes, so that unreadable ones get the answer every other method gives.
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response);
  grpc::Status GetCpuProcesses(grpc::ServerContext* context, const GetCpuProcessesRequest* request,
                               GetCpuProcessesResponse* response);
  grpc::Status GetMemoryProcesses(grpc::ServerContext* context, const GetMemoryProcessesRequest* request,
                                  GetMemoryProcessesResponse* response);
  grpc::Status GetGpuProcesses(grpc::ServerContext* context, const GetGpuProcessesRequest* request,
                               GetGpuProcessesResponse* response);
  grpc::Status GetDiskProcesses(grpc::ServerContext* context, const GetDiskProcessesRequest* request,
                                GetDiskProcessesResponse* response);
  grpc::Status GetNetworkProcesses(grpc::ServerContext* context, const GetNetworkProcessesRequest* request,
                                   GetNetworkProcessesResponse* response);
  // Changes the service: served only to root or a member of the
  // administrator group (change_access.h); anyone else gets PERMISSION_DENIED.
  grpc::Status SetActiveView(grpc::ServerContext* context, const SetActiveViewRequest* request,
                             SetActiveViewResponse* response);
  grpc::Status GetDecisionRecords(grpc::ServerContext* context, const ListDecisionRecordsRequest* request,
                                  ListDecisionRecordsResponse* response);

  // ---- lifecycle
  // Starts the disk and motherboard refreshes, the collector and the stream
  // hub (with the GRPC_* stream limits of the configuration); true when the
  // collector runs. Called once.
  bool Initialize();
  // Ends every telemetry stream with OK (waiting about a second at most for
  // them) and stops the collector (its sleep wakes at once). Safe to call
  // more than once.
  void Shutdown();
  // After the gRPC server has shut down: ends the stream hub's thread, so
  // nothing of the service calls into the server once it is gone.
  void JoinStreams();
  bool IsRunning() const { return running_.load(); }

  // ---- in-process callers (GrpcServer, HTTP API)
  // The by-name setter: unknown names select the dashboard.
  void SetActiveView(const std::string& view_name);
  std::string GetActiveViewName();
  void SetPushTarget(HttpPushTarget* target) { push_server_.store(target); }

  TelemetrySnapshot CollectCurrentTelemetry();
  TelemetrySnapshot GetCurrentTelemetry();
  TelemetrySnapshot GetCurrentSensors();
  TelemetrySnapshot GetCurrentProcesses();
  std::string GetNetworkTelemetryJson();

  // The engine's status views over the process's engine (che_status_views.cpp):
  // JSON texts that always parse; see che_status_views.h.
  std::string GetCHELearningProgress();
  std::string GetCHEStatistics();
  std::string GetCHEStatus();
  std::string GetCHEv2Ensemble();
  std::string GetCHEv2Feedback();
  std::string GetCHEv2Thresholds();
  std::string GetCHESummary();
  void RefreshDiskDataWithReset();
  void StoreInventoryToDatabase();

  std::vector<hardware::DiskInfo> GetCachedDiskInfo();
  TelemetrySnapshot GetCachedNetworkSnapshot();
  TelemetrySnapshot GetCachedProcessSnapshot();
  // The process sub-snapshot as the last refresh left it, without a rebuild.
  TelemetrySnapshot PeekProcessCache();
  bool HasCachedSnapshot() const { return has_cached_snapshot_.load(); }

  void TriggerDiskUpdate();
  void TriggerMotherboardUpdate();
  void TriggerProcessUpdate();

  TelemetrySnapshot CollectDiskSnapshot();
  TelemetrySnapshot CollectMotherboardSnapshot();
  TelemetrySnapshot CollectNetworkSnapshot();
  TelemetrySnapshot CollectProcessSnapshot();

  // ---- populate operations (one part of a snapshot each)
  void PopulateCpuTelemetry(TelemetrySnapshot* snapshot);
  void PopulateGpuTelemetry(TelemetrySnapshot* snapshot);
  void PopulateMemoryTelemetry(TelemetrySnapshot* snapshot);
  void PopulateStorageTelemetry(TelemetrySnapshot* snapshot);
  void PopulateMotherboardTelemetry(TelemetrySnapshot* snapshot);
  void PopulateNetworkTelemetry(TelemetrySnapshot* snapshot);
  void PopulateProcessTelemetry(TelemetrySnapshot* snapshot);
  void PopulateMultiViewProcessTelemetry(TelemetrySnapshot* snapshot);

  // The engine feed (engine_feed.cpp): the snapshot's rows, with the given
  // disks' rows as its storage rows, as one engine batch and one per-process
  // call per top process. Called by the collector only; throws nothing.
  void SendTelemetryToCHE(const TelemetrySnapshot& snapshot, const std::vector<EngineDiskFigures>& disks);

  hardware::HardwareMonitor* GetHardwareMonitor() const { return hardware_monitor_.get(); }

  // Collector cycles finished since Initialize (tests and benchmarks).
  std::uint64_t CompletedCycles() const { return completed_cycles_.load(); }
  // Telemetry streams open now, and snapshots collected for them (tests and
  // benchmarks).
  std::size_t OpenTelemetryStreams() const;
  std::uint64_t StreamCollections() const;
  // Streams ended to make room for another account's (telemetry_stream.cpp).
  std::uint64_t DisplacedTelemetryStreams() const;

 private:
  // A sub-snapshot with its time and lock (grpc_server.cpp).
  struct SnapshotCache;

  void BackgroundCollector();
  void RunCollectorCycle(std::uint32_t hardware_poll_ms, std::int64_t process_interval_ms,
                         std::chrono::steady_clock::time_point& last_process_refresh, bool& first_cycle,
                         std::future<TelemetrySnapshot>& pending_disk_task);
  void MergeDiskData(TelemetrySnapshot* snapshot, std::future<TelemetrySnapshot>& pending_disk_task,
                     std::future<TelemetrySnapshot>& new_disk_task);
  void StoreDiskCache(const TelemetrySnapshot& disk_snapshot);
  void CheckInventory(const TelemetrySnapshot& snapshot);
  void PushToHttpServer(const TelemetrySnapshot& snapshot);
  // Sleeps up to ms; false when the collector was stopped meanwhile.
  bool CollectorSleep(std::int64_t ms);

  // For a method that changes the service: true when the caller's account
  // may; otherwise logs the refusal (at most once a minute per account).
  bool AdmitChange(const grpc::ServerContextBase& context, const char* method);

  template <typename Response>
  grpc::Status ServeTopProcesses(const char* tag, const char* rpc_name, int view, std::uint32_t limit,
                                 Response* response);

  CollectorOptions collector_options_;
  std::unique_ptr<hardware::HardwareMonitor> hardware_monitor_;
  std::unique_ptr<MonitorProcessSource> process_source_;
  std::chrono::steady_clock::time_point start_time_;

  std::int32_t active_view_ = kViewDashboard;
  std::mutex view_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> collector_running_{false};
  std::thread collector_thread_;
  std::mutex collector_wait_mutex_;
  std::condition_variable collector_wake_;

  // Never null; guarded by cached_snapshot_mutex_.
  std::unique_ptr<TelemetrySnapshot> cached_snapshot_;
  std::mutex cached_snapshot_mutex_;
  std::atomic<bool> has_cached_snapshot_{false};
  std::atomic<HttpPushTarget*> push_server_{nullptr};

  std::vector<hardware::DiskInfo> disk_info_cache_;
  std::chrono::steady_clock::time_point disk_info_updated_at_{};
  std::mutex disk_info_mutex_;

  // Never null.
  std::unique_ptr<SnapshotCache> disk_cache_;
  EngineDiskMeter engine_disk_meter_;  // collector thread only
  std::unique_ptr<SnapshotCache> motherboard_cache_;
  std::unique_ptr<SnapshotCache> network_cache_;
  std::unique_ptr<SnapshotCache> process_cache_;

  // One trigger's last task and the thread that runs its tasks; replacing
  // the task waits for the previous one.
  struct TriggerTask {
    explicit TriggerTask(const char* thread_name) : worker(thread_name) {}
    std::mutex lock;
    std::future<void> task;
    Vantorix::TaskWorker worker;
  };
  void StartTrigger(TriggerTask& slot, const char* what, TelemetrySnapshot (HardwareMonitorServiceImpl::*collect)(),
                    SnapshotCache& cache);
  TriggerTask disk_update_task_{"vx-disk-update"};
  TriggerTask motherboard_update_task_{"vx-mb-update"};
  TriggerTask process_update_task_{"vx-proc-update"};
  // The collector's disk part, which runs beside its cycle.
  Vantorix::TaskWorker disk_worker_{"vx-disk"};

  std::atomic<std::uint64_t> completed_cycles_{0};
  Vantorix::ChangeAccess change_access_;

  // Last: its thread collects through this object, so it goes first. Never
  // null.
  std::unique_ptr<TelemetryStreamHub> stream_hub_;
};

}  // namespace vantorix::service
