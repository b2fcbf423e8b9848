// What the save manager reads from the engine and the savers it calls, over
// the engine's own members. A model or collector the engine does not hold
// answers "absent" and saves nothing.

#include <algorithm>

#include "Core/che/adaptive_thresholds.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_model_files.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che_v3/neural_migration.h"

namespace Vantorix::CHE {

// Answers the save manager's questions by reading the engine's members at the moment of each call;
// it stores no data of its own. Counters and the learning confidence come from separate atomic
// loads, learned patterns are copied into flat records, and models and collectors are told to
// write themselves. The Has and Is calls report what is held at that moment, yet each save tests
// its pointer again and does not rely on an earlier answer. The engine is held by reference, so it
// must outlive this object.
class CHEEngine::SaveFacadeAdapter final : public SaveFacade {
 public:
  explicit SaveFacadeAdapter(CHEEngine& engine) : engine_(engine) {}

  BaselineSnapshot GetBaselineSnapshot() override { return engine_.GetBaselineSnapshot(); }

  EngineStatistics GetStatistics() override {
    EngineStatistics s;
    // The loads are separate, so counts made between them can leave the figures one sample or so
    // apart.
    s.total_samples_processed = Narrow(engine_.total_samples_.load());
    s.total_anomalies_detected = Narrow(engine_.anomalies_detected_.load());
    s.patterns_learned = engine_.patterns_learned_.load();
    return s;
  }

  // Each phase already passed is worth 0.2, and the current one adds its finished share of another
  // 0.2. Phase 2 with half its samples gives 0.5 * 0.2 + 2 * 0.2 = 0.5. The share has no limit of
  // its own; only the sum is held to 0..1.
  double GetLearningConfidence() override {
    const std::int32_t phase = engine_.learning_phase_.load();
    const std::int64_t required = PhaseSamplesRequired(phase);
    // The casts keep this from being an integer division, which would stay 0 until the phase is
    // full. A phase that requires no samples counts as no progress.
    const double progress =
        required > 0 ? static_cast<double>(engine_.samples_in_phase_.load()) / static_cast<double>(required) : 0.0;
    return std::clamp(progress * 0.2 + phase * 0.2, 0.0, 1.0);
  }

  std::vector<RecentAnomaly> GetRecentAnomalies(int limit) override { return engine_.GetRecentAnomalies(limit); }

  void SaveStateHistoryToDatabase() override { engine_.SaveStateHistoryToDatabase(); }

  bool HasPatternMemory() override { return engine_.pattern_memory_ != nullptr; }

  // An empty list can mean no pattern memory or a memory without patterns; HasPatternMemory tells
  // them apart.
  std::vector<TemporalPatternRecord> GetTemporalPatterns() override {
    std::vector<TemporalPatternRecord> out;
    const auto memory = engine_.pattern_memory_;
    if (!memory) return out;
    for (const TemporalPattern& p : memory->GetTemporalPatterns()) {
      TemporalPatternRecord r;
      r.pattern_id = p.pattern_id;
      r.granularity = p.granularity;
      r.hour_of_day = p.hour_of_day;
      r.day_of_week = p.day_of_week;
      r.day_of_month = p.day_of_month;
      r.month_of_year = p.month_of_year;
      r.cpu_min = p.cpu.min;
      r.cpu_max = p.cpu.max;
      r.cpu_typical = p.cpu.typical;
      r.memory_min = p.memory.min;
      r.memory_max = p.memory.max;
      r.memory_typical = p.memory.typical;
      // Disk and network hand over their bounds only, without the typical value that CPU and
      // memory carry.
      r.disk_min = p.disk.min;
      r.disk_max = p.disk.max;
      r.network_min = p.network.min;
      r.network_max = p.network.max;
      r.occurrence_count = p.occurrence_count;
      r.confidence = p.confidence_score;
      r.last_matched = p.last_matched;
      r.created_at = p.created_at;
      r.description = p.description;
      r.enabled = p.enabled;
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<ActivityPatternRecord> GetActivityPatterns() override {
    std::vector<ActivityPatternRecord> out;
    const auto memory = engine_.pattern_memory_;
    if (!memory) return out;
    for (const ActivityPattern& p : memory->GetActivityPatterns()) {
      ActivityPatternRecord r;
      r.pattern_id = p.pattern_id;
      r.activity_name = p.activity_name;
      r.peak_cpu = p.peak_cpu;
      r.peak_memory = p.peak_memory;
      r.peak_disk = p.peak_disk_io;
      r.typical_duration_seconds = p.typical_duration_seconds;
      r.sample_count = p.sample_count;
      r.confidence = p.confidence_score;
      r.user_labeled = p.user_labeled;
      r.first_seen = p.first_seen;
      r.last_seen = p.last_seen;
      out.push_back(std::move(r));
    }
    return out;
  }

  bool HasBehavioralCollector() override { return engine_.signature_collector_ != nullptr; }
  void SaveBehavioralSignatures() override {
    // The collector writes through the engine's database handler, which is dereferenced untested,
    // so Handler() must not return null here.
    if (const auto collector = engine_.signature_collector_) collector->SaveToDatabase(*engine_.Handler());
  }

  bool HasThresholdManager() override { return engine_.threshold_manager_ != nullptr; }
  void SaveAllThresholds() override {
    if (const auto thresholds = engine_.threshold_manager_) thresholds->SaveAllThresholds();
  }

  bool HasLstm() override { return engine_.lstm_network_ != nullptr; }
  // An absent network and an untrained one both answer false.
  bool IsLstmTrained() override { return engine_.lstm_network_ && engine_.lstm_network_->IsTrained(); }
  // False while a training run is active; the next save writes it.
  bool SaveLstmModel(const std::filesystem::path& path) override {
    return engine_.lstm_network_ && engine_.lstm_network_->SaveModel(path.string());
  }
  bool HasNeuralNetwork() override { return engine_.NeuralNetwork() != nullptr; }
  // The copy of the pointer keeps the network alive while it is written,
  // even when the worker replaces it meanwhile.
  bool SaveNeuralNetwork(const std::filesystem::path& path) override {
    const auto network = engine_.NeuralNetwork();
    return network && network->SaveToFile(path.string());
  }

  std::filesystem::path ModelFolder() override {
    const std::filesystem::path folder = GetCheAiDirectory();
    // Runs on each request, before the path is handed out, so a caller cannot write there ahead of
    // this step.
    EnsurePrivateFolder(folder);
    return folder;
  }

 private:
  static int Narrow(std::int64_t value) {
    // Limits before the cast: 3,000,000,000 becomes 2,147,483,647 with a 32-bit int instead of
    // wrapping to a negative count, and a negative value becomes 0.
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
  }

  CHEEngine& engine_;
};

// As a nested class the adapter may read the engine's private members. The caller owns the result.
std::unique_ptr<SaveFacade> CHEEngine::MakeSaveFacade() { return std::make_unique<SaveFacadeAdapter>(*this); }

}  // namespace Vantorix::CHE
