#pragma once
// The analysis engine: one per process, reached only through GetInstance. It
// owns the models and analysers, the decision and learning components, the
// telemetry queue and its worker, the learning counters, the baseline tables,
// the anomaly and alert bookkeeping, the cloud-prior state and the database
// handle, and persists its learned state in the che_ tables.
//
// Owned components are held by shared pointers that may be null: every use
// copies the pointer first and skips its step when it is null. The copy keeps
// a component alive while it is used, so the network can be replaced on the
// worker (NeuralNetwork / ReplaceNeuralNetwork) while getters and savers on
// other threads hold the one they took. Components are created by the
// constructor, except the save manager, which Initialize creates.
//
// One spelling for what other code knows by two names: sample validation is
// one function (ValidateTelemetryData); key components are cleaned by
// SanitizeName's rules; CombineDetectorSignals and ClassifyDeviation exist
// once; the model folder is GetCheAiDirectory(), a std::filesystem::path.
//
// Thread safety: the tables are held by collaborators, each guarding its own
// with its lock (their headers say what it guards and in which order it is
// taken with another); the few left here carry the mutex that guards them
// (VX_GUARDED_BY, checked by the clang build); the running flag, the learning counters and the cloud
// counters are atomics that getters read without a lock. The database work
// of the saves and the daily clean-up runs on the database writer thread;
// every value there is bound.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/che/alert_cooldowns.h"
#include "Core/che/anomaly_track_table.h"
#include "Core/che/baseline_tables.h"
#include "Core/che/bounded_log.h"
#include "Core/che/che_decision_manager.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/cloud_counter_set.h"
#include "Core/che/current_record.h"
#include "Core/che/detector_signals.h"
#include "Core/che/engine_records.h"
#include "Core/che/failure_predictor.h"
#include "Core/che/known_process_priors.h"
#include "Core/che/limit_hold.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_statistics.h"
#include "Core/che/potential_anomaly_store.h"
#include "Core/che/process_sample_store.h"
#include "Core/che/run_series.h"
#include "Core/che/save_facade.h"
#include "Core/che/seasonal_baselines.h"
#include "Core/che/signal_windows.h"
#include "Core/che/state_metrics.h"
#include "Core/che/telemetry_queue.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

class EvolvingNeuralNetwork;
class PatternMemory;
class SystemStateDetector;
class LSTMNetwork;
class BehavioralSignatureCollector;
class ProcessTrustList;
class BottleneckAnalyzer;
class FailurePredictor;
class DegradationScorer;
class ConfidenceCalculator;
class AlertPipeline;
class EnsembleVoter;
class AdaptiveThresholdManager;
class FeedbackLearning;
class AISaveManager;
class CloudAdviceClient;
class CloudExporter;

class CHEEngine {
 public:
  // The records (engine_records.h), by their engine names.
  using TelemetryMetric = ::Vantorix::CHE::TelemetryMetric;
  using TelemetryBatch = ::Vantorix::CHE::TelemetryBatch;
  using TelemetryData = ::Vantorix::CHE::TelemetryData;
  using ComponentBaseline = ::Vantorix::CHE::ComponentBaseline;
  using EngineAlert = ::Vantorix::CHE::EngineAlert;
  using AnomalyTrack = ::Vantorix::CHE::AnomalyTrack;
  using ProcessSample = ::Vantorix::CHE::ProcessSample;
  using AnomalyHistoryEntry = ::Vantorix::CHE::AnomalyHistoryEntry;
  using PotentialAnomaly = ::Vantorix::CHE::PotentialAnomaly;
  using AnomalyReport = ::Vantorix::CHE::AnomalyReport;
  using SignatureRow = ::Vantorix::CHE::SignatureRow;
  using SeasonalBaseline = ::Vantorix::CHE::SeasonalBaseline;
  using SignalWindowEntry = ::Vantorix::CHE::SignalWindowEntry;
  using CloudCounters = ::Vantorix::CHE::CloudCounters;
  using Statistics = ::Vantorix::CHE::Statistics;
  using LearningPhaseInfo = ::Vantorix::CHE::LearningPhaseInfo;
  using LearningStage = ::Vantorix::CHE::LearningStage;
  using LearningStages = ::Vantorix::CHE::LearningStages;
  using PipelineStageStats = ::Vantorix::CHE::PipelineStageStats;
  using AlertPipelineStats = ::Vantorix::CHE::AlertPipelineStats;
  using SystemStateSummary = ::Vantorix::CHE::SystemStateSummary;

  // The learned-state views of the save manager.
  using BaselineSnapshot = ::Vantorix::CHE::BaselineSnapshot;
  using AnomalySnapshot = ::Vantorix::CHE::RecentAnomaly;

  // The most items the telemetry queue holds: beyond it the oldest whole
  // batches are dropped, so a stalled worker cannot grow memory without end.
  static constexpr std::size_t kMaxQueuedItems = TelemetryQueue::kMaxItems;

