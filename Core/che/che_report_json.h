#pragma once
// The engine's hand-written JSON reports (bottlenecks, degradation, failure
// predictions, cloud status) and the feedback recommendation texts, as pure
// functions of the figures they show. Keys in a fixed order, no white space;
// strings through the shared escaper, numbers in the default "%g" form with
// a non-finite figure written as 0 (JSON has no such numbers).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vantorix::CHE {

struct BottleneckView {
  std::string component;
  double severity = 0.0;
  double confidence = 0.0;  // the learning phase's confidence
  std::int32_t category = 0;
  double cpu_impact = 0.0;
  double memory_impact = 0.0;
  double gpu_impact = 0.0;
  double disk_impact = 0.0;
  std::string recommendation;
  std::vector<std::string> causes;
};

struct DegradationView {
  double overall_health = 0.0;
  std::int32_t status_level = 0;  // 0 to 4
  double degradation_rate = 0.0;
  double cpu_health = 0.0;
  double memory_health = 0.0;
  double gpu_health = 0.0;
  double storage_health = 0.0;
};

struct PredictionView {
  std::string component_type;  // the component asked for
  std::string component_id;
  double failure_probability = 0.0;
  double time_to_failure_hours = 0.0;
  double confidence = 0.0;
  bool critical = false;
  std::string recommendation;
  std::vector<std::string> risk_factors;
};

struct CloudStatusView {
  std::int64_t advice_success = 0;
  std::int64_t advice_failure = 0;
  std::int64_t advice_cache_hits = 0;
  std::int64_t advice_total_ms = 0;
  bool cloud_ok = false;
  std::int64_t last_success_ms = 0;
  std::int64_t last_failure_ms = 0;
  std::int64_t conn_last_ok_ms = 0;
  std::int64_t conn_last_err_ms = 0;
  std::int64_t rollup_flushes = 0;
  std::int64_t rollup_states_total = 0;
  std::int64_t rollup_samples_total = 0;
  struct Seasonal {
    int hour_of_day = 0;
    int load_band = 0;
    double baseline_cpu_c = 0.0;
    double current_cpu_c = 0.0;
    double baseline_gpu_c = 0.0;
    double current_gpu_c = 0.0;
  };
  std::optional<Seasonal> seasonal;  // left out when it could not be formed
  struct Opportunistic {
    std::int64_t last_ms = 0;
    std::int64_t sent_today = 0;
  };
  std::optional<Opportunistic> opportunistic;  // zeros when it could not be read
};

// The text with no analysis, or one of severity 0 or less: {"bottlenecks":[]}.
std::string BottlenecksJson(const std::optional<BottleneckView>& analysis);
// Without a report: the fixed healthy text.
std::string DegradationJson(const std::optional<DegradationView>& report);
// Only predictions with a failure probability above 0.1 are listed.
std::string PredictionsJson(const std::vector<PredictionView>& predictions);
std::string CloudStatusJson(const CloudStatusView& status);

// component + ": " + action + " (confidence: " + whole percent + "%)".
std::string FeedbackRecommendationText(const std::string& component, const std::string& action, double confidence);

// Whether the last connectivity success (0: never) is at most fresh_minutes old.
bool CloudConnectivityFresh(std::int64_t now_ms, std::int64_t last_ok_ms, std::int64_t fresh_minutes);

// The load band of a seasonal baseline: load / 20 cut toward zero, 0 to 5; no
// load (or one that is not finite) is band 0.
int SeasonalLoadBand(std::optional<double> load);

}  // namespace Vantorix::CHE
