// Read-only views of the engine's learned state for the save manager and the
// cloud exporter: the baseline snapshot, the recent counted anomalies and the
// behavioural-signature JSON. Each copies what it needs under the one lock of
// the table it reads.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/json_writer.h"

namespace Vantorix::CHE {
namespace {

// Turns the engine's live tables into plain copies that a caller can keep after the tables move
// on. The baseline snapshot is worked out wholly inside the table callback, and the anomaly list
// maps history entries to seconds and a severity. The signature JSON takes two steps: the
// collector's signatures become rows, then SignaturesJson sorts and cuts them and adds recent
// graphics use from the process samples. Both JSON steps answer an exception with an empty string.
constexpr std::int64_t kGpuWindowTicks = 12 * kTicksPerSecond;

// value / std x 2 as an integer; 0 where it has no finite meaning.
std::int32_t Severity(double value, double std_dev) {
  // Catches a zero deviation before the division; a NaN passes this test and is caught by the
  // finite check below.
  if (!(std_dev != 0.0)) return 0;
  const double s = value / std_dev * 2.0;
  if (!std::isfinite(s)) return 0;
  const double limit = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  // The limit comes before the cast because converting an out-of-range double to an integer is
  // undefined. The cast drops the fraction: a value of 50 with a deviation of 15 gives 6.67, so 6.
  return static_cast<std::int32_t>(std::clamp(s, -limit, limit));
}

}  // namespace

std::string CHEEngine::EscapeJsonString(const std::string& text) { return JsonEscape(text); }

CHEEngine::BaselineSnapshot CHEEngine::GetBaselineSnapshot() const {
  return baselines_.WithTables([](const BaselineTables::Table& running, const BaselineTables::Table&) {
    BaselineSnapshot snapshot;
    // A component's mean: its bare entry when one was restored under that
    // name, else the count-weighted mean of its utilisation streams (the
    // table's keys are type_id_metric).
    const auto mean_of = [&](const std::string& type) {
      if (const auto it = running.find(type); it != running.end()) return it->second.mean;
      double sum = 0.0;
      double count = 0.0;
      for (const auto& [key, b] : running) {
        // The underscore is part of the compared prefix, so a longer type name that merely starts
        // with the same letters does not match. Entries without samples have no weight and are
        // passed over.
        if (b.count <= 0 || key.compare(0, type.size() + 1, type + "_") != 0) continue;
        // Keeps other metrics of the same component, such as temperatures, out of the mean, and
        // stops one NaN from spoiling the whole sum.
        if (!key.ends_with("_utilization_percent") || !std::isfinite(b.mean)) continue;
        // Means of 20 over 300 samples and 60 over 100 give 12000 / 400 = 30, not the plain
        // average of 40.
        sum += b.mean * b.count;
        count += b.count;
      }
      return count > 0.0 ? sum / count : 0.0;
    };
    snapshot.cpu = mean_of("CPU");
    snapshot.memory = mean_of("Memory");
    snapshot.gpu = mean_of("GPU");
    snapshot.disk = mean_of("Disk");
    snapshot.network = mean_of("Network");
    double confidence_sum = 0.0;
    std::int64_t entries = 0;
    std::int64_t total = 0;
    // This pass covers every running entry with samples, including the restored process entries,
    // not just the five components above.
    for (const auto& [key, b] : running) {
      if (b.count <= 0) continue;
      total += b.count;
      // An entry earns 0.08 a sample and reaches its ceiling of 0.8 at ten. Entries then weigh the
      // same: counts of 5 and 100 give 0.4 and 0.8, so a confidence of 0.6.
      confidence_sum += std::min(b.count * 0.08, 0.8);
      ++entries;
    }
    snapshot.confidence = entries > 0 ? confidence_sum / static_cast<double>(entries) : 0.0;
    // The total is summed in 64 bits and limited here, so many long-lived streams cannot overflow
    // the int.
    snapshot.sample_count = static_cast<int>(std::min<std::int64_t>(total, std::numeric_limits<int>::max()));
    return snapshot;
  });
}

std::vector<CHEEngine::AnomalySnapshot> CHEEngine::GetRecentAnomalies(std::int32_t max_count) {
  std::vector<AnomalySnapshot> out;
  // A negative count must stop here, since the cast to an unsigned size below would turn it into a
  // huge one.
  if (max_count <= 0) return out;
  const std::vector<AnomalyHistoryEntry> newest = recent_anomalies_.Newest(static_cast<std::size_t>(max_count));
  out.reserve(newest.size());
  for (const AnomalyHistoryEntry& e : newest) {
    AnomalySnapshot a;
    a.timestamp = e.time / kTicksPerSecond;
    a.component_type = e.component;
    a.component_id = e.metric;
    a.anomaly_type = e.key;
    a.severity = Severity(e.value, e.baseline_std);
    // The same fixed figure for each entry, so it cannot be used to rank them.
    a.confidence = 0.75;
    a.description = "Anomaly detected in " + e.key + " context: " + e.context;
    out.push_back(std::move(a));
  }
  return out;
}

std::string CHEEngine::GetBehavioralSignaturesJson(std::uint64_t max_count) {
  const auto collector = signature_collector_;
  if (!collector) return {};
  try {
    std::vector<SignatureRow> rows;
    // All signatures are copied, whatever max_count says, because the cut must follow the sort in
    // SignaturesJson.
    for (const BehavioralSignature& s : collector->GetSignatures()) {
      SignatureRow row;
      row.process_name = s.process_name;
      row.process_path = s.process_path;
      row.avg_cpu_usage = s.avg_cpu_usage;
      row.avg_memory_mb = s.avg_memory_mb;
      row.avg_io_mbps = s.avg_io_mbps;
      row.avg_network_mbps = s.avg_network_mbps;
      row.trust_score = s.trust_score;
      row.execution_count = s.execution_count;
      row.anomaly_count = s.anomaly_count;
      row.last_seen = s.last_seen;
      rows.push_back(std::move(row));
    }
    return SignaturesJson(std::move(rows), max_count);
  } catch (...) {
    return {};
  }
}

std::string CHEEngine::SignaturesJson(std::vector<SignatureRow> signatures, std::uint64_t max_count) {
  try {
    if (signatures.empty()) return {};
    // Most-run processes come first, so the cut below drops the least-run ones. The stable sort
    // keeps the incoming order among equal counts.
    std::stable_sort(signatures.begin(), signatures.end(), [](const SignatureRow& a, const SignatureRow& b) {
      return a.execution_count > b.execution_count;
    });
    // With rows present and a max_count of 0 the result is "[]", while no rows at all gave an
    // empty string above.
    if (signatures.size() > max_count) signatures.resize(static_cast<std::size_t>(max_count));

    // Graphics use covers the last 12 seconds only, unlike the averages stored in the rows.
    const std::unordered_map<std::string, std::pair<double, int>> gpu =
        process_samples_.GpuUse(WallTicks(clock_) - kGpuWindowTicks);

    const auto number = [](double value) { return JsonNumberG(value, 6, "0"); };
    std::string out = "[";
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      const SignatureRow& s = signatures[i];
      if (i > 0) out += ',';
      out += "{\"process_name\":";
      // Names and paths go through the JSON writer because a backslash or quote in them would
      // break the text.
      AppendJsonString(out, s.process_name);
      if (!s.process_path.empty()) {
        out += ",\"process_path\":";
        AppendJsonString(out, s.process_path);
      }
      out += ",\"avg_cpu_usage\":" + number(s.avg_cpu_usage);
      out += ",\"avg_memory_mb\":" + number(s.avg_memory_mb);
      out += ",\"avg_io_mbps\":" + number(s.avg_io_mbps);
      out += ",\"avg_network_mbps\":" + number(s.avg_network_mbps);
      double gpu_figure = 0.0;
      // The name is normalised for the lookup only; the JSON keeps it as stored. No match or a
      // zero count leaves 0 and avoids a division by zero.
      if (const auto it = gpu.find(NormalizeProcessName(s.process_name)); it != gpu.end() && it->second.second > 0) {
        gpu_figure = it->second.first / it->second.second;
      }
      out += ",\"avg_gpu_usage\":" + number(gpu_figure);
      out += ",\"trust_score\":" + number(s.trust_score);
      out += fmt::format(",\"execution_count\":{},\"anomaly_count\":{}", s.execution_count, s.anomaly_count);
      const std::int64_t last_seen = s.last_seen / kTicksPerSecond;
      // The field is left out when the time is under one second in ticks, so an unset 0 is not
      // shown as a date.
      if (last_seen > 0) out += fmt::format(",\"last_seen\":{}", last_seen);
      out += '}';
    }
    out += ']';
    return out;
  } catch (...) {
    // Drops the partly built text, so a caller does not receive half an array.
    return {};
  }
}

}  // namespace Vantorix::CHE