  // The process's engine, constructed by the first call (thread-safe) and
  // destroyed at exit, after the logger and the database singletons it uses
  // have been created, so they outlive it.
  static CHEEngine& GetInstance();
  // An engine of its own for a test, on the given clock.
  static std::unique_ptr<CHEEngine> CreateForTesting(const Clock& clock = SystemClock());

  ~CHEEngine();
  CHEEngine(const CHEEngine&) = delete;
  CHEEngine& operator=(const CHEEngine&) = delete;

  // Connects the engine to the database and restores its learned state; see
  // che_engine_initialize.cpp. The owner is not used and released on return;
  // a null handler means the process's one. False when a step failed.
  bool Initialize(std::shared_ptr<void> owner, Database::DbOperationsHandler* handler);
  // Starts the worker and the cloud-priors threads; true at once when
  // running, false when a thread cannot be started (see che_engine_intake.cpp).
  bool Start();
  // Does nothing when the engine is not running; otherwise stops and joins
  // its threads, waits (bounded) for LSTM training to end and has the save
  // manager save everything and stop. Also ends the engine's start-up waits
  // (auto-save enabler).
  void Stop();

  // ---- intake (che_engine_intake.cpp)
  // Queues one item per metric and returns; nothing while stopped or for an
  // empty batch. Called by one producer thread at a time.
  void ProcessTelemetryBatch(const TelemetryBatch& batch);
  // The plausibility check of one sample: finite, in its metric's range,
  // three strings of 1 to 100 printable ASCII bytes (TAB, LF, CR allowed).
  bool ValidateTelemetryData(const TelemetryData& data) const;
  // Items waiting for the worker.
  std::size_t QueuedItems();
  // Oldest batches dropped because the queue was full: batches and items.
  std::int64_t DroppedBatches() const { return queue_.DroppedBatches(); }
  std::int64_t DroppedItems() const { return queue_.DroppedItems(); }
  // Waits until the queue is empty and the worker holds no item, or the
  // limit passes (real time); true when drained. For tools and tests.
  bool WaitUntilDrained(std::chrono::milliseconds limit);
  // Tests: while held, the worker takes no item (the queue only fills).
  void HoldWorkerForTesting(bool held);

  // ---- the side inputs (che_engine_process_analysis.cpp)
  // The per-process intake of the collector, on its thread: ignored while
  // stopped; keeps the newest 100 samples, feeds the signature collector
  // and checks the process's load against its own earlier loads.
  void ProcessProcessData(const std::string& process_name, const std::string& executable_path, double cpu_percent,
                          double memory_mb, double disk_rate, double network_rate, double gpu_percent);
  // One drive's SMART reading, on the SMART thread: ignored while stopped or
  // in the first learning phase; a failure risk above 0.5 goes the alert
  // gate's way, as an alert or (below 0.7 in risk or confidence) an early
  // warning. The drive is its identity ("/", "sdb").
  void ProcessSMARTData(const std::string& drive, std::int32_t reallocated_sectors, std::int32_t pending_sectors,
                        std::int32_t uncorrectable_errors, std::int32_t crc_errors, std::int32_t power_on_hours,
                        std::int32_t power_cycles, std::int32_t temperature_celsius);
  // A key part as the engine keeps it: cut to max_length, printable ASCII
  // only, quotes, apostrophes, semicolons and backslashes as '_'; "unknown"
  // when nothing is left.
  static std::string SanitizeName(const std::string& text, std::size_t max_length);

  // ---- the road to the decision manager (che_engine_alert_gate.cpp)
  // The alert gate: confidence at least 0.6, two signals or more, not
  // expected for the current state, not a known system task.
  bool ShouldGenerateAlert(const AnomalyReport& report) const;
  // Gate, alert cooldown, the alert history, then a "che_anomaly" proposal
  // with its derived reason codes; counts one anomaly per submission.
  void CreateAlertFromAnomaly(const AnomalyReport& report);
  // Keeps the potential anomaly (a repeat within 300 s is dropped, at most
  // 500 kept) and validates it through the alert pipeline: all seven stages
  // upgrade it to an alert, three or more make it a validated early warning.
  void StorePotentialAnomaly(const PotentialAnomaly& anomaly);
  // The one door into the decision manager. Answers by itself below
  // severity 3 during the 90 s warm-up and for every proposal while the
  // decision pipeline is off; never throws.
  Decision SubmitProposal(const ProposedEvent& event);
  // Appends one entry to the anomaly history (at most 1000). Component and
  // metric come from the caller; when they are empty they are parsed from
  // the key's ":"-separated parts ("Unknown" without two of them).
  void RecordAnomaly(const std::string& metric_key, double value, const ComponentBaseline& baseline,
                     const std::string& context, const std::string& component = {}, const std::string& metric = {});
  // The user's verdict on an anomaly (che_engine_feedback.cpp): counted into
  // the measured detection accuracy, recorded by feedback learning and
  // analysed alone; nothing while the engine has no feedback learning.
  void SubmitAnomalyFeedback(const std::string& anomaly_id, bool incorrect);
  // Tests: the decision-pipeline flag, which nothing else changes.
  void SetDecisionPipelineEnabledForTesting(bool enabled) { decision_pipeline_enabled_.store(enabled); }
  // Copies of the kept potential anomalies, the alert history and the
  // anomaly history, oldest first.
  std::vector<PotentialAnomaly> GetPotentialAnomalies();
  std::vector<EngineAlert> GetAlertHistory();
  std::vector<AnomalyHistoryEntry> GetAnomalyHistory();

