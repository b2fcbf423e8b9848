#pragma once
// An engine for the save manager's tests: fixed figures, patterns and
// anomalies, and model writers that write through the atomic file writer as
// the real models do. Every member may be changed by the test while the
// manager is stopped; the counters may be read at any time.

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/save_facade.h"
#include "Platform/atomic_file.h"

namespace Vantorix::CHE::testing {

class FakeSaveFacade : public SaveFacade {
 public:
  BaselineSnapshot GetBaselineSnapshot() override { return baseline; }
  EngineStatistics GetStatistics() override { return statistics; }
  double GetLearningConfidence() override { return learning_confidence; }
  std::vector<RecentAnomaly> GetRecentAnomalies(int limit) override {
    if (static_cast<int>(anomalies.size()) <= limit) return anomalies;
    return {anomalies.end() - limit, anomalies.end()};
  }
  void SaveStateHistoryToDatabase() override { ++state_history_saves; }

  bool HasPatternMemory() override { return has_pattern_memory; }
  std::vector<TemporalPatternRecord> GetTemporalPatterns() override { return temporal; }
  std::vector<ActivityPatternRecord> GetActivityPatterns() override { return activity; }

  bool HasBehavioralCollector() override { return has_collector; }
  void SaveBehavioralSignatures() override { ++signature_saves; }
  bool HasThresholdManager() override { return has_thresholds; }
  void SaveAllThresholds() override { ++threshold_saves; }

  bool HasLstm() override { return has_lstm; }
  bool IsLstmTrained() override { return lstm_trained; }
  bool SaveLstmModel(const std::filesystem::path& path) override {
    ++lstm_saves;
    WaitWhileHeld();
    if (lstm_refuses) return false;  // a training run in progress
    return Write(path, lstm_bytes, lstm_size_limit);
  }
  bool HasNeuralNetwork() override { return has_network; }
  bool SaveNeuralNetwork(const std::filesystem::path& path) override {
    ++network_saves;
    return Write(path, network_bytes, 0);
  }
  std::filesystem::path ModelFolder() override { return model_folder.empty() ? GetCheAiDirectory() : model_folder; }

  // The next LSTM save waits inside the writer until Release.
  void Hold() {
    std::lock_guard lock(hold_mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(hold_mutex_);
      held_ = false;
    }
    hold_cv_.notify_all();
  }
  bool Waiting() const { return waiting_; }

  BaselineSnapshot baseline{12.5, 40.0, 0.0, 3.0, 1.5, 0.8, 10};
  EngineStatistics statistics{1000, 7, 3, 0.9, 0.25};
  double learning_confidence = 0.6;
  std::vector<RecentAnomaly> anomalies;
  bool has_pattern_memory = true;
  std::vector<TemporalPatternRecord> temporal;
  std::vector<ActivityPatternRecord> activity;
  bool has_collector = true;
  bool has_thresholds = true;
  bool has_lstm = true;
  bool lstm_trained = true;
  bool lstm_refuses = false;
  bool has_network = true;
  std::string lstm_bytes = std::string(4096, 'L');
  std::string network_bytes = std::string(2048, 'N');
  // Above 0: the process's file-size limit while the LSTM file is written,
  // as a full disk would cut the write off.
  rlim_t lstm_size_limit = 0;
  std::filesystem::path model_folder;

  std::atomic<int> state_history_saves{0};
  std::atomic<int> signature_saves{0};
  std::atomic<int> threshold_saves{0};
  std::atomic<int> lstm_saves{0};
  std::atomic<int> network_saves{0};

 private:
  static bool Write(const std::filesystem::path& path, const std::string& bytes, rlim_t size_limit) {
    rlimit old_limit{};
    if (size_limit > 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &old_limit);
      rlimit small = old_limit;
      small.rlim_cur = size_limit;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    std::string error;
    const bool ok = vantorix::platform::WriteFileAtomically(path, bytes, &error, 0600);
    if (size_limit > 0) ::setrlimit(RLIMIT_FSIZE, &old_limit);
    return ok;
  }
  void WaitWhileHeld() {
    std::unique_lock lock(hold_mutex_);
    waiting_ = held_;
    hold_cv_.wait(lock, [this] { return !held_; });
    waiting_ = false;
  }

  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool held_ = false;
  std::atomic<bool> waiting_{false};
};

}  // namespace Vantorix::CHE::testing
