#pragma once
// The engine's findings as the local HTTP API lists them: the potential
// anomalies the alert pipeline weighs, and the history of per-sample
// anomalies, each in the order the engine holds them (oldest first). Keys in
// a fixed order, no white space, strings through the shared escaper and a
// non-finite figure written as 0.

#include <string>
#include <vector>

#include "Core/che/engine_records.h"

namespace Vantorix::CHE {

// {"potential":[{"anomaly_id":...,"source":...,"component_type":...,
// "component_id":...,"metric":...,"description":...,"score":...,
// "confidence":...,"threshold":...,"severity":...,"timestamp":...,
// "signals":[...]},...]}; timestamp in seconds since 1970.
std::string PotentialAnomaliesJson(const std::vector<PotentialAnomaly>& anomalies);

// {"anomalies":[{"key":...,"component":...,"metric":...,"value":...,
// "baseline_mean":...,"baseline_std":...,"context":...,"timestamp":...},...]};
// timestamp in seconds since 1970.
std::string AnomalyHistoryJson(const std::vector<AnomalyHistoryEntry>& entries);

}  // namespace Vantorix::CHE
