#pragma once
// Persists the analysis engine's learned state: model files, patterns,
// behavioural signatures, baselines, thresholds, learning metrics, state
// history and anomalies.
//
// The engine only requests saves; the manager's save thread spaces repeats of
// ordinary requests per type, takes batches of at most five (critical first)
// and hands each batch to the database writer, where its database saves run.
// Model files are written on the save thread itself, so a model save never
// holds up other database writes. Failed requests are retried up to three
// times; an idle manager saves on its own every auto-save interval; Stop runs
// the emergency save, hands every request still queued (retries included) to
// the writer and waits up to 10 s for it to drain.
//
// SQL: every statement has bound parameters; a save's statements run in one
// transaction on the writer thread, rolled back when any fails. A value that
// is not finite binds as NULL, and a row that would put one into a column
// that must not be NULL is left out with a warning.
//
// Thread safety: every public member may be called from any thread. The queue
// mutex guards the queues, the last-save times and the pointers; it is never
// held while a save runs. The model-file lock keeps two model saves (a batch
// and the emergency save at stop) from writing the same file at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Core/che/save_facade.h"
#include "Core/che/save_types.h"
#include "Core/database/db_value.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

class AISaveManager {
 public:
  // The clock spaces requests and times the automatic save; it must outlive
  // the manager.
  explicit AISaveManager(const Clock& clock = SystemClock());
  ~AISaveManager();
  AISaveManager(const AISaveManager&) = delete;
  AISaveManager& operator=(const AISaveManager&) = delete;

  // Neither is owned; null is accepted (saves that need one then fail).
  void Initialize(SaveFacade* engine, Database::DbOperationsHandler* db_handler);
  bool IsReady() const { return ready_; }
  void Start();
  void Stop();

  void RequestSave(SaveType type, bool critical = false);
  void RequestSaves(const std::vector<SaveType>& types, bool critical = false);

  void SetAutoSaveEnabled(bool enabled) { auto_save_enabled_ = enabled; }
  // Seconds; the save thread never waits less than 1 s.
  void SetAutoSaveInterval(int seconds) { auto_save_interval_ = seconds; }
  void SetCheckpointThreshold(int requests) { checkpoint_threshold_ = requests; }

  // The save operations; true when saved.
  bool SaveAIModels();
  bool SavePatterns();
  bool SaveBehavioralSignatures();
  bool SaveBaselines();
  bool SaveThresholds();
  bool SaveLearningMetrics();
  bool SaveStateHistory();
  bool SaveAnomalies();
  bool SaveFullCheckpoint();
  // Models, learning metrics and thresholds on the calling thread, stopping
  // at the first failure. False before Initialize.
  bool EmergencySave();

  static std::string SaveTypeToString(SaveType type) { return CHE::SaveTypeToString(type); }
  // Size in bytes; 0 when the file cannot be opened.
  static std::int64_t GetFileSize(const std::filesystem::path& path);
  // Why the last failing save operation failed.
  std::string GetLastError() const;

  // Tests: replaces the operation that carries out each request (a fake
  // operation); set before Start.
  void SetOperationForTesting(std::function<bool(const SaveRequest&)> operation);

  struct BoundStatement {
    std::string sql;
    Database::DbParams params;
  };

 private:
  struct Lifeline;

  void SaveThreadFunction();
  // Up to five requests, critical first. Caller holds queue_mutex_.
  std::vector<SaveRequest> TakeBatch();
  // Model saves run here; the rest goes to the writer as one task.
  void HandOver(std::vector<SaveRequest> batch);
  // Hands every queued request over, in batches.
  void FlushQueues();
  bool ExecuteSaveRequest(const SaveRequest& request);
  bool RunOperation(SaveType type);
  // Runs the request; a failure is queued again until the retries run out.
  void RunWithRetry(SaveRequest request);
  // On the writer thread, after each batch.
  void CountProcessed(std::size_t requests);

  bool ExecuteSQL(const BoundStatement& statement, const std::string& operation);
  bool ExecuteTransaction(const std::vector<BoundStatement>& statements, const std::string& operation);
  bool RunStatements(const std::vector<BoundStatement>& statements, bool in_transaction, const std::string& operation);
  void CheckpointWAL();
  void OptimizeDatabase();

  SaveFacade* Engine();
  Database::DbOperationsHandler* DbHandler();
  void SetLastError(const std::string& text);
  bool DatabaseSaveReady(SaveFacade** engine);

  const Clock& clock_;
  SaveFacade* engine_ = nullptr;                         // guarded by queue_mutex_
  Database::DbOperationsHandler* db_handler_ = nullptr;  // guarded by queue_mutex_
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::unique_ptr<std::thread> save_thread_;  // Start and Stop only

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<SaveRequest> normal_queue_;                       // guarded by queue_mutex_
  std::deque<SaveRequest> critical_queue_;                     // guarded by queue_mutex_
  std::unordered_map<SaveType, Clock::SteadyTime> last_save_;  // guarded by queue_mutex_
  Clock::SteadyTime last_auto_save_{};                         // guarded by queue_mutex_
  std::function<bool(const SaveRequest&)> operation_override_;

  std::atomic<int> auto_save_interval_{30};
  std::atomic<int> max_retries_{3};
  std::atomic<bool> auto_save_enabled_{true};
  std::atomic<int> checkpoint_threshold_{100};
  int processed_since_checkpoint_ = 0;  // writer thread only

  mutable std::mutex error_mutex_;
  std::string last_error_;  // guarded by error_mutex_
  std::mutex model_file_mutex_;

  // Queued tasks reach the manager through this; the destructor cuts it, so
  // a task that runs later does nothing.
  std::shared_ptr<Lifeline> lifeline_;
};

}  // namespace Vantorix::CHE