  // ---- anomaly detection (che_engine_anomaly_detection.cpp)
  // The phase's multiple: 6.0 up to phase 1, 4.5, 3.0, then 2.4 from phase 4.
  static double GetThresholdMultiplier(const std::string& key, std::int32_t phase);
  // The fallback's significance test of a deviation (no signal combiner).
  bool IsSignificantDeviation(const TelemetryData& data, const ComponentBaseline& baseline, double deviation,
                              SystemState context) const;
  // The deviation of a value from its baseline: 0 below 10 values; against
  // |mean| when the spread is below 0.001 (0 for a mean near 0); else in
  // standard deviations.
  static double Deviation(double value, const ComponentBaseline& baseline);
  // Tests: a fixed evolving-network score for every sample (nullopt: the
  // network's own), and engines without the detector or the combiner.
  void SetNetworkScoreForTesting(std::optional<double> score) { network_score_override_ = score; }
  // The LSTM score of every batch (on its last item) in place of the model's.
  void SetLstmScoreForTesting(std::optional<double> score) { lstm_score_override_ = score; }
  void RemoveDetectorsForTesting(bool anomaly_detector, bool signal_combiner);

  // ---- learned-state snapshots and signature JSON (che_engine_snapshots.cpp)
  BaselineSnapshot GetBaselineSnapshot() const;
  // The newest counted anomalies up to max count, oldest first.
  std::vector<AnomalySnapshot> GetRecentAnomalies(std::int32_t max_count);
  // The exporter's signature array; empty text without a collector or
  // signatures, or on any failure.
  std::string GetBehavioralSignaturesJson(std::uint64_t max_count);
  // The array for these signatures: the max count with the most executions,
  // each with the mean GPU use of its process over the last 12 s.
  std::string SignaturesJson(std::vector<SignatureRow> signatures, std::uint64_t max_count);
  // The signature JSON's string escaping (the shared JSON escaper).
  static std::string EscapeJsonString(const std::string& text);

  // ---- the whole-machine analyses (che_intelligent_analysis.cpp,
  // che_health_report.cpp) and their periodic runs (che_engine_analysis_runs.cpp)
  // The limiting resource; a run's analysis (kEngineRun) also proposes it,
  // and every other resource past its limit.
  BottleneckAnalysis AnalyzeBottlenecksIntelligent(const StateMetrics& metrics,
                                                   AnalysisMode mode = AnalysisMode::kEngineRun);
  // The health report; the analyses it nests only read.
  SystemHealthReport GenerateIntelligentHealthReport(const StateMetrics& metrics);
  // The failure forecast of one component (che_failure_forecast.cpp); a
  // run's forecast (kEngineRun) consults the alert pipeline with its record
  // and proposes a lasting risk, a report previews the pipeline's verdict and
  // scores the LSTM without a trace.
  FailurePrediction PredictFailureIntelligent(const StateMetrics& metrics, const std::string& component,
                                              AnalysisMode mode = AnalysisMode::kEngineRun);
  // The periodic runs (che_engine_analysis_runs.cpp): each grades its
  // analysis of the metrics into nothing, log records, potential anomalies
  // or the alert path; nothing without its companion.
  void RunBottleneckAnalysis(const StateMetrics& metrics);
  void RunFailurePrediction(const StateMetrics& metrics);
  void RunDegradationAnalysis(const StateMetrics& metrics);
  // Tests: the engine without any of its optional components (models,
  // detectors, analysers, thresholds, pipeline); call before Start.
  void RemoveOptionalComponentsForTesting();

  // ---- statistics and learning stages (che_engine_statistics.cpp)
  Statistics GetStatistics();
  LearningPhaseInfo GetLearningPhaseInfo() const;
  LearningStages GetLearningStages() const;
  // Per-stage counts of che_alert_pipeline rows newer than the window.
  AlertPipelineStats GetAlertPipelineStats(int hours);

  // ---- status and JSON getters (che_engine_getters.cpp)
  // "Idle", "Gaming", "Conferencing" or "Working".
  std::string GetCurrentActivity() const;
  double GetFeedbackPrecision() const;
  // The ensemble confidence figures of the confidence calculator; zeros without it.
  std::pair<double, double> GetHealthScoreFigures() const;
  SystemStateSummary GetSystemStateSummary();
  std::string GetBottlenecksJson();
  std::string GetDegradationJson();
  std::string GetPredictionsJson();
  std::vector<std::string> GetFeedbackRecommendations();
  std::string GetCloudStatusJson();

