#pragma once
// The disk failure predictor: one SMART reading of one drive becomes a
// FailurePrediction (probability, hours left, failure mode, risk factors,
// warnings and actions). The health factor multiplies one factor per finding,
// each clamped to 0..1 first, so two bad findings never multiply into a
// healthier drive than one of them alone. The failure probability follows a
// Weibull curve of the power-on hours scaled by the lost health, with a floor
// of 0.7 for a reading past a critical SMART threshold.
//
// It is also the engine's companion for component forecasts: PredictFailure
// forwards to the engine that owns it (the process's engine when it was
// made on its own).
//
// Thread safety: PredictDiskFailure reads only constant settings and its
// arguments; any thread may call it at any time. PredictFailure runs on the
// caller's thread as the engine's forecast does.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/state_metrics.h"

namespace Vantorix::CHE {

class CHEEngine;

// The SMART reading of one drive.
struct SMARTData {
  std::int32_t reallocated_sectors = 0;
  std::int32_t pending_sectors = 0;
  std::int32_t uncorrectable_errors = 0;
  std::int32_t crc_errors = 0;
  std::int32_t power_on_hours = 0;
  std::int32_t power_cycles = 0;
  std::int32_t temperature_celsius = 0;
  std::int32_t ssd_life_left = 0;  // percent; 0 or less: the reading has no such figure
  std::string device_model;        // empty when the reading does not name it
};

// A prediction for one drive or component. Every producer sets only what it
// computes; the rest keeps its zero value.
struct FailurePrediction {
  bool critical_threshold_exceeded = false;
  std::string component_id;
  double failure_probability = 0.0;        // 0 to 1
  std::int32_t time_to_failure_hours = 0;  // 0: not estimated
  std::string failure_mode;
  double confidence = 0.0;  // 0 to 1
  bool imminent_failure = false;
  bool is_critical = false;
  bool immediate_action_required = false;
  std::vector<std::string> risk_factors;
  std::vector<std::string> warnings;
  std::string primary_action;
  std::vector<std::string> preventive_actions;
  double degradation_rate = 0.0;  // health lost per day; 0: not estimated
};

class FailurePredictor {
 public:
  struct Settings {
    std::int32_t reallocated_warning = 5;
    std::int32_t reallocated_critical = 50;
    std::int32_t pending_warning = 1;
    std::int32_t pending_critical = 10;
    std::int32_t uncorrectable_warning = 1;
    std::int32_t uncorrectable_critical = 5;
    std::int32_t temperature_warning = 50;
    std::int32_t temperature_critical = 60;
    std::int32_t ssd_life_warning = 10;
    std::int32_t ssd_life_critical = 5;
    double weibull_shape = 1.5;
    double weibull_scale_hours = 50000.0;
    double critical_probability = 0.9;
  };

  FailurePredictor() = default;
  // The companion of this engine, which must outlive it.
  explicit FailurePredictor(CHEEngine& engine) : engine_(&engine) {}

  // The engine's forecast of one component ("CPU", "Memory", "GPU" or
  // "Disk"); a report (kReportOnly) leaves no trace. Uses none of the
  // predictor's own settings.
  FailurePrediction PredictFailure(const StateMetrics& metrics, const std::string& component,
                                   AnalysisMode mode = AnalysisMode::kEngineRun) const;

  // Never fails; every reading yields a record. Logs the reading's figures
  // (category CHE, INFO) and any critical finding.
  FailurePrediction PredictDiskFailure(const SMARTData& data, const std::string& drive) const;

  // The risk the drive's age adds: 0.1 falling to 0 over the first half
  // year, then 0.02, rising steeply past eight years of running (uncapped).
  static double AgeRiskFactor(std::int32_t power_on_hours);
  // Hours left for a health factor and a daily degradation rate: 720 when
  // either is out of range, else 1 to 17520.
  static std::int32_t EstimateHoursToFailure(double health, double daily_rate);

  const Settings& GetSettings() const { return settings_; }

 private:
  const Settings settings_{};
  CHEEngine* const engine_ = nullptr;  // null: the process's engine
};

}  // namespace Vantorix::CHE
