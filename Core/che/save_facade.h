#pragma once
// What the save manager reads from the analysis engine and its models, and
// the savers it calls on them. The engine implements it; each model may be
// absent, which its Has* member reports.
//
// Thread safety: the members are called from the save thread, the database
// writer thread and the engine's stopping thread; each implementation takes
// its own locks. The model savers are never called twice at once for the
// same file (the manager holds its model-file lock around them).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Vantorix::CHE {

// The means of the engine's contextual baselines.
struct BaselineSnapshot {
  double cpu = 0.0;
  double memory = 0.0;
  double gpu = 0.0;
  double disk = 0.0;
  double network = 0.0;
  double confidence = 0.0;
  int sample_count = 0;
};

struct EngineStatistics {
  int total_samples_processed = 0;
  int total_anomalies_detected = 0;
  int patterns_learned = 0;
  double overall_accuracy = 1.0;
  double lstm_loss = 0.5;
};

struct RecentAnomaly {
  std::int64_t timestamp = 0;  // seconds since 1970
  std::string component_type;
  std::string component_id;
  std::string anomaly_type;
  int severity = 0;
  double confidence = 0.0;
  std::string description;
  bool resolved = false;
};

// Times of both pattern kinds: 100-nanosecond units since 1970.
struct TemporalPatternRecord {
  std::string pattern_id;
  int granularity = 0;
  int hour_of_day = -1;  // -1 = any, as the three below
  int day_of_week = -1;
  int day_of_month = -1;
  int month_of_year = -1;
  double cpu_min = 0.0, cpu_max = 0.0, cpu_typical = 0.0;
  double memory_min = 0.0, memory_max = 0.0, memory_typical = 0.0;
  double disk_min = 0.0, disk_max = 0.0;
  double network_min = 0.0, network_max = 0.0;
  int occurrence_count = 0;
  double confidence = 0.0;
  std::int64_t last_matched = 0;
  std::int64_t created_at = 0;
  std::string description;
  bool enabled = true;
};

struct ActivityPatternRecord {
  std::string pattern_id;
  std::string activity_name;
  double peak_cpu = 0.0;
  double peak_memory = 0.0;
  double peak_disk = 0.0;
  int typical_duration_seconds = 0;
  int sample_count = 0;
  double confidence = 0.0;
  bool user_labeled = false;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
};

// The model folder: che_ai in the data folder.
std::filesystem::path GetCheAiDirectory();

class SaveFacade {
 public:
  virtual ~SaveFacade() = default;

  virtual BaselineSnapshot GetBaselineSnapshot() = 0;
  virtual EngineStatistics GetStatistics() = 0;
  // The learning phase's confidence figure (0 to 1).
  virtual double GetLearningConfidence() = 0;
  // The newest kept anomalies up to limit, oldest first.
  virtual std::vector<RecentAnomaly> GetRecentAnomalies(int limit) = 0;
  // Queues the engine's own state-history row.
  virtual void SaveStateHistoryToDatabase() = 0;

  virtual bool HasPatternMemory() = 0;
  virtual std::vector<TemporalPatternRecord> GetTemporalPatterns() = 0;
  virtual std::vector<ActivityPatternRecord> GetActivityPatterns() = 0;

  virtual bool HasBehavioralCollector() = 0;
  // Queues the signature writes.
  virtual void SaveBehavioralSignatures() = 0;

  virtual bool HasThresholdManager() = 0;
  // Queues one write per threshold set.
  virtual void SaveAllThresholds() = 0;

  // The model savers write the whole file at the final path atomically
  // (temporary file, fsync, rename; mode 0600) and report whether it was
  // written; on false the previous file is left as it was.
  virtual bool HasLstm() = 0;
  virtual bool IsLstmTrained() = 0;
  virtual bool SaveLstmModel(const std::filesystem::path& path) = 0;
  virtual bool HasNeuralNetwork() = 0;
  virtual bool SaveNeuralNetwork(const std::filesystem::path& path) = 0;

  virtual std::filesystem::path ModelFolder() { return GetCheAiDirectory(); }
};

}  // namespace Vantorix::CHE