  bool IsRunning() const { return running_.load(); }
  bool IsDecisionPipelineEnabled() const { return decision_pipeline_enabled_.load(); }

  // The decision manager's lists while the decision pipeline is enabled,
  // else empty; an error gives an empty list.
  std::vector<AlarmRecord> GetActiveAlarms();
  std::vector<EarlyWarningRecord> GetEarlyWarnings();
  // The engine's one decision manager, for tests that submit to it directly.
  CheDecisionManager& DecisionManagerForTesting() { return decision_manager_; }
  const LimitHold& LimitHoldForTesting() const { return limit_hold_; }

  // ---- alert identity, cooldown, persistence and culprit (che_engine_alerts.cpp)
  // "CHE_" + 16 random lower-case hexadecimal digits (kernel random source).
  static std::string GenerateAnomalyId();
  // The engine's record of an accepted alert; the state is the detector's
  // current state (IDLE without a detector).
  EngineAlert BuildEngineAlert(const AnomalyReport& report) const;
  // True when an alert of the same condition (component type, component id,
  // first signal else "anomaly_score", state) passed less than its window
  // ago: 1800 s when the title holds "Temperature" or "Thermal", else 300 s,
  // measured between the records' timestamps. A passing alert restarts the
  // window; entries older than their window are dropped on insert.
  bool IsInAlertCooldown(const EngineAlert& alert);
  // Seconds the pattern of this component has lasted (steady clock): a new
  // key or a sighting 31 s or more after the previous one starts again at 0.
  // Runs idle that long are dropped when a new key comes.
  std::int32_t TrackAnomalyPersistence(const std::string& pattern, const std::string& component, double score);
  // The one process-name rule: ASCII lower case without a trailing ".exe".
  static std::string NormalizeProcessName(const std::string& name);
  // The resource a finding is about, which ranks its culprit.
  enum class CulpritResource { kAny, kCpu, kMemory, kDisk, kNetwork, kGpu };
  // From the finding's component, else its metric; kAny when neither tells.
  static CulpritResource CulpritResourceOf(const std::string& component_type, const std::string& metric_name);
  // The process of the 12 s of samples up to the newest feed (none when that
  // feed is more than a minute old) that raised its load of the
  // resource (kAny: memory / 100 + CPU + disk + network + GPU / 2) most above
  // what it usually takes (ProcessLoadBaselines; before any feed was learnt,
  // its load itself), averaged over the sampling times, the processes of one
  // name at one time added up; known processes of the current state weighed
  // at 0.7; a name without load in those 12 s is none. When no name raised
  // its load, the one with the highest load. Its
  // name as last seen, or empty.
  // A name is its culprit only while it carries a real share of the
  // resource in use (CulpritFloor of the newest sample).
  std::string FindCulpritProcess(CulpritResource resource = CulpritResource::kAny);
  // The least a process must take of the resource to be named its cause: a
  // quarter of what is in use of it in the sample (the processor's busy
  // share, and never under 5 % of the machine; the memory in use above what
  // the machine usually holds (its band's mean), or all of it in use before
  // the band is known or while it lies within it, in MB; the disks' transfer
  // rate, in MB/s); 0 for the network, the graphics and kAny. A name that
  // takes less is a bystander of the condition, however much it rose.
  static double CulpritFloor(CulpritResource resource, const StateMetrics& sample,
                             const std::optional<UsualBand>& usual_memory);
  // FindCulpritProcess, empty on any error; never throws.
  std::string GetTopProcessName(CulpritResource resource = CulpritResource::kAny);
  // Keeps one per-process sample for the culprit search: the newest 100,
  // and its load for the name's learnt figures.
  void RecordProcessSample(ProcessSample sample);
  // The collector's feed of processes is complete (its batch came): the
  // names' loads of that feed are learnt.
  void EndProcessFeed();
  // How many cooldown keys and persistence runs are kept.
  std::size_t AlertCooldownCount();
  std::size_t AnomalyTrackCount();

  std::int32_t GetLearningPhase() const { return learning_phase_.load(); }
  std::int64_t GetTotalSamples() const { return total_samples_.load(); }
  std::int64_t GetSamplesInPhase() const { return samples_in_phase_.load(); }
  std::int64_t GetAnomaliesDetected() const { return anomalies_detected_.load(); }
  std::int64_t GetLastLstmTrainingSample() const { return last_lstm_training_sample_.load(); }
  std::int32_t GetPatternsLearned() const { return patterns_learned_.load(); }
  std::int32_t GetSignaturesLearned() const { return signatures_learned_.load(); }
  CloudCounters GetCloudCounters() const;
  // The counters themselves, for an exporter of its own to report to.
  std::shared_ptr<CloudCounterSet> SharedCloudCounters() const { return cloud_counters_; }

