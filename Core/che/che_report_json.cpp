/*
 * Builds the report texts by appending pieces to a string, and holds the small calculations that
 * feed such reports. Strings go through JsonString and floating-point figures through JsonNumberG
 * with "0" as fallback, while integers are formatted directly. Nothing is kept between calls, so
 * the functions can be called in any order.
 */
#include "Core/che/che_report_json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Core/shared-utils/json_writer.h"

namespace Vantorix::CHE {

// The list holds at most one entry. The type is a number written as text: category 2 gives
// "bottleneck_type":"2".
std::string BottlenecksJson(const std::optional<BottleneckView>& analysis) {
  std::string out = "{\"bottlenecks\":[";
  // A severity that is NaN fails this comparison too and leaves the list empty.
  if (analysis && analysis->severity > 0.0) {
    const BottleneckView& b = *analysis;
    out += "{\"component\":" + JsonString(b.component) + ",\"severity\":" + JsonNumberG(b.severity, 6, "0") +
           ",\"confidence\":" + JsonNumberG(b.confidence, 6, "0") + ",\"bottleneck_type\":\"" +
           fmt::format("{}", b.category) + "\",\"cpu_impact\":" + JsonNumberG(b.cpu_impact, 6, "0") +
           ",\"memory_impact\":" + JsonNumberG(b.memory_impact, 6, "0") +
           ",\"gpu_impact\":" + JsonNumberG(b.gpu_impact, 6, "0") +
           ",\"disk_impact\":" + JsonNumberG(b.disk_impact, 6, "0") +
           ",\"recommendation\":" + JsonString(b.recommendation) + ",\"contributing_factors\":";
    AppendJsonStringArray(out, b.causes);
    out += '}';
  }
  return out + "]}";
}

std::string DegradationJson(const std::optional<DegradationView>& report) {
  // Here system_status is a word, while a real report writes its level as a digit in quotes, such
  // as "0", so a reader has to accept both forms.
  if (!report) return R"({"degradation":{"overall_health":100,"system_status":"Healthy","components":{}}})";
  const DegradationView& r = *report;
  return "{\"degradation\":{\"overall_health\":" + JsonNumberG(r.overall_health, 6, "0") + ",\"system_status\":\"" +
         fmt::format("{}", r.status_level) + "\",\"degradation_rate\":" + JsonNumberG(r.degradation_rate, 6, "0") +
         ",\"components\":{\"cpu_health\":" + JsonNumberG(r.cpu_health, 6, "0") +
         ",\"memory_health\":" + JsonNumberG(r.memory_health, 6, "0") +
         ",\"gpu_health\":" + JsonNumberG(r.gpu_health, 6, "0") +
         ",\"storage_health\":" + JsonNumberG(r.storage_health, 6, "0") + "}}}";
}

std::string PredictionsJson(const std::vector<PredictionView>& predictions) {
  std::string out = "{\"predictions\":[";
  bool first = true;
  for (const PredictionView& p : predictions) {
    // The negated comparison also drops NaN, and a probability of exactly 0.1 is left out.
    if (!(p.failure_probability > 0.1)) continue;
    // The comma goes before each listed entry but the first, so skipped predictions leave no stray
    // commas.
    if (!first) out += ',';
    first = false;
    out += "{\"component_type\":" + JsonString(p.component_type) + ",\"component_id\":" + JsonString(p.component_id) +
           ",\"failure_probability\":" + JsonNumberG(p.failure_probability, 6, "0") +
           ",\"time_to_failure_hours\":" + JsonNumberG(p.time_to_failure_hours, 6, "0") +
           ",\"confidence\":" + JsonNumberG(p.confidence, 6, "0") +
           ",\"is_critical\":" + (p.critical ? "true" : "false") +
           ",\"recommendation\":" + JsonString(p.recommendation) + ",\"risk_factors\":";
    AppendJsonStringArray(out, p.risk_factors);
    out += '}';
  }
  return out + "]}";
}

std::string CloudStatusJson(const CloudStatusView& s) {
  const std::int64_t attempts = s.advice_success + s.advice_failure;
  // Failed attempts count in the average and cache hits do not: 3 successes and 1 failure over
  // 1000 ms give 250. Without attempts it is 0, which avoids dividing by zero.
  const double average = attempts >= 1 ? static_cast<double>(s.advice_total_ms) / static_cast<double>(attempts) : 0.0;
  // Doubled braces are fmt's escape for a literal one. The object stays open so that the optional
  // parts can be appended, and the return closes it.
  std::string out = fmt::format(
      "{{\"advice_success\":{},\"advice_failure\":{},\"advice_cache_hits\":{},\"advice_avg_ms\":{},\"cloud_ok\":{},"
      "\"last_success_ms\":{},\"last_failure_ms\":{},\"conn_last_ok_ms\":{},\"conn_last_err_ms\":{},"
      "\"rollup_flushes\":{},\"rollup_states_total\":{},\"rollup_samples_total\":{}",
      s.advice_success, s.advice_failure, s.advice_cache_hits, JsonNumberG(average, 6, "0"),
      s.cloud_ok ? "true" : "false", s.last_success_ms, s.last_failure_ms, s.conn_last_ok_ms, s.conn_last_err_ms,
      s.rollup_flushes, s.rollup_states_total, s.rollup_samples_total);
  // Without a baseline these keys are missing altogether, unlike the opp_ keys below, which are
  // written either way.
  if (s.seasonal) {
    const auto& z = *s.seasonal;
    out += fmt::format(
        ",\"hour_of_day\":{},\"load_band\":{},\"baseline_cpu_c\":{},\"current_cpu_c\":{},\"baseline_gpu_c\":{},"
        "\"current_gpu_c\":{}",
        z.hour_of_day, z.load_band, JsonNumberG(z.baseline_cpu_c, 6, "0"), JsonNumberG(z.current_cpu_c, 6, "0"),
        JsonNumberG(z.baseline_gpu_c, 6, "0"), JsonNumberG(z.current_gpu_c, 6, "0"));
  }
  if (s.opportunistic) {
    out +=
        fmt::format(",\"opp_last_ms\":{},\"opp_sent_today\":{}", s.opportunistic->last_ms, s.opportunistic->sent_today);
  } else {
    out += ",\"opp_last_ms\":0,\"opp_sent_today\":0";
  }
  return out + "}";
}

std::string FeedbackRecommendationText(const std::string& component, const std::string& action, double confidence) {
  // NaN would pass through clamp, and converting it to an integer is undefined, hence the finite
  // test first. The limits keep the value within long long. The cast cuts toward zero, so 0.857
  // shows as 85%.
  const double percent = std::isfinite(confidence) ? std::clamp(confidence * 100.0, -1e9, 1e9) : 0.0;
  return component + ": " + action + " (confidence: " + fmt::format("{}", static_cast<long long>(percent)) + "%)";
}

bool CloudConnectivityFresh(std::int64_t now_ms, std::int64_t last_ok_ms, std::int64_t fresh_minutes) {
  // With 10 fresh minutes the limit is 600000 ms: an age of exactly that is fresh, one millisecond
  // more is not. A success time later than now gives a negative age and counts as fresh.
  return last_ok_ms >= 1 && now_ms - last_ok_ms <= fresh_minutes * 60000;
}

int SeasonalLoadBand(std::optional<double> load) {
  if (!load || !std::isfinite(*load)) return 0;
  // A load of 47 gives 2.35 and so band 2, and 100 gives band 5. Clamping comes before the cast
  // because a double too large for int cannot be converted: 250 gives 12, held to 5, and -30 gives
  // -1, raised to 0.
  const double band = std::trunc(*load / 20.0);
  return static_cast<int>(std::clamp(band, 0.0, 5.0));
}

}  // namespace Vantorix::CHE
