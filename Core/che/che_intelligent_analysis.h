#pragma once
// The engine's three whole-machine analyses: which resource limits the
// machine (bottleneck), how healthy its components are (health report), and
// how likely each main component is to fail (failure forecast), with the
// companions through which the engine's runs and its JSON reports reach them.
//
// Each analysis is the engine's own method (it consults the engine's models);
// its arithmetic lives in the pure functions below, fed with what the engine
// gathered, so every rule can be checked on its own. An empty optional in
// those inputs stands for a member the engine lacks or a figure this system
// does not have; its step is skipped.
//
// Modes: the engine's periodic runs analyse with their effects (proposals to
// the decision manager, the alert pipeline's record, the LSTM's scoring
// history). A report (the JSON getters, and the analyses the health report
// nests) only reads: no proposal, no pipeline row, and the LSTM is scored
// without touching its buffer, error history or prediction count.
//
// Thread safety: the functions are pure; the analyses run on the caller's
// thread and the members they consult lock themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/che_decision_manager.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

class CHEEngine;

enum class AnalysisMode {
  kEngineRun,   // with effects: the engine's periodic runs
  kReportOnly,  // reads only: reports and nested analyses
};

enum class BottleneckType : std::int32_t {
  NONE = 0,
  CPU = 1,
  MEMORY = 2,
  GPU = 3,
  DISK = 4,
  NETWORK = 5,
};

// The resources a bottleneck can name: CPU to NETWORK.
inline constexpr std::size_t kBottleneckResources = 5;

// What a machine usually holds of a resource: the mean and spread of its
// figures while it was within its limit.
struct UsualBand {
  double mean = 0.0;
  double spread = 0.0;
  std::int32_t samples = 0;
  // The top of the band: three spreads above the mean, and never closer to
  // it than kMinBandWidth points, so a flat band does not make every small
  // rise news.
  double Top() const;
  static constexpr double kMinBandWidth = 5.0;
};

struct BottleneckAnalysis {
  std::int32_t bottleneck_type = 0;  // a BottleneckType
  std::string component;             // "CPU" ... "Network", or "None"
  double severity = 0.0;             // percent
  double cpu_impact = 0.0;
  double memory_impact = 0.0;
  double gpu_impact = 0.0;
  double disk_impact = 0.0;
  double network_impact = 0.0;
  std::vector<std::string> contributing_factors;  // each at most 255 bytes
  std::string recommendation;                     // at most 255 bytes
  // What the adjustments took off the severity, apart: the workload state
  // that explains the load (at most 1), and what the engine has learnt of
  // the machine (its adaptive thresholds and patterns).
  double context_weight = 1.0;
  double learned_weight = 1.0;
  // What the machine usually holds of the found resource (LimitHold), when
  // known; only a resource whose level the machine holds (its memory) takes
  // evidence from it.
  std::optional<UsualBand> usual;
  // The evidence of a found bottleneck, 0 to 1 (BottleneckConfidence); 0
  // for none.
  double confidence = 0.0;
};

struct SystemHealthReport {
  double overall_health = 0.0;
  std::int32_t system_status = 0;  // 0 best to 4 worst
  double cpu_health = 0.0;
  double memory_health = 0.0;
  double gpu_health = 0.0;
  double storage_health = 0.0;
  double network_health = 0.0;
  double thermal_health = 0.0;
  double degradation_rate = 0.0;  // fraction of health lost per day
  std::vector<std::string> critical_components;
  std::vector<std::string> degrading_components;
  std::vector<std::string> insights;
};

// What the bottleneck analysis consults to adjust its finding.
struct BottleneckInputs {
  SystemState state = SystemState::IDLE;  // the detector's; IDLE without one
  // The process that raised the found resource's load most; empty when
  // none is known. The workload it belongs to is the one that explains the
  // load: a compile explains what its compilers take, not what a program
  // beside it took.
  std::string culprit;
  // The effective warning thresholds of ("CPU", "utilization_percent") and
  // ("Memory", "utilization_percent"); empty without a threshold manager.
  std::optional<double> cpu_warning;
  std::optional<double> memory_warning;
  // The ensemble's health-score figure (0 to 1); empty while there is none.
  std::optional<double> ensemble_figure;
  bool has_pattern_memory = false;
  std::int64_t total_samples = 0;
  std::int32_t anomaly_count = 0;  // of the learning phase
  // The confidence calculator's score (0 to 100); empty without a
  // calculator or without a figure to give it.
  std::optional<double> assessment_score;
};

// One failure forecast as the health report uses it.
struct ComponentForecast {
  std::string component;
  double failure_probability = 0.0;
  double confidence = 0.0;
  std::string primary_action;
};