  // ---- cloud counters and process priors (che_engine_cloud.cpp)
  // The outcome of one advice request: (true, ms, false) after a reply,
  // (true, 0, true) from the cache, (false, 0, false) on failure. Counts in
  // memory, then adds them to the che_cloud_stats row (errors swallowed).
  void RecordCloudAdviceResult(bool success, int latency_ms, bool cache_hit);
  void RecordCloudConnectivity(bool ok);
  void RecordCloudExportResult(bool ok);
  void RecordRollupFlush(int states, int samples);
  // Replaces the whole known-process table with the given states' names
  // (the process-name rule applied; names beyond kMaxKnownProcessNameBytes
  // skipped, at most kMaxKnownProcessesPerState per state) and sets the
  // priors' expiry to now + ttl (3600 s when ttl <= 0, at most a week).
  void ApplyCloudProcessPriors(int ttl_seconds,
                               const std::unordered_map<SystemState, std::unordered_set<std::string>>& table);
  std::unordered_map<SystemState, std::unordered_set<std::string>> KnownProcesses();
  // 100-ns ticks since 1970; 0 until the first priors arrived.
  std::int64_t PriorsValidUntil();
  // Priors fetches that ended (applied or not) since the engine was made.
  std::int64_t PriorsFetchCount() const { return priors_fetches_.load(); }
  static constexpr std::size_t kMaxKnownProcessNameBytes = KnownProcessPriors::kMaxNameBytes;
  static constexpr std::size_t kMaxKnownProcessesPerState = KnownProcessPriors::kMaxPerState;
  static constexpr std::int64_t kMaxPriorsTtlSeconds = KnownProcessPriors::kMaxTtlSeconds;
  StateMetrics GetCurrentMetrics() const;
  Database::DbOperationsHandler* DbHandler() const { return db_handler_.load(); }

  // Copies of one baseline entry; empty when the key has none.
  std::optional<ComponentBaseline> GetMetricBaseline(const std::string& key) const;
  std::optional<ComponentBaseline> GetContextualBaseline(const std::string& key) const;
  std::optional<SeasonalBaseline> GetSeasonalBaseline(const std::string& key) const;
  std::size_t SeasonalBaselineCount() const;

  // The evolving network as it is now; null when there is none.
  std::shared_ptr<EvolvingNeuralNetwork> NeuralNetwork() const;
  void ReplaceNeuralNetwork(std::shared_ptr<EvolvingNeuralNetwork> network);
  std::shared_ptr<AISaveManager> SaveManager() const;
  // Created with the engine and kept for its life.
  std::shared_ptr<SystemStateDetector> StateDetector() const { return state_detector_; }
  std::shared_ptr<PatternMemory> Patterns() const { return pattern_memory_; }
  std::shared_ptr<AdaptiveThresholdManager> ThresholdManager() const { return threshold_manager_; }
  std::shared_ptr<FeedbackLearning> FeedbackLearner() const { return feedback_learning_; }
  std::shared_ptr<LSTMNetwork> Lstm() const { return lstm_network_; }
  // The cloud exporter the state step feeds; null once removed for a test.
  std::shared_ptr<CloudExporter> Exporter() const { return cloud_exporter_; }

  // ---- per-sample helpers (che_engine_sample_helpers.cpp)
  // The evolving network's 20 inputs for one sample: the reading scaled by
  // its metric, the component and metric flags, the local hour / 24 and the
  // weekday / 7 (0 Sunday); every value finite and within -1..1.
  std::vector<double> ExtractFeatures(const TelemetryData& data) const;
  // The baseline of prefix + "_" + metric in the context: the contextual one
  // once it holds more than 30 values, else the overall one; a fresh baseline
  // for a stream never seen (the lookup adds no entry).
  ComponentBaseline GetContextualBaseline(const std::string& prefix, const std::string& metric,
                                          const std::string& context) const;
  // The stream's last n recent values, oldest first, padded with its mean to
  // n values; n zeros for a key without an entry.
  std::vector<double> GetRecentSequence(const std::string& key, std::size_t n) const;
  // Adds the deviation to the component type's 11-second window: true for a
  // lone entry above 5 or a window whose mean is above 2.5.
  bool HasMultiSignalSupport(const std::string& component_type, double deviation);
  // Root mean square of target - prediction over the shorter length; NaN
  // for none.
  static double ComputeRmse(const std::vector<double>& prediction, const std::vector<double>& target);
  static SignalCombination CombineDetectorSignals(const std::vector<DetectorSignal>& signals) {
    return SignalCombiner::CombineDetectorSignals(signals);
  }

  // ---- learned-state persistence (che_engine_persistence.cpp)
  // Queues a row of che_state_history for the state detector's current
  // state; nothing without a detector.
  void SaveStateHistoryToDatabase();
  // Queues the learning-progress row of the current phase; the values are
  // read when the task runs on the writer. The row's progress_percentage is
  // the phase's own samples against what it requires.
  void SaveLearningProgressToDatabase();
  // The same row with the values of now, written even when the engine is
  // gone by then: the stop's save, after the worker has ended.
  void SaveFinalLearningProgress();
  // Queues a copy of one contextual baseline.
  void SaveBaselineToDatabase(const std::string& metric_key, const ComponentBaseline& baseline,
                              const std::string& context);
  // Folds one value into the contextual baseline of key + "_" + state name
  // (Welford, no minimum or maximum); every 100th update saves it.
  void UpdateContextualBaseline(const std::string& metric_key, double value, const std::string& state_name);
  // Queues one state-history row with the state's name and the confidence.
  void QueueStateHistoryRow(SystemState state, double confidence);

