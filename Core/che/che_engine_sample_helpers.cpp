// The small per-sample operations of the pipeline: the network's feature
// vector, the baseline of a sample's context, the recent values of a
// stream, the multi-signal window and the reconstruction error.

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/che/che_engine.h"
#include "Core/che/metric_names.h"

namespace Vantorix::CHE {
namespace {

constexpr std::size_t kFeatureCount = 20;

// The reading scaled into -1..1 by what its metric measures; a reading that
// is not a number gives the lower bound of a bounded metric (0) and -1 else.
double NormalisedReading(const std::string& metric, double value) {
  const auto bounded = [value](double high) {
    if (std::isnan(value)) return 0.0;
    return std::clamp(value, 0.0, high) / high;
  };
  if (metric == MetricNames::kUtilizationPercent || metric == "load_percent") return bounded(100.0);
  if (metric == MetricNames::kTemperature) return bounded(120.0);
  if (metric == MetricNames::kReadSpeed || metric == MetricNames::kWriteSpeed) return bounded(10000.0);
  if (metric == MetricNames::kAvailableMb || metric == "used_mb") return bounded(131072.0);
  if (std::isnan(value)) return -1.0;
  const double magnitude = std::fabs(value);
  const double scaled =
      magnitude > 1'000'000.0 ? std::copysign(std::log10(magnitude + 1.0) / 10.0, value) : value / 1000.0;
  return std::clamp(scaled, -1.0, 1.0);
}

}  // namespace

std::vector<double> CHEEngine::ExtractFeatures(const TelemetryData& data) const {
  std::vector<double> f(kFeatureCount, 0.0);
  f[0] = NormalisedReading(data.metric_name, data.value);
  namespace N = MetricNames;
  const std::string_view types[] = {N::kCpu, N::kGpu, N::kMemory, N::kDisk, N::kNetwork};
  for (std::size_t i = 0; i < 5; ++i) f[1 + i] = data.component_type == types[i] ? 1.0 : 0.0;
  // The disk's transfer rates as the feed names them.
  const std::string_view metrics[] = {N::kUtilizationPercent, N::kTemperature, N::kReadSpeed, N::kWriteSpeed};
  for (std::size_t i = 0; i < 4; ++i) f[6 + i] = data.metric_name == metrics[i] ? 1.0 : 0.0;
  const std::tm local = clock_.LocalNow();
  f[10] = local.tm_hour / 24.0;
  f[11] = local.tm_wday / 7.0;
  for (double& v : f) v = std::isfinite(v) ? std::clamp(v, -1.0, 1.0) : 0.0;
  return f;
}

CHEEngine::ComponentBaseline CHEEngine::GetContextualBaseline(const std::string& prefix, const std::string& metric,
                                                              const std::string& context) const {
  return baselines_.InContext(prefix + "_" + metric, context);
}

std::vector<double> CHEEngine::GetRecentSequence(const std::string& key, std::size_t n) const {
  return baselines_.RecentSequence(key, n);
}

bool CHEEngine::HasMultiSignalSupport(const std::string& component_type, double deviation) {
  return signal_windows_.AddAndJudge(component_type, deviation, clock_.SteadyNow());
}

double CHEEngine::ComputeRmse(const std::vector<double>& prediction, const std::vector<double>& target) {
  const std::size_t n = std::min(prediction.size(), target.size());
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += (target[i] - prediction[i]) * (target[i] - prediction[i]);
  return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace Vantorix::CHE
