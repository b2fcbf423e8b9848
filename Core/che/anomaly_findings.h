#pragma once
// What the engine's two side inputs find, as pure functions: the finding of
// one per-process load check and of one drive's failure prediction. Each
// answers nothing, a potential anomaly for the alert pipeline, or a report
// for the alert gate; the engine gives the id and time and sends it on.

#include <cstdint>
#include <optional>
#include <string>

#include "Core/che/detector_signals.h"
#include "Core/che/engine_records.h"
#include "Core/che/failure_predictor.h"

namespace Vantorix::CHE {

struct AnomalyFinding {
  std::optional<PotentialAnomaly> potential;
  std::optional<AnomalyReport> report;
};

// The potential anomaly of a report, for a producer that makes it an early
// warning: its id, component, score, confidence, time, severity and signals
// under the given source; the producer sets the rest.
PotentialAnomaly FindingOfReport(const AnomalyReport& report, const char* source);

// A process's load check with score s (0 to 1): nothing up to 0.1; a
// "Behavioral" potential anomaly up to 0.5; an "LSTM_AUTOENCODER" one below
// 0.75; else a report (without signals, which the alert gate stops).
AnomalyFinding BuildProcessFinding(const std::string& process_name, const DeviationResult& deviation, double score,
                                   const std::string& anomaly_id, std::int64_t now_s);

// A drive's prediction: nothing up to p = 0.5; a "DISK_PREDICTOR" early
// warning while p or the prediction's confidence is below 0.7; else a report.
AnomalyFinding BuildDiskFinding(const std::string& drive, const FailurePrediction& prediction,
                                std::int32_t power_on_hours, std::int32_t reallocated_sectors,
                                std::int32_t pending_sectors, const std::string& anomaly_id, std::int64_t now_s);

}  // namespace Vantorix::CHE