  // "IDLE" ... "MAINTENANCE" for 0 to 5, "UNKNOWN" for every other value:
  // the names of stored state rows.
  static const char* StateToString(SystemState state);
  // The LSTM configuration the engine initialises its network with.
  static LSTMConfig LstmConfig();
  // "%s_h%02d_b%d" (CPU_h09_b2), at most 63 characters.
  static std::string MakeSeasonalKey(const char* component, int hour, int band);

  // The phases' names and the samples each requires ("Initial Learning", 500
  // ... "Continuous Refinement", 20000); an unknown phase has "" and 0.
  static const char* PhaseName(std::int32_t phase);
  static std::int64_t PhaseSamplesRequired(std::int32_t phase);

 private:
  // An engine without an exporter given makes one of its own on its clock.
  CHEEngine(const Clock& clock, std::shared_ptr<CloudExporter> exporter);

  // The state detector's current state; empty while the engine has none.
  std::optional<SystemState> DetectorState() const;

  // ---- what the analyses consult (che_analysis_inputs.cpp)
  // The ensemble's health-score figure: the calculator keeps none (its
  // standing figures are zeros), so it is always absent.
  std::optional<double> EnsembleHealthFigure() const;
  // The confidence calculator's score (0 to 100) of the LSTM's accuracy and
  // presence and, when asked, of pattern memory's presence; empty without a
  // calculator or without any of these members.
  std::optional<double> AssessModelConfidence(bool with_patterns) const;
  // The four components' failure forecasts as the health report reads
  // them, report-only; none without a failure predictor.
  std::vector<ComponentForecast> ReportForecasts(const StateMetrics& metrics);

  // ---- series of the periodic runs (che_engine_run_series.cpp)
  // Seconds since the runs first found this key (a source or risk and a
  // component) in an unbroken series of runs, 0 at the first sighting; a
  // run that does not find it ends the series. Peek reads without a change.
  std::int32_t RunSeriesSeconds(const std::string& key, bool found);
  std::int32_t PeekRunSeriesSeconds(const std::string& key) const;
  RunSeries run_series_;

  // ---- intake and learning (che_engine_intake.cpp, che_engine_phases.cpp)
  void WorkerThreadFunc();
  // One item taken from the queue: checks, the pipeline, the learning step.
  void HandleQueuedItem(TelemetryData& item);
  // Runs one item through the pipeline on the worker.
  void ProcessDataBatch(const TelemetryData& data);
  void UpdateLearningPhase();
  void WriteDashboard(std::int64_t total);
  // ---- pipeline steps (che_engine_pipeline.cpp)
  void UpdateMetricStatistics(const std::string& prefix, const std::string& metric_name, double value);
  void ApplyLongRunLimits(const std::string& metric_key);
  // Once per sample number, by the item that reached it.
  void ProcessPerSampleChecks(std::int64_t total);
  // The LSTM's training schedule of the per-sample checks at total t.
  void ScheduleLstmTraining(std::int64_t t);
  // The model stages (che_engine_model_stages.cpp): the LSTM score of a
  // batch's last item (0 for the others), the LSTM sample of the current
  // record, and the learning-progress line.
  double LstmScore(const TelemetryData& data, std::int64_t total);
  void FeedLstmSample();
  void WriteProgressLine(std::int64_t total);
  void ApplyCriticalFixes();
  void UpdateSeasonalBaselines(std::int64_t now_ticks);
  void UpdateSeasonalBaseline(const char* component, double load, double temperature, int hour, std::int64_t now_ticks);
  // The sample into the current record, the limit hold's look at a whole
  // sample (its last item) and, when due, the state step: detection,
  // pattern memory and the loads the seasonal baselines read.
  void UpdateStateMetrics(const TelemetryData& data, bool last_of_sample, bool state_step, std::int64_t total);
  // The context an item is judged in: the last whole sample's, where the
  // detector was confident of it; otherwise the machine's current state.
  SystemState ContextState(std::int64_t total) const;
  // The context of the whole sample just ended, from its record.
  void NoteSampleContext(const StateMetrics& record);
  // The evolving network's first output for the sample's features; 0
  // without a network.
  double NetworkScore(const TelemetryData& data, std::int64_t total);
  // One training step toward the sample's own features, with its records.
  void TrainNetwork(const TelemetryData& data, std::int64_t total);
  // Stage 4: the bottleneck, failure and degradation runs on the current
  // record; nothing while the engine holds none of the analysers.
  void RunPeriodicAnalysis();
  // The bottleneck's proposal alone, without the run's findings.
  void ProposeBottleneck();
  // One found resource: its culprit, the adjustments, the confidence of its
  // evidence and, for a run (kEngineRun), its proposal.
  void JudgeBottleneck(BottleneckAnalysis& analysis, BottleneckInputs inputs, double learning_confidence,
                       AnalysisMode mode);
  // Stage 9 of one sample; true when the sample is anomalous.
  // The LSTM's finding on the whole current record its score describes: a
  // sample of the machine ("System"/"Overall"/"pattern") carrying the score.
  bool DetectRecordPatternAnomaly(const TelemetryData& last_item, SystemState context, double lstm_score);
  bool DetectAnomaly(const TelemetryData& data, const std::string& device_key, const std::string& metric,
                     const std::string& metric_key, SystemState context, double lstm_score, double network_score);
  // The threshold rules of one sample (che_engine_threshold_rules.cpp).
  void RunThresholdRules(const TelemetryData& data, const std::string& device_key, const std::string& state_name);
  // True when the rule's key is free (no report within 60 s of `now`).
  bool LayerKeyFree(const std::string& key, Clock::SteadyTime now);
  void MarkLayerKey(const std::string& key, Clock::SteadyTime now);
  // Fills the id and time of a report and stores it.
  void ReportPotentialAnomaly(PotentialAnomaly anomaly);
  // The state detector's current state, IDLE without one.
  SystemState CurrentState() const;
  void StopLstmTraining();
  void SaveEverything();

