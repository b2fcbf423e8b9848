// The engine's two inputs beside the metric stream: one sample of a top
// process from the collector's feed, and one drive's SMART reading from the
// service host's SMART thread. Both run on their caller's thread, never on
// the worker; what they find goes the alert gate's way.
//
// The per-process load and the drives' sector counts have no running
// statistics of the engine's own, so each reading is classified against the
// key's earlier readings and then added to them: a jump in a process's load
// or in a drive's sector count is seen, and the classifier holds at most its
// own cap of keys, whatever process names a local user chooses.

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include "Core/che/anomaly_findings.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_text.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/detector_signals.h"
#include "Core/che/failure_predictor.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

// Paces the per-process log: checks 1 to 100, then every 1000th.
std::atomic<std::int64_t> g_process_checks{0};

constexpr std::int32_t kLongServiceHours = 30000;
constexpr double kHoursPerYear = 8760.0;

}  // namespace

void CHEEngine::ProcessProcessData(const std::string& process_name, const std::string& executable_path,
                                   double cpu_percent, double memory_mb, double disk_rate, double network_rate,
                                   double gpu_percent) {
  if (!running_.load()) return;
  try {
    RecordProcessSample(ProcessSample{process_name, cpu_percent, memory_mb, disk_rate, network_rate, gpu_percent,
                                      process_samples_.FeedTime(WallTicks(clock_))});
    // The graphics load is kept for the culprit search and the signature
    // JSON only; the signature itself has no graphics figure.
    if (const auto collector = signature_collector_) {
      collector->RecordProcessBehavior(process_name, executable_path, cpu_percent, memory_mb, disk_rate, network_rate);
    }
    const auto detector = anomaly_detector_;
    if (!detector) return;
    // A sudden change's rate can exceed 1, the scale of every score it
    // feeds, so the score is limited here.
    const std::string key = process_name + "_cpu";
    const DeviationResult deviation = detector->ClassifyDeviation(key, cpu_percent);
    detector->RecordValue(key, cpu_percent);
    const double score = std::min(deviation.score, 1.0);

    const std::int64_t n = ++g_process_checks;
    if (n <= 100 || n % 1000 == 0) {
      VLOG_DEBUG(CHE_ENGINE, "[ANOMALY DETECT] Process check #{} - {} CPU: {}%, Score: {}, Type: {}", n, process_name,
                 StreamNumber(cpu_percent), StreamNumber(score), deviation.type);
    }
    if (!(score > 0.1)) return;
    if (score > 0.5) {
      VLOG_DEBUG(CHE_ENGINE, "\n[ANOMALY ALERT] WARNING: Process anomaly detected!");
      VLOG_DEBUG(CHE_ENGINE, "[ANOMALY ALERT] Process: {}", process_name);
      VLOG_DEBUG(CHE_ENGINE, "[ANOMALY ALERT] Score: {}", StreamNumber(score));
      VLOG_DEBUG(CHE_ENGINE, "[ANOMALY ALERT] Type: {}", deviation.type);
      VLOG_DEBUG(CHE_ENGINE, "[ANOMALY ALERT] Description: {}", deviation.description);
    }
    const AnomalyFinding finding =
        BuildProcessFinding(process_name, deviation, score, GenerateAnomalyId(), clock_.UnixSeconds());
    if (finding.potential) StorePotentialAnomaly(*finding.potential);
    if (finding.report) CreateAlertFromAnomaly(*finding.report);
  } catch (const std::exception& e) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] Process analysis error: {}", e.what());
  } catch (...) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] Process analysis error: unknown exception");
  }
}

void CHEEngine::ProcessSMARTData(const std::string& drive, std::int32_t reallocated_sectors,
                                 std::int32_t pending_sectors, std::int32_t uncorrectable_errors,
                                 std::int32_t crc_errors, std::int32_t power_on_hours, std::int32_t power_cycles,
                                 std::int32_t temperature_celsius) {
  // The first phase learns only; a drive's reading waits for the next.
  if (!running_.load() || learning_phase_.load() == 0) return;
  try {
    if (const auto predictor = failure_predictor_) {
      SMARTData data;
      data.reallocated_sectors = reallocated_sectors;
      data.pending_sectors = pending_sectors;
      data.uncorrectable_errors = uncorrectable_errors;
      data.crc_errors = crc_errors;
      data.power_on_hours = power_on_hours;
      data.power_cycles = power_cycles;
      data.temperature_celsius = temperature_celsius;
      const FailurePrediction prediction = predictor->PredictDiskFailure(data, drive);
      const double p = prediction.failure_probability;
      if (p > 0.3) {
        VLOG_DEBUG(CHE_ENGINE, "\n[CHE DISK WARNING] WARNING: Disk health concern detected!");
        VLOG_DEBUG(CHE_ENGINE, "[CHE DISK WARNING] Drive: {}", drive);
        VLOG_DEBUG(CHE_ENGINE, "[CHE DISK WARNING] Failure probability: {}%", StreamNumber(p * 100.0));
        VLOG_DEBUG(CHE_ENGINE, "[CHE DISK WARNING] Time to failure: {} hours", prediction.time_to_failure_hours);
        VLOG_DEBUG(CHE_ENGINE, "[CHE DISK WARNING] Failure mode: {}", prediction.failure_mode);
        VLOG_DEBUG(CHE_ENGINE, "[CHE DISK WARNING] Recommended action: {}", prediction.primary_action);
      }
      const AnomalyFinding finding = BuildDiskFinding(drive, prediction, power_on_hours, reallocated_sectors,
                                                      pending_sectors, GenerateAnomalyId(), clock_.UnixSeconds());
      if (finding.potential) StorePotentialAnomaly(*finding.potential);
      if (finding.report) CreateAlertFromAnomaly(*finding.report);
      if (finding.potential || finding.report) {
        VLOG_DEBUG(CHE_ENGINE, "[CHE ALERT] Created disk health alert for {} with {}% failure risk", drive,
                   StreamNumber(p * 100.0));
        // A failing disk is worth an early upload.
        if (const auto exporter = cloud_exporter_) exporter->RequestOpportunisticFlush();
      }
      if (power_on_hours > kLongServiceHours) {
        VLOG_DEBUG(CHE_ENGINE, "[CHE DISK INFO] Drive {} has {} power-on hours ({} years)", drive, power_on_hours,
                   StreamNumber(power_on_hours / kHoursPerYear));
      }
    }
    if (const auto detector = anomaly_detector_) {
      // Every reading is fed, zeros too, so a count that leaves 0 is a jump.
      const std::string reallocated_key = drive + "_reallocated";
      const std::string pending_key = drive + "_pending";
      if (reallocated_sectors > 0 && detector->ClassifyDeviation(reallocated_key, reallocated_sectors).score > 0.6) {
        VLOG_DEBUG(CHE_ENGINE, "[CHE] Disk {} has abnormal reallocated sectors: {}", drive, reallocated_sectors);
      }
      if (pending_sectors > 0 && detector->ClassifyDeviation(pending_key, pending_sectors).score > 0.6) {
        VLOG_DEBUG(CHE_ENGINE, "[CHE] Disk {} has pending sectors: {}", drive, pending_sectors);
      }
      detector->RecordValue(reallocated_key, reallocated_sectors);
      detector->RecordValue(pending_key, pending_sectors);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] SMART analysis error: {}", e.what());
  } catch (...) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] SMART analysis error: unknown exception");
  }
}

}  // namespace Vantorix::CHE
