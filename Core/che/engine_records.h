#pragma once
// The analysis engine's records: the telemetry it takes, the baselines it
// learns, the findings, alerts and anomalies it keeps and the figures its
// status views show. Plain values, copied freely; they hold no lock and no
// reference to the engine, so a unit that only reads or builds them includes
// this header, not the engine's. CHEEngine names each one as its own
// (CHEEngine::TelemetryBatch is TelemetryBatch).

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

// One row of a telemetry batch.
struct TelemetryMetric {
  std::string component_type;
  std::string component_id;
  std::string metric_name;
  double value = 0.0;
};

struct TelemetryBatch {
  std::vector<TelemetryMetric> metrics;
  std::int64_t timestamp = 0;  // steady clock, nanoseconds
};

// One queued sample.
struct TelemetryData {
  std::string component_type;
  std::string component_id;
  std::string metric_name;
  double value = 0.0;
  std::int64_t batch_timestamp = 0;  // steady clock, nanoseconds
  std::int32_t batch_number = 0;
  bool last_of_batch = false;
};

struct ComponentBaseline {
  double mean = 0.0;
  double std_dev = 0.0;
  double variance = 0.0;
  double min = std::numeric_limits<double>::max();
  double max = -std::numeric_limits<double>::max();
  double m2 = 0.0;  // running sum of squared differences
  std::int32_t count = 0;
  std::deque<double> recent_values;  // oldest first
  Clock::SteadyTime updated{};       // last update; the epoch: not yet seen by the clean-up
};

// An entry of the kept-alert queue.
struct EngineAlert {
  std::string id;
  std::string component_type;  // the report's; with component_id and the first signal, the cooldown key
  std::string component_id;
  std::vector<std::string> signals;
  std::int32_t level = 1;  // 1 to 4
  std::string title;
  std::string description;
  std::string recommendation;
  double confidence = 0.0;
  std::vector<std::string> recommendations;
  std::vector<std::string> affected_components;
  bool critical = false;
  bool acknowledged = false;
  std::int64_t timestamp = 0;  // seconds since 1970
  std::string state;           // a state name
};

// One persistence key's anomaly run.
struct AnomalyTrack {
  std::string pattern;
  std::string component;
  Clock::SteadyTime first_seen{};
  Clock::SteadyTime last_seen{};
  std::int32_t count = 0;
  double max_score = 0.0;
  bool active = false;
};

struct ProcessSample {
  std::string process_name;
  double cpu_percent = 0.0;
  double memory = 0.0;
  double disk_rate = 0.0;
  double network_rate = 0.0;
  double gpu_percent = 0.0;
  std::int64_t time = 0;  // 100-ns ticks since 1970
};

// An anomaly the engine counted: one entry of the anomaly history.
struct AnomalyHistoryEntry {
  std::string key;
  double value = 0.0;
  double baseline_mean = 0.0;
  double baseline_std = 0.0;
  std::string context;    // the state name
  std::int64_t time = 0;  // 100-ns ticks since 1970
  std::string component;
  std::string metric;
};

// A weaker finding that the alert pipeline validates before it may become
// an alert.
struct PotentialAnomaly {
  std::string anomaly_id;
  std::string source;  // the producing analyser or rule
  std::string component_type;
  std::string component_id;
  std::string description;
  double score = 0.0;          // 0 to 1
  double confidence = 0.0;     // 0 to 1
  double margin = 0.0;         // threshold - score
  double threshold = 0.0;      // where the producer would have reported directly
  std::int64_t timestamp = 0;  // seconds since 1970
  std::string severity;
  bool rising = false;
  std::vector<std::string> signals;
  std::vector<std::string> recommendations;
  // The sample's metric, which the alert pipeline's context rules read;
  // empty from a producer without one (the pipeline then sees the source).
  std::string metric_name;
  // How long the finding has lasted, from a producer that measures it (the
  // periodic runs); empty: the engine's persistence tracking measures it.
  std::optional<std::int32_t> sustained_seconds;
};

// A finding strong enough to become an alert at once.
struct AnomalyReport {
  std::string anomaly_id;
  std::string component_type;
  std::string component_id;
  double score = 0.0;
  double confidence = 0.0;
  std::string severity;
  std::string description;
  std::string recommendation;
  std::vector<std::string> signals;
  std::vector<std::string> recommendations;
  std::int64_t timestamp = 0;  // seconds since 1970
};

// One behavioural signature as the signature JSON writes it.
struct SignatureRow {
  std::string process_name;
  std::string process_path;
  double avg_cpu_usage = 0.0;
  double avg_memory_mb = 0.0;
  double avg_io_mbps = 0.0;
  double avg_network_mbps = 0.0;
  double trust_score = 0.0;
  std::int32_t execution_count = 0;
  std::int32_t anomaly_count = 0;
  std::int64_t last_seen = 0;  // 100-ns ticks since 1970
};