  // ---- restore and clean-up (che_engine_restore.cpp)
  void LoadLearningDataFromDatabase();
  void LoadLearningProgressFromDatabase();
  void QueueDailyCleanup();
  // The steps of Initialize that may fail alone (che_engine_initialize.cpp).
  void LoadCloudCounters();
  void LoadSeasonalBaselines();
  void LoadModels();
  void HandOverDatabase();
  void StartSaveManager();
  // The start-up waits: the auto-save enabler and the priors tasks.
  void AutoSaveEnablerBody(Clock::SteadyTime deadline);
  // The one-shot fetch waits until PriorsFirstFetchTime(), taken by its starter.
  Clock::SteadyTime PriorsFirstFetchTime() const;
  void OneShotPriorsFetchBody(Clock::SteadyTime deadline);
  void PriorsRefreshLoop();
  // One fetch of the cloud priors; failures are swallowed and counted.
  void RunPriorsFetch();
  // Waits on the lifecycle condition until the steady deadline or Stop.
  bool WaitUntilStopped(Clock::SteadyTime deadline);
  void JoinThread(std::unique_ptr<std::thread>& thread);

  class SaveFacadeAdapter;
  std::unique_ptr<SaveFacade> MakeSaveFacade();

  // What the engine's queued database tasks hold instead of the engine: the
  // destructor clears the pointer under the mutex, so a task that runs on the
  // writer after the engine went finds null and does nothing.
  struct Lifeline {
    Mutex mutex;
    CHEEngine* engine VX_GUARDED_BY(mutex) = nullptr;
  };

  Database::DbOperationsHandler* Handler() const;

  const Clock& clock_;
  const std::shared_ptr<Lifeline> lifeline_;

  // Owned components.
  mutable Mutex network_mutex_;
  std::shared_ptr<EvolvingNeuralNetwork> neural_network_ VX_GUARDED_BY(network_mutex_);
  std::shared_ptr<PatternMemory> pattern_memory_;
  std::shared_ptr<AnomalyDetector> anomaly_detector_;
  std::shared_ptr<SystemStateDetector> state_detector_;
  std::shared_ptr<SignalCombiner> signal_combiner_;
  std::shared_ptr<LSTMNetwork> lstm_network_;
  std::shared_ptr<BehavioralSignatureCollector> signature_collector_;
  std::shared_ptr<ProcessTrustList> trust_list_;
  std::shared_ptr<BottleneckAnalyzer> bottleneck_analyzer_;
  std::shared_ptr<FailurePredictor> failure_predictor_;
  std::shared_ptr<DegradationScorer> degradation_scorer_;
  std::shared_ptr<ConfidenceCalculator> confidence_calculator_;
  std::shared_ptr<AlertPipeline> alert_pipeline_;
  std::shared_ptr<EnsembleVoter> ensemble_voter_;
  std::shared_ptr<AdaptiveThresholdManager> threshold_manager_;
  std::shared_ptr<FeedbackLearning> feedback_learning_;
  // The save manager reads the engine through the facade, which therefore
  // outlives it; the destructor releases the manager while the engine is whole.
  std::unique_ptr<SaveFacade> save_facade_ VX_GUARDED_BY(network_mutex_);      // set by Initialize
  std::shared_ptr<AISaveManager> save_manager_ VX_GUARDED_BY(network_mutex_);  // set by Initialize
  CheDecisionManager decision_manager_;

