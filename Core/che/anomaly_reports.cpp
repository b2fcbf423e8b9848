/*
 * Words and scores the potential anomalies found in single samples. BuildLstmPatternReport always
 * returns one, choosing its text by component type, metric and score, while the four rules first
 * test their limits and return nullopt outside them. A rule that holds passes a score and a raw
 * confidence to RuleReport, which fills the common fields, and then adds its recommendations.
 * Scores run on a scale where 0.5 is the threshold, and each confidence is a weighted sum limited
 * to 0.1 to 0.99. No state is kept between calls, and the id and time are not set here.
 */
#include "Core/che/anomaly_reports.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Core/che/metric_names.h"

namespace Vantorix::CHE {
namespace {

namespace N = MetricNames;

// Divides byte figures into MB for the network texts; 209715200 bytes become 200 MB.
constexpr double kBytesPerMb = 1048576.0;

// x truncated toward zero, in decimal; out-of-range and non-finite figures
// saturate (0 for NaN) instead of overflowing the conversion.
std::string T(double x) {
  if (std::isnan(x)) return "0";
  // 9.2e18 lies just below the largest long long, about 9.223e18, so each value that passes both
  // checks can be cast without overflow.
  if (x >= 9.2e18) return "9200000000000000000";
  if (x <= -9.2e18) return "-9200000000000000000";
  return std::to_string(static_cast<long long>(x));
}

// x with six decimals.
std::string F(double x) { return fmt::format("{:.6f}", x); }

// Keeps a confidence from claiming certainty or dropping to nothing, whatever the weighted terms
// add up to; a sum of 0.04 becomes 0.1.
double LimitConfidence(double c) { return std::max(std::min(c, 0.99), 0.1); }

// Fills the fields the fixed rules have in common. The callers keep s at 0.5 or less, so the
// margin here does not go negative; s = 0.35 gives a margin of 0.15 and severity "medium".
PotentialAnomaly RuleReport(const char* source, const ReportSample& sample, double s, double confidence,
                            std::string title) {
  PotentialAnomaly a;
  a.source = source;
  a.component_type = sample.component_type;
  a.component_id = sample.component_id;
  a.metric_name = sample.metric_name;
  a.description = std::move(title);
  a.score = s;
  a.confidence = LimitConfidence(confidence);
  a.margin = 0.5 - s;
  a.threshold = 0.5;
  a.severity = s > 0.3 ? "medium" : "low";
  return a;
}

// Builds the detail phrase by component type first and by metric second. A metric without wording
// of its own gets the generic phrase of its type, and an unknown type reaches the last line. The
// warning endings depend on the reading alone, not on the baseline.
std::string LstmDetails(const ReportSample& sample, const ReportBaseline& baseline) {
  const std::string& type = sample.component_type;
  const std::string& id = sample.component_id;
  const std::string& metric = sample.metric_name;
  const double v = sample.value;
  const double m = baseline.mean;
  // With ten samples or fewer the mean is too young to be quoted as normal, so the text gives the
  // current reading only.
  const bool normal = baseline.count > 10;
  if (type == "Process") {
    const bool with_normal = normal && m >= 0;
    if (metric == N::kProcessPid) {
      return id == "System interrupts" || id == "System Idle Process" ? "system-level activity pattern anomaly"
                                                                      : "abnormal behavior pattern for " + id;
    }
    if (metric == N::kProcessCpuPercent) {
      const std::string c = " (current: " + T(v) + "%" + (with_normal ? ", normal: " + T(m) + "%)" : ")");
      if (id == "System interrupts") {
        return "interrupt handling overhead" + c + " - check Device Manager for problematic drivers";
      }
      return id + " CPU usage" + c;
    }
    if (metric == N::kProcessMemoryMb) {
      return "memory usage for " + id + " (current: " + T(v) + " MB" +
             (with_normal ? ", normal: " + T(m) + " MB)" : ")");
    }
    return metric + " for " + id;
  }
  const std::string s = " (current: " + T(v) + (normal ? ", normal: " + T(m) + ")" : ")");
  if (type == N::kCpu) {
    if (metric == N::kUtilizationPercent)
      return "CPU utilization" + s + "%" + (v > 90 ? " - system under heavy load" : "");
    if (metric == N::kTemperature) return "CPU temperature" + s + "??C" + (v > 80 ? " - thermal throttling risk" : "");
    return "CPU " + metric + s;
  }
  if (type == N::kMemory) {
    if (metric == N::kUtilizationPercent) {
      // The higher limit is tested first; in the other order a reading of 95 would be worded as
      // merely high.
      return "memory utilization" + s + "%" +
             (v > 90   ? " - critical memory pressure"
              : v > 80 ? " - high memory usage"
                       : "");
    }
    if (metric == N::kAvailableMb) return "available memory" + s + " MB" + (v < 500 ? " - low memory warning" : "");
    return "memory " + metric + s;
  }
  if (type == N::kGpu) {
    if (metric == N::kUtilizationPercent)
      return "GPU utilization" + s + "%" + (v > 95 ? " - GPU at maximum capacity" : "");
    if (metric == N::kTemperature)
      return "GPU temperature" + s + "??C" + (v > 85 ? " - thermal limit approaching" : "");
    if (metric == N::kGpuMemoryUsed) return "GPU memory usage" + s + " MB";
    return "GPU " + metric + s;
  }
  if (type == N::kDisk) {
    if (metric == N::kQueueLength)
      return "disk queue length for " + id + s + (v > 10 ? " - disk bottleneck detected" : "");
    if (metric == N::kResponseTime) {
      return "disk response time for " + id + s + " ms" + (v > 100 ? " - slow disk performance" : "");
    }
    // The disk's utilisation is the share of the interval it was busy.
    if (metric == N::kActiveTimePercent)
      return "disk utilization for " + id + s + "%" + (v > 95 ? " - disk saturated" : "");
    return "disk " + metric + " for " + id + s;
  }
  if (type == N::kNetwork) {
    if (metric == "bytes_sent" || metric == "bytes_recv") {
      // Converted before the comparison, so the limit of 100 is in MB as well.
      const double mb = v / kBytesPerMb;
      return "network traffic on " + id + " (" + T(mb) + " MB/s)" + (mb > 100 ? " - high network activity" : "");
    }
    if (metric == "packets_lost") return "packet loss on " + id + s + (v > 0 ? " - network quality issue" : "");
    return "network " + metric + " for " + id + s;
  }
  return metric + " for " + type + " " + id;
}

}  // namespace

// Turns an LSTM score on a 0 to 100 scale into a full potential anomaly: fields first, then
// description, confidence and recommendations. The culprit name matters only for the "System
// interrupts" sample, where it replaces the component the user sees.
PotentialAnomaly BuildLstmPatternReport(const ReportSample& sample, double lstm_score, const ReportBaseline& baseline,
                                        std::int64_t total, const std::string& culprit_name) {
  const double v = sample.value;
  const double m = baseline.mean;
  const double L = lstm_score;
  const std::int32_t n = baseline.count;
  const bool interrupts = sample.component_id == "System interrupts";
  // Cleared for other samples, so the tests on culprit below cannot pick up a name that has
  // nothing to do with them.
  const std::string culprit = interrupts ? culprit_name : std::string();
  const std::string details = LstmDetails(sample, baseline);

  PotentialAnomaly a;
  a.source = "LSTM_AUTOENCODER";
  a.component_type = sample.component_type;
  a.component_id = sample.component_id;
  a.metric_name = sample.metric_name;
  // Brings the score to the 0 to 1 scale of the other anomalies: L = 45 becomes 0.45 with a margin
  // of 0.05 and severity "medium".
  a.score = L / 100.0;
  a.margin = 0.5 - a.score;
  a.threshold = 0.5;
  a.severity = L > 40 ? "medium" : "low";

  const std::string& id = sample.component_id;
  // The normal figure needs more than ten samples and a mean that is not negative; otherwise only
  // the current reading is shown.
  const bool with_normal = n > 10 && m >= 0;
  // This case comes before the CPU and memory cases because the interrupts sample is a process
  // sample too and would otherwise be described by its own metric.
  if (sample.component_type == N::kProcess && interrupts) {
    if (!culprit.empty()) {
      a.description = culprit + (L > 30 ? ": High resource usage detected" : ": Abnormal behavior pattern detected");
      // The finding is filed under the culprit process instead of "System interrupts", so whatever
      // groups by component_id sees the culprit; metric_name still comes from the sample.
      a.component_id = culprit;
    } else {
      a.description = L > 30 ? "System: High resource activity detected - checking for cause"
                             : "System: Abnormal pattern detected - identifying source";
    }
  } else if (sample.component_type == N::kProcess && sample.metric_name == N::kProcessCpuPercent) {
    a.description = id +
                    (v > 80   ? ": Excessive CPU usage"
                     : v > 50 ? ": High CPU usage"
                              : ": Unusual CPU pattern") +
                    (with_normal ? " (current: " + T(v) + "%, normal: " + T(m) + "%)" : " (" + T(v) + "%)");
  } else if (sample.component_type == N::kProcess && sample.metric_name == N::kProcessMemoryMb) {
    a.description = id +
                    (v > 2000   ? ": Excessive memory usage"
                     : v > 1000 ? ": High memory usage"
                                : ": Memory anomaly") +
                    (with_normal ? " (current: " + T(v) + " MB, normal: " + T(m) + " MB)" : " (" + T(v) + " MB)");
  } else if (sample.component_type == N::kProcess) {
    a.description = id + ": " + details;
  } else {
    a.description = (L > 40   ? "Significant anomaly: "
                     : L > 20 ? "Unusual pattern: "
                              : "Deviation detected: ") +
                    details;
  }

  const double t = static_cast<double>(total);
  // The four terms weigh the engine's sample count, the score, the count again with a head start
  // of 0.6, and the age of the baseline. For total = 5000, L = 25 and n = 50 they are 0.15 + 0.2 +
  // 0.13 + 0.05 = 0.53. With all terms at their caps the sum is 0.99. The last term grows to 0.1
  // at n = 100 and stays there, so there is no jump.
  const double c = std::min(t / 10000.0, 1.0) * 0.3 + std::min(L / 50.0, 1.0) * 0.4 +
                   std::min(t / 100000.0 + 0.6, 0.95) * 0.2 + (n > 100 ? 0.1 : n / 1000.0);
  a.confidence = LimitConfidence(c);

  std::vector<std::string>& r = a.recommendations;
  const std::string& type = sample.component_type;
  const std::string& metric = sample.metric_name;
  // Tested before the component type, so an interrupts sample gets advice about the culprit or the
  // system as a whole and not the per-process lines.
  if (interrupts) {
    if (!culprit.empty()) {
      r.push_back("Process " + culprit + " showing unusual behavior");
      r.emplace_back("Resource usage pattern changed from baseline");
      if (L > 30) {
        r.push_back("Check if " + culprit + " is responding normally");
        r.push_back("Consider restarting " + culprit + " if issue persists");
      }
    } else {
      r.emplace_back("System resource pattern anomaly detected");
      if (L > 30) {
        r.emplace_back("Multiple processes may be involved");
        r.emplace_back("Check Task Manager for high resource usage");
      }
    }
  } else if (type == N::kProcess) {
    if (metric == N::kProcessCpuPercent && v > 30) r.push_back("Process using " + T(v) + "% CPU");
    if (metric == N::kProcessMemoryMb && v > 500) r.push_back("Memory usage: " + T(v) + " MB");
  } else if (type == N::kCpu) {
    if (metric == N::kUtilizationPercent) {
      // CPU load is quoted at any level and only the advice has a limit, unlike the memory and GPU
      // cases, which stay silent below theirs.
      r.push_back("CPU load: " + T(v) + "%");
      if (v > 80) r.emplace_back("Check for runaway processes");
    } else if (metric == N::kTemperature && v > 70) {
      r.push_back("Temperature: " + T(v) + "??C");
      r.emplace_back("Check cooling system");
    }
  } else if (type == N::kMemory) {
    if (metric == N::kUtilizationPercent && v > 80) {
      r.push_back("Memory usage: " + T(v) + "%");
      r.emplace_back("Consider closing applications or adding RAM");
    } else if (metric == N::kAvailableMb && v < 1000) {
      // Available memory is the one metric here where a low reading is the problem, so the
      // comparison runs the other way.
      r.push_back("Only " + T(v) + " MB available");
    }
  } else if (type == N::kGpu) {
    if (metric == N::kUtilizationPercent && v > 90) {
      r.push_back("GPU load: " + T(v) + "%");
      r.emplace_back("Heavy graphics workload detected");
    } else if (metric == N::kTemperature && v > 80) {
      r.push_back("GPU temp: " + T(v) + "??C");
    }
  } else if (type == N::kDisk) {
    if (metric == N::kActiveTimePercent && v > 90) r.push_back("Disk " + id + " at " + T(v) + "% utilization");
    if (metric == N::kQueueLength && v > 5) r.push_back("Disk queue: " + T(v) + " operations pending");
  } else if (type == N::kNetwork) {
    if (metric == "bytes_sent" || metric == "bytes_recv") r.push_back("Traffic: " + T(v / kBytesPerMb) + " MB/s");
  }
  // One closing line is always added, so the recommendations are never empty. The limits of 40 and
  // 20 match those of the general description above.
  if (L > 40) {
    r.push_back("Significant pattern deviation (" + T(L) + "% anomaly score)");
  } else if (L > 20) {
    r.push_back("Moderate pattern deviation (" + T(L) + "% anomaly score)");
  } else {
    r.emplace_back("Minor pattern deviation detected");
  }
  return a;
}

// Scores a temperature by its rise over the baseline mean, in percent. It does not look at the
// component type or metric name, so the caller must pass temperature samples only.
std::optional<PotentialAnomaly> ThermalRule(const ReportSample& sample, const ReportBaseline& baseline) {
  const double v = sample.value;
  const double m = baseline.mean;
  // A mean of 0 or below gives no meaningful rise.
  if (!(m > 0.0)) return std::nullopt;
  const double p = (v - m) / m * 100.0;
  // Readings of 85 or more and rises above 50 % are outside this rule. The negated form also turns
  // away NaN.
  if (!(p >= 10.0 && p <= 50.0 && v < 85.0)) return std::nullopt;
  // A reading of 72 against a mean of 60 is a rise of 20 %, which gives a score of 0.2 and
  // severity "low". With 500 samples the confidence starts at 0.15 + 0.2 + 0.2 = 0.55.
  const double s = std::min(p / 100.0, 0.5);
  double c = std::min(baseline.count / 1000.0, 1.0) * 0.3 + std::min(p / 100.0, 0.4) + 0.2;
  const auto& r = baseline.recent_values;
  if (r.size() >= 4) {
    // Adds up to 0.1 for the share of recent readings more than 10 % above the mean, so a lasting
    // rise counts for more than a single spike. Four readings in ten add 0.04; fewer than four
    // readings stored add nothing.
    const auto above = std::count_if(r.begin(), r.end(), [&](double x) { return x > 1.1 * m; });
    c += 0.1 * static_cast<double>(above) / static_cast<double>(r.size());
  }
  auto a = RuleReport("Thermal", sample, s, c,
                      sample.component_type + " temperature elevated: " + T(v) + "C (" + T(p) + "% above normal)");
  a.recommendations.push_back("Temperature: " + T(v) + "C vs normal " + T(m) + "C");
  return a;
}

// Scores memory load inside a fixed band; the baseline affects only the confidence. The caller
// must pass utilization samples, since the metric name is not checked.
std::optional<PotentialAnomaly> MemoryRule(const ReportSample& sample, const ReportBaseline& baseline,
                                           double cpu_usage) {
  const double v = sample.value;
  if (!(v >= 70.0 && v <= 90.0)) return std::nullopt;
  // Maps 70 to 90 onto 0 to 0.5, so the top of the band just meets the threshold; 80 gives 0.25.
  const double s = (v - 70.0) / 40.0;
  const double sd = baseline.std_dev;
  // The second term is the distance from the mean in standard deviations, divided by ten and
  // capped at 0.4. A spread of 0 skips it, which avoids a division by zero. For v = 80, mean 60,
  // spread 10 and 500 samples the sum is 0.075 + 0.2 + 0.1 = 0.375, and a busy CPU raises it to
  // 0.475.
  double c = s * 0.3 + (sd > 0.0 ? std::min(std::fabs(v - baseline.mean) / sd / 10.0, 0.4) : 0.0) +
             std::min(baseline.count / 1000.0, 1.0) * 0.2;
  if (cpu_usage > 70.0) c += 0.1;
  auto a = RuleReport("Memory", sample, s, c, "Memory usage elevated: " + T(v) + "% utilization");
  a.recommendations.push_back("Memory utilization: " + T(v) + "%");
  return a;
}

// Picks the limits and scale by metric name. Text and score are set together in the matching
// branch, and any other metric or range ends in nullopt.
std::optional<PotentialAnomaly> StorageRule(const ReportSample& sample, const ReportBaseline& baseline) {
  const double v = sample.value;
  std::string text;
  double s = 0.0;
  if (sample.metric_name == N::kQueueLength && v >= 5.0 && v <= 20.0) {
    text = "Disk queue length elevated: " + T(v);
    // A queue of 10 scores 0.25, and the upper limit of 20 reaches 0.5.
    s = std::min(v / 40.0, 0.5);
  } else if (sample.metric_name == N::kResponseTime && v >= 50.0 && v <= 200.0) {
    text = "Disk response time elevated: " + T(v) + "ms";
    // The scale starts at the lower limit, so 50 scores 0, 125 scores 0.25 and 200 scores 0.5.
    s = std::min((v - 50.0) / 300.0, 0.5);
  } else {
    return std::nullopt;
  }
  const std::int32_t n = baseline.count;
  // The small addend keeps the division defined when the mean is 0. A reading twice the mean adds
  // about 0.2, while one below a positive mean makes the term negative and lowers the confidence.
  const double c = s * 0.35 +
                   (n > 10 && baseline.max > 0.0 ? std::min((v / (baseline.mean + 0.001) - 1.0) / 5.0, 0.35) : 0.0) +
                   std::min(n / 500.0, 1.0) * 0.2 + (baseline.variance > 1000.0 ? 0.1 : 0.05);
  auto a = RuleReport("Storage", sample, s, c, text + " on " + sample.component_id);
  a.recommendations.push_back(sample.metric_name + ": " + F(v));
  return a;
}

// Handles two kinds of sample: throughput is judged against its own mean, packet loss against
// fixed limits.
std::optional<PotentialAnomaly> NetworkRule(const ReportSample& sample, const ReportBaseline& baseline) {
  const double v = sample.value;
  const double m = baseline.mean;
  const std::string& metric = sample.metric_name;
  std::string text;
  double s = 0.0;
  // The positive mean is required before the division below. Without it a throughput sample falls
  // through to nullopt.
  if ((metric == N::kDownloadMbps || metric == N::kUploadMbps) && m > 0.0) {
    const double r = v / m;
    // The floor of 10 keeps small traffic quiet: a step from 1 to 4 is four times normal but is
    // not reported.
    if (!(r >= 2.0 && r <= 5.0 && v >= 10.0)) return std::nullopt;
    text = "Network " + metric + " spike: " + T(v) + " Mbps (" + T(r) + "x normal)";
    // Twice the mean scores 0 and five times scores 0.5; 40 against a mean of 10 gives 2 / 6,
    // about 0.33, and severity "medium".
    s = std::min((r - 2.0) / 6.0, 0.5);
  } else if (metric == "packet_loss_percent" && v >= 1.0 && v <= 5.0) {
    text = "Network packet loss detected: " + F(v) + "%";
    s = v / 10.0;
  } else {
    return std::nullopt;
  }
  // The confidence is fixed, so neither the baseline's age nor its spread affects it.
  auto a = RuleReport("Network", sample, s, 0.65, text + " on " + sample.component_id);
  // Written with decimals because truncation would turn a loss of 1.5 % into 1.
  a.recommendations.push_back(metric + ": " + F(v));
  if (m > 0.0) a.recommendations.push_back("Baseline: " + T(m));
  return a;
}

}  // namespace Vantorix::CHE