// A seasonal temperature baseline.
struct SeasonalBaseline {
  double mean_temp = 0.0;
  std::int32_t count = 0;
};

// An entry of a multi-signal window.
struct SignalWindowEntry {
  double deviation = 0.0;
  Clock::SteadyTime time{};
};

// The engine's cloud counters, as one copy.
struct CloudCounters {
  std::int64_t advice_success = 0;
  std::int64_t advice_failure = 0;
  std::int64_t advice_cache_hits = 0;
  std::int64_t advice_total_ms = 0;
  std::int64_t last_success_ms = 0;
  std::int64_t last_failure_ms = 0;
  std::int64_t conn_last_ok_ms = 0;
  std::int64_t conn_last_err_ms = 0;
  std::int64_t rollup_flushes = 0;
  std::int64_t rollup_states = 0;
  std::int64_t rollup_samples = 0;
};

// The engine's figures, as the status views show them (field order fixed).
struct Statistics {
  std::int32_t totalSamplesProcessed = 0;
  std::int32_t totalAnomaliesDetected = 0;
  std::int32_t totalPatternsLearned = 0;
  std::int32_t totalBehavioralSignatures = 0;
  double averageConfidence = 0.0;
  double neuralNetworkError = 0.0;
  double falsePositiveRate = 0.0;
  double detectionAccuracy = 0.0;
  double memoryUsageMB = 0.0;     // the process's resident memory
  double processingTimeMs = 0.0;  // smoothed measured time of one sample's pipeline
  double lstmTrainingLoss = 0.0;
  double lstmReconstructionError = 0.0;
  std::int32_t lstmProcessedSamples = 0;
  std::int32_t lstmBatchesProcessed = 0;
  double lstmLearningRate = 0.001;
  double lstmGradientNorm = 0.0;
  double nnTrainingError = 0.0;
  double nnValidationAccuracy = 0.0;
  std::int32_t nnEpochsCompleted = 0;
  bool isTraining = false;
  std::int64_t lastTrainingTime = 0;
  std::int32_t trainingBatchSize = 32;
  std::int32_t samplesUntilNextTraining = 0;
};

struct LearningPhaseInfo {
  std::string phase;
  std::int32_t phaseNumber = 0;
  double learningProgress = 0.0;  // a fraction of the phase's need
  bool isActive = false;
  std::int64_t lastUpdateTime = 0;  // steady clock, whole seconds
  std::int32_t totalAnomaliesDetected = 0;
  double confidenceScore = 0.0;
  bool pipelineEnabled = false;
  bool neuralExpansionEnabled = false;
  double growthThreshold = 0.0;
  double pruneThreshold = 0.0;
  std::int32_t growthCooldownMs = 0;
  std::int32_t minNeuronAgeCycles = 0;
  std::int32_t warmupPredictions = 0;
  bool tuningEnabled = false;
};

struct LearningStage {
  std::int32_t number = 0;  // 1 to 5
  std::string name;
  std::string status;     // "Completed", "In Progress" or "Pending"
  double progress = 0.0;  // percent
  std::int64_t startedAt = 0;
  std::int64_t completedAt = 0;
  std::int32_t samplesCollected = 0;
  std::int32_t samplesRequired = 0;
};

struct LearningStages {
  std::vector<LearningStage> stages;
  std::string currentPhase;
  double overallProgress = 0.0;
  std::int64_t estimatedCompletionTime = 0;
};

struct PipelineStageStats {
  std::string name;
  std::int32_t processed = 0;
  std::int32_t passed = 0;
  std::int32_t rejected = 0;
  double passRate = 0.0;  // percent
};

struct AlertPipelineStats {
  std::vector<PipelineStageStats> stages;
  std::int32_t totalProcessed = 0;
  std::int32_t alertsGenerated = 0;
  double rejectionRate = 0.0;  // percent
  std::int64_t timeWindowSeconds = 0;
};

// The five models' confidences (0 to 100) and votes.
struct SystemStateSummary {
  double lstm_confidence = 0.0;
  double nn_confidence = 0.0;
  double pattern_confidence = 0.0;
  double statistical_confidence = 0.0;
  double context_confidence = 0.0;
  std::string lstm_vote = "Learning";
  std::string nn_vote = "Learning";
  std::string pattern_vote = "Learning";
  std::string statistical_vote = "Learning";
  std::string context_vote = "Learning";
};

}  // namespace Vantorix::CHE