  // Fixed at true here; only a test switches it.
  std::atomic<bool> decision_pipeline_enabled_{true};
  // Reported settings, fixed here.
  const bool neural_expansion_enabled_ = true;
  const double growth_threshold_ = 0.22;
  const double prune_threshold_ = 0.01;
  const std::int32_t growth_cooldown_ms_ = 5000;
  const std::int32_t min_neuron_age_cycles_ = 500;
  const std::int32_t warmup_predictions_ = 500;
  const bool tuning_enabled_ = false;
  // The dashboard's neural evolution status carries the network's own report.
  const bool evolution_report_enabled_ = true;

  // Current state and counters.
  CurrentRecord current_metrics_;
  // How long each resource has stayed past its bottleneck limit, observed
  // on every sample's record.
  LimitHold limit_hold_;
  // The context the last whole sample's record was classified in, where the
  // detector was confident; the worker's alone.
  std::optional<SystemState> sample_context_;
  std::atomic<bool> running_{false};
  std::atomic<std::int32_t> learning_phase_{0};
  std::atomic<std::int64_t> total_samples_{0};
  std::atomic<std::int64_t> samples_in_phase_{0};
  std::atomic<std::int64_t> anomalies_detected_{0};
  std::atomic<std::int64_t> last_lstm_training_sample_{0};
  std::atomic<std::int32_t> patterns_learned_{0};
  std::atomic<std::int32_t> signatures_learned_{0};

  // Intake.
  std::unique_ptr<std::thread> worker_thread_;
  TelemetryQueue queue_;
  // The producer's own state (one producer at a time; producer_mutex_ keeps
  // a second caller from racing it).
  Mutex producer_mutex_;
  std::int32_t batch_counter_ VX_GUARDED_BY(producer_mutex_) = 0;
  std::optional<Clock::SteadyTime> last_batch_time_ VX_GUARDED_BY(producer_mutex_);
  // Worker only: rejected samples, and the total the last item advanced to
  // (0 when it advanced nothing), read by the learning-phase step after it.
  std::int64_t rejected_samples_ = 0;
  bool lstm_first_training_done_ = false;  // worker only: the first check at 100 samples or more came
  std::int64_t advanced_to_ = 0;
  std::optional<double> network_score_override_;  // set before Start (tests)
  std::optional<double> lstm_score_override_;     // set before Start (tests)
  // The pipeline's smoothed time per sample in ms; negative before the first.
  std::atomic<double> processing_time_ms_{-1.0};

  // GetStatistics' figures kept between calls.
  Mutex statistics_mutex_;
  LstmTrend lstm_trend_ VX_GUARDED_BY(statistics_mutex_);

  // Anomaly and alert bookkeeping.
  static constexpr std::size_t kMaxAlertHistory = 1000;
  static constexpr std::size_t kMaxAnomalyHistory = 1000;
  std::int64_t proposal_grace_until_ = 0;  // the warm-up deadline: 100-ns ticks since 1970
  BoundedLog<EngineAlert> alert_history_{kMaxAlertHistory};
  AlertCooldowns alert_cooldowns_;
  PotentialAnomalyStore potential_anomalies_;
  AnomalyTrackTable anomaly_tracks_;
  // The users' verdicts through SubmitAnomalyFeedback: the measured detection
  // accuracy and false-positive rate.
  std::atomic<std::int32_t> feedback_true_positives_{0};
  std::atomic<std::int32_t> feedback_false_positives_{0};

  // Database, baselines and samples.
  std::atomic<Database::DbOperationsHandler*> db_handler_{nullptr};
  BaselineTables baselines_;
  SignalWindows signal_windows_;
  ProcessSampleStore process_samples_;
  BoundedLog<AnomalyHistoryEntry> recent_anomalies_{kMaxAnomalyHistory};
  SeasonalBaselines seasonal_baselines_;

  // Cloud counters, shared with the exporter that reports to them.
  const std::shared_ptr<CloudCounterSet> cloud_counters_;

  // Cloud priors.
  KnownProcessPriors priors_;
  std::unique_ptr<std::thread> priors_thread_;
  std::atomic<bool> priors_thread_running_{false};
  std::mutex priors_wait_mutex_;
  std::condition_variable priors_cv_;
  std::atomic<std::int64_t> priors_fetches_{0};
  // The cloud advice client behind the decision manager's advice source,
  // used only under the manager's mutex.
  std::shared_ptr<CloudAdviceClient> advice_client_;
  // The process's exporter for the process's engine, else one of its own;
  // its schedule runs on the worker, its request flag is set from any thread.
  std::shared_ptr<CloudExporter> cloud_exporter_;

  // The start-up waits that must not outlive the engine: the auto-save
  // enabler and the one-shot priors fetch, joined by Stop and the destructor.
  Mutex lifecycle_mutex_;
  std::unique_ptr<std::thread> auto_save_thread_ VX_GUARDED_BY(lifecycle_mutex_);
  std::unique_ptr<std::thread> priors_once_thread_;
  std::condition_variable lifecycle_cv_;
  bool stopped_ VX_GUARDED_BY(lifecycle_mutex_) = false;  // Stop or destruction began
};

}  // namespace Vantorix::CHE
