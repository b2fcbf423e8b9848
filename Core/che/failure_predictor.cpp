/*
 * Forwards component forecasts to the engine and scores a drive from a single SMART reading. The
 * disk path first multiplies the findings into one health figure h, then raises a Weibull failure
 * probability from the power-on hours by the health lost. The threshold checks after that may only
 * raise the probability, so the hours left, the critical flag and the actions are derived last,
 * from its final value. Nothing is kept between calls.
 */
#include "Core/che/failure_predictor.h"

#include <algorithm>
#include <cmath>

#include "Core/che/che_engine.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

// One finding's share of the health, 0 to 1.
double Factor(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

FailurePrediction FailurePredictor::PredictFailure(const StateMetrics& metrics, const std::string& component,
                                                   AnalysisMode mode) const {
  // The process's engine is asked for only when engine_ is null, so the companion of one engine
  // never reaches another.
  CHEEngine& engine = engine_ ? *engine_ : CHEEngine::GetInstance();
  return engine.PredictFailureIntelligent(metrics, component, mode);
}

// x is the age as a share of 87600 hours. 2190 hours give 0.05, 4380 to 70080 hours the flat 0.02,
// and 87600 hours about 0.82. The result can pass 1, so the caller has to clamp what it builds
// from it.
double FailurePredictor::AgeRiskFactor(std::int32_t power_on_hours) {
  const double x = static_cast<double>(power_on_hours) / 87600.0;
  if (x < 0.05) return 0.1 * (1.0 - x / 0.05);
  if (x < 0.8) return 0.02;
  const double over = (x - 0.8) / 0.2;
  return 0.02 + 0.8 * over * over;
}

std::int32_t FailurePredictor::EstimateHoursToFailure(double health, double daily_rate) {
  // The negated comparisons also catch NaN, which would otherwise reach the integer conversion
  // below.
  if (!(daily_rate > 0.0) || !(health > 0.0) || health > 1.0) return 720;
  const double rate = std::min(std::max(daily_rate, 0.001), 0.5);
  // Failure is taken to come at health 0.1, not 0. Health 0.5 losing 0.1 a day leaves 4 days, so
  // 96 hours. The cap of 730 days gives the 17520 hours of the final clamp.
  double days = std::max(health - 0.1, 0.0) / rate;
  days = std::min(std::max(days, 0.04), 730.0);
  const auto hours = static_cast<std::int32_t>(days * 24.0);
  return std::clamp(hours, 1, 17520);
}

FailurePrediction FailurePredictor::PredictDiskFailure(const SMARTData& data, const std::string& drive) const {
  const Settings& s = settings_;
  FailurePrediction p;
  p.component_id = data.device_model.empty() ? drive : drive + " (" + data.device_model + ")";
  p.confidence = 0.8;

  double h = 1.0;
  // Zero and negative counts leave the health alone. 20 reallocated sectors give 0.8 and 10
  // pending ones another 0.8, so together 0.64.
  if (data.reallocated_sectors > 0) h = Factor(1.0 - data.reallocated_sectors / 100.0);
  if (data.pending_sectors > 0) h *= Factor(1.0 - data.pending_sectors / 50.0);
  if (data.uncorrectable_errors > 0) h *= Factor(1.0 - data.uncorrectable_errors / 10.0);
  if (data.ssd_life_left > 0) h *= Factor(data.ssd_life_left / 100.0);
  // 55 degrees give 0.75 with the default limit of 50. From 60 up the factor stays at 0.5, so heat
  // alone cannot take the health to 0.
  if (data.temperature_celsius > s.temperature_warning) {
    h *= std::max(1.0 - (data.temperature_celsius - s.temperature_warning) / 20.0, 0.5);
  }
  if (data.power_on_hours > 0) h *= Factor(1.0 - 0.3 * AgeRiskFactor(data.power_on_hours));
  h = std::clamp(h, 0.0, 1.0);

  VLOG_INFO(CHE_ENGINE, "[CHE DEBUG] Disk {} SMART values:", drive);
  VLOG_INFO(CHE_ENGINE, "  - Reallocated sectors: {} (critical threshold: {})", data.reallocated_sectors,
            s.reallocated_critical);
  VLOG_INFO(CHE_ENGINE, "  - Pending sectors: {} (critical threshold: {})", data.pending_sectors, s.pending_critical);
  VLOG_INFO(CHE_ENGINE, "  - Uncorrectable errors: {} (critical threshold: {})", data.uncorrectable_errors,
            s.uncorrectable_critical);
  VLOG_INFO(CHE_ENGINE, "  - Temperature: {}C", data.temperature_celsius);
  VLOG_INFO(CHE_ENGINE, "  - Power on hours: {}", data.power_on_hours);
  VLOG_INFO(CHE_ENGINE, "  - SSD life left: {}%", data.ssd_life_left);

  // The comparisons are strict: with the defaults 50 reallocated sectors are not yet critical, 51
  // are. The SSD figure must also be above 0, as 0 means the reading has none.
  const bool reallocated_critical = data.reallocated_sectors > s.reallocated_critical;
  const bool pending_critical = data.pending_sectors > s.pending_critical;
  const bool uncorrectable_critical = data.uncorrectable_errors > s.uncorrectable_critical;
  const bool ssd_critical = data.ssd_life_left > 0 && data.ssd_life_left < s.ssd_life_critical;
  if (reallocated_critical) {
    p.risk_factors.push_back("Critical reallocated sectors count: " + std::to_string(data.reallocated_sectors));
    VLOG_INFO(CHE_ENGINE, "[CHE DEBUG] CRITICAL: Reallocated sectors exceed threshold!");
  }
  if (pending_critical) {
    p.risk_factors.push_back("Critical pending sectors: " + std::to_string(data.pending_sectors));
    VLOG_INFO(CHE_ENGINE, "[CHE DEBUG] CRITICAL: Pending sectors exceed threshold!");
  }
  if (uncorrectable_critical) {
    p.risk_factors.push_back("Critical uncorrectable errors: " + std::to_string(data.uncorrectable_errors));
    VLOG_INFO(CHE_ENGINE, "[CHE DEBUG] CRITICAL: Uncorrectable errors exceed threshold!");
  }
  if (ssd_critical) p.risk_factors.push_back("SSD life critically low: " + std::to_string(data.ssd_life_left) + "%");
  const bool critical = reallocated_critical || pending_critical || uncorrectable_critical || ssd_critical;

  double weibull = 0.0;
  // Without hours the curve adds nothing and only the floors below can raise the probability. The
  // check also keeps pow from a negative base, which gives NaN for a shape of 1.5.
  if (data.power_on_hours > 0) {
    const double scaled = data.power_on_hours / s.weibull_scale_hours;
    weibull = std::min(1.0 - std::exp(-std::pow(scaled, s.weibull_shape)), 1.0);
  }
  // Lost health at most doubles the curve. At 25000 hours it is about 0.30, and a health of 0.5
  // lifts that to about 0.45.
  p.failure_probability = std::min((2.0 - h) * weibull, 1.0);

  if (critical) {
    p.failure_probability = std::max(p.failure_probability, 0.7);
    p.critical_threshold_exceeded = true;
    // One mode is named, in this order of precedence; the risk factors still list every critical
    // finding.
    if (reallocated_critical) {
      p.failure_mode = "Bad sectors are increasing - mechanical failure likely";
    } else if (pending_critical) {
      p.failure_mode = "Pending sectors indicate potential data loss";
    } else if (uncorrectable_critical) {
      p.failure_mode = "Uncorrectable errors - immediate backup required";
    } else {
      p.failure_mode = "SSD wear level critical - replacement needed";
    }
  }
  if (data.reallocated_sectors > s.reallocated_warning) {
    p.warnings.push_back("Elevated reallocated sectors");
    // The floor of 0.3 does not pass the strict checks against 0.3 below, so this warning alone
    // brings no actions.
    p.failure_probability = std::max(p.failure_probability, 0.3);
    if (p.failure_mode.empty()) p.failure_mode = "Early signs of sector degradation";
  }
  if (data.temperature_celsius > s.temperature_warning) {
    p.warnings.push_back("High operating temperature");
    if (p.failure_mode.empty()) p.failure_mode = "Temperature-related stress detected";
  }
  if (p.failure_mode.empty() && p.failure_probability > 0.3) {
    p.failure_mode = "Disk health declining based on SMART metrics";
  }
  if (p.failure_probability > 0.5) {
    // 20 reallocated sectors give 0.04 a day, and 50 or more the cap of 0.1.
    const double rate = data.reallocated_sectors <= 0 ? 0.01 : std::min(data.reallocated_sectors * 0.002, 0.1);
    p.degradation_rate = rate;
    // The lower bound of 0.1 keeps a health of 0 out of the 720-hour fallback; such a drive gets 1
    // hour and is flagged as imminent.
    p.time_to_failure_hours = EstimateHoursToFailure(std::min(std::max(h, 0.1), 1.0), rate);
    if (p.time_to_failure_hours < 24) {
      p.imminent_failure = true;
      p.immediate_action_required = true;
    }
  }
  // Judged after all floors. The floor of 0.7 for a critical reading does not reach the default
  // limit of 0.9, so critical_threshold_exceeded can be set without is_critical.
  p.is_critical = p.failure_probability > s.critical_probability;
  if (p.failure_probability > 0.3) {
    p.primary_action = "Backup critical data immediately";
    p.preventive_actions = {"Run full disk diagnostics", "Check disk cables and connections"};
    if (p.failure_probability > 0.7) p.preventive_actions.push_back("Replace drive as soon as possible");
  }
  return p;
}

}  // namespace Vantorix::CHE
