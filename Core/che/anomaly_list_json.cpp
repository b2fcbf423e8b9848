/*
 * Writes the two anomaly lists as JSON text by appending each record to one string, in the order
 * of the vector. Both functions share the number helper and the string escaper, so keys and
 * punctuation are the only text written raw.
 */
#include "Core/che/anomaly_list_json.h"

#include <fmt/format.h>

#include "Core/che/state_metrics.h"
#include "Core/shared-utils/json_writer.h"

namespace Vantorix::CHE {
namespace {

std::string Number(double value) { return JsonNumberG(value, 6, "0"); }

}  // namespace

std::string PotentialAnomaliesJson(const std::vector<PotentialAnomaly>& anomalies) {
  std::string out = "{\"potential\":[";
  for (std::size_t i = 0; i < anomalies.size(); ++i) {
    const PotentialAnomaly& a = anomalies[i];
    // The comma goes before each element except the first, so an empty list gives
    // {"potential":[]}.
    if (i > 0) out += ',';
    out += "{\"anomaly_id\":" + JsonString(a.anomaly_id) + ",\"source\":" + JsonString(a.source) +
           ",\"component_type\":" + JsonString(a.component_type) + ",\"component_id\":" + JsonString(a.component_id) +
           ",\"metric\":" + JsonString(a.metric_name) + ",\"description\":" + JsonString(a.description) +
           ",\"score\":" + Number(a.score) + ",\"confidence\":" + Number(a.confidence) +
           ",\"threshold\":" + Number(a.threshold) + ",\"severity\":" + JsonString(a.severity) +
           ",\"timestamp\":" + fmt::format("{}", a.timestamp) + ",\"signals\":";
    // The array is appended straight to out, which is why the object above stops after the
    // "signals" key and is closed only afterwards.
    AppendJsonStringArray(out, a.signals);
    out += '}';
  }
  return out + "]}";
}

std::string AnomalyHistoryJson(const std::vector<AnomalyHistoryEntry>& entries) {
  std::string out = "{\"anomalies\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AnomalyHistoryEntry& e = entries[i];
    if (i > 0) out += ',';
    // The entry's time is in ticks and is divided down to seconds, whereas a potential anomaly's
    // timestamp is written as it stands.
    out += "{\"key\":" + JsonString(e.key) + ",\"component\":" + JsonString(e.component) +
           ",\"metric\":" + JsonString(e.metric) + ",\"value\":" + Number(e.value) +
           ",\"baseline_mean\":" + Number(e.baseline_mean) + ",\"baseline_std\":" + Number(e.baseline_std) +
           ",\"context\":" + JsonString(e.context) + ",\"timestamp\":" + fmt::format("{}", e.time / kTicksPerSecond) +
           "}";
  }
  return out + "]}";
}

}  // namespace Vantorix::CHE