// What the health report consults after scoring the components.
struct HealthInputs {
  double learning_progress = 0.0;         // a fraction
  double learning_confidence = 0.0;       // 0 to 1
  std::optional<double> ensemble_figure;  // as for the bottleneck analysis
  std::uint32_t pattern_count = 0;
  SystemState state = SystemState::IDLE;
  std::vector<ComponentForecast> forecasts;      // empty without a failure predictor
  std::optional<BottleneckAnalysis> bottleneck;  // empty without an analyser
  std::optional<double> assessment_score;        // as for the bottleneck analysis
};

// A text of more than 255 bytes as its first 252 (never cutting a UTF-8
// character) followed by "...".
std::string CapAnalysisText(const std::string& text);

// Bottleneck, steps in order: the impacts and the limiting resource; the
// advice and the adjustments by state, thresholds, learning and confidence,
// the default cause and the caps; the confidence of its evidence; the
// "bottleneck" proposal of a found one (with its adjusted severity).
BottleneckAnalysis FindBottleneck(const StateMetrics& metrics);
// The analysis of one resource as if it had won the choice; type NONE when
// it is within its limit, unless its usual band is given and the figure
// lies far past it (PastUsualBand).
BottleneckAnalysis BottleneckOf(const StateMetrics& metrics, BottleneckType type,
                                const std::optional<UsualBand>& usual = std::nullopt);
// Whether a figure within its limit is a finding all the same: the memory at
// kUsualFindingFloor % or more and at least twice the top of what the
// machine usually holds (a program holding half the memory of a machine
// whose programs hold a tenth). Never for a resource that takes no evidence
// from its band, nor before the band is known.
bool PastUsualBand(BottleneckType type, double figure, const std::optional<UsualBand>& usual);
inline constexpr double kUsualFindingFloor = 50.0;
void AdjustBottleneck(BottleneckAnalysis& analysis, const BottleneckInputs& inputs);
// How far the found resource's figure lies past its limit (0 at the limit,
// 1 at its reference) and for how long it has stayed past it (full
// weight from two minutes on: a first sighting counts half): a resource at
// its limit needs no learned baseline. For the memory, how far past the top
// of its usual band it lies (1 at twice the top) counts as well, the
// stronger of the two: a machine's memory stays near what its programs
// hold, so a program that takes most of it is news well before the limit,
// while the processor's and the disk's load swing with the work of the
// moment and only their limits speak for them. The workload that explains
// the load lowers it; what the engine has learnt lowers it only as far as
// its learning confidence (0 to 1) reaches, so a fresh engine is not muted.
double BottleneckConfidence(const BottleneckAnalysis& analysis, std::chrono::seconds held, double learning_confidence);
// Whether the evidence of the finding is its rise past the usual band
// rather than past the limit: its proposal then gives the band's top as its
// reference, with the resource's "_above_usual" reason code. So it does for
// every figure past the band's top that the limit's reference would not
// count at its limit, so that the decision window agrees with the finding's
// confidence.
bool RestsOnUsualBand(const BottleneckAnalysis& analysis);
// The record's figure of the resource, in percent (0 for NONE).
double BottleneckFigure(const StateMetrics& metrics, BottleneckType type);
ProposedEvent MakeBottleneckProposal(const BottleneckAnalysis& analysis, double confidence, const Clock& clock);
// Whether the resource's figure in the record is past its bottleneck limit.
bool PastBottleneckLimit(const StateMetrics& metrics, BottleneckType type);

// Health report: the component, overall and thermal health with the
// degrading and critical lists and their insights (logging each degrading
// component); the summary log; then the learning, ensemble, state, forecast,
// bottleneck and assessment insights.
SystemHealthReport ScoreComponentHealth(const StateMetrics& metrics);
void LogHealthSummary(const SystemHealthReport& report);
void AddHealthInsights(SystemHealthReport& report, const HealthInputs& inputs);

// The engine's companions: the runs and the reports reach the analyses
// through them. Each forwards to the engine that owns it.
class BottleneckAnalyzer {
 public:
  explicit BottleneckAnalyzer(CHEEngine& engine) : engine_(engine) {}
  BottleneckAnalysis Analyze(const StateMetrics& metrics, AnalysisMode mode = AnalysisMode::kEngineRun) const;

 private:
  CHEEngine& engine_;
};

class DegradationScorer {
 public:
  explicit DegradationScorer(CHEEngine& engine) : engine_(engine) {}
  // The report has no effects of its own; the analyses it nests only read.
  SystemHealthReport GenerateHealthReport(const StateMetrics& metrics) const;

 private:
  CHEEngine& engine_;
};

}  // namespace Vantorix::CHE
