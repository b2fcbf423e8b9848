#pragma once
// The potential anomalies the per-sample anomaly detection writes: the LSTM
// pattern-anomaly report of a moderate LSTM score, and the fixed thermal,
// memory, storage and network rules. Each builder is a pure function of the
// sample, its baseline and the figures named; the engine looks the baseline
// up, keeps the rules' cooldowns, gives the report its id and time stamp and
// stores it. A rule whose limits do not hold answers nullopt.

#include <cstdint>
#include <optional>
#include <string>

#include "Core/che/engine_records.h"

namespace Vantorix::CHE {

using ReportSample = TelemetryData;
using ReportBaseline = ComponentBaseline;

// The report of an LSTM score L (5 < L <= 50) for the sample; total is the
// engine's sample count, culprit the busiest process (used for the
// "System interrupts" sample only, may be empty).
PotentialAnomaly BuildLstmPatternReport(const ReportSample& sample, double lstm_score, const ReportBaseline& baseline,
                                        std::int64_t total, const std::string& culprit);

// CPU or GPU "temperature" 10 % to 50 % above a positive mean, below 85.
std::optional<PotentialAnomaly> ThermalRule(const ReportSample& sample, const ReportBaseline& baseline);
// Memory "utilization_percent" from 70 to 90; cpu_usage is the current
// record's CPU load.
std::optional<PotentialAnomaly> MemoryRule(const ReportSample& sample, const ReportBaseline& baseline,
                                           double cpu_usage);
// Disk "queue_length" 5 to 20 or "response_time" 50 to 200; the baseline is
// the disk's "io_rate".
std::optional<PotentialAnomaly> StorageRule(const ReportSample& sample, const ReportBaseline& baseline);
// Network download or upload 2 to 5 times its mean (and at least 10), or
// packet loss from 1 to 5 %.
std::optional<PotentialAnomaly> NetworkRule(const ReportSample& sample, const ReportBaseline& baseline);

}  // namespace Vantorix::CHE
