// The bottleneck analysis: its rules, the engine's method that gathers what
// they consult, and the companion that reaches it.

#include "Core/che/che_intelligent_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "Core/che/adaptive_thresholds.h"
#include "Core/che/che_engine.h"
#include "Core/che/limit_hold.h"
#include "Core/che/system_state_detector.h"
#include "Core/shared-utils/logger.h"
#include "Platform/utf8.h"

namespace Vantorix::CHE {
namespace {

constexpr std::size_t kTextCap = 255;
constexpr std::size_t kTextCut = 252;
constexpr std::size_t kSuffixRoom = 200;  // suffixes join only shorter advice
constexpr double kFullHoldSeconds = 120.0;
constexpr double kFirstSightingWeight = 0.5;

struct ResourceRow {
  BottleneckType type;
  const char* component;
  double limit;
  bool limit_inclusive;
  const char* metric;
  double reference;
  const char* reason_code;
  const char* usual_code;  // a finding past the usual band; nullptr: the limit alone speaks
  const char* advice;
  const char* cause;
};

constexpr std::array<ResourceRow, 5> kResources{{
    {BottleneckType::CPU, "CPU", 50.0, false, "cpu_usage", 85.0, "cpu_high", nullptr,
     "Consider closing CPU-intensive applications or upgrading CPU", "High CPU utilization"},
    {BottleneckType::MEMORY, "Memory", 60.0, false, "memory_usage", 85.0, "memory_high", "memory_above_usual",
     "Close unused applications or add more RAM", "High memory usage"},
    {BottleneckType::GPU, "GPU", 50.0, false, "gpu_usage", 90.0, "gpu_high", nullptr,
     "Reduce graphics quality settings or upgrade GPU", "High GPU load"},
    {BottleneckType::DISK, "Disk", 40.0, false, "disk_pressure", 80.0, "disk_io_high", nullptr,
     "Check for disk-intensive processes or upgrade to SSD", "High disk I/O"},
    {BottleneckType::NETWORK, "Network", 30.0, true, "nic_util", 80.0, "network_io_high", nullptr,
     "Check network bandwidth usage and background downloads", "High network traffic"},
}};

const ResourceRow* RowOf(std::int32_t type) {
  for (const ResourceRow& row : kResources) {
    if (static_cast<std::int32_t>(row.type) == type) return &row;
  }
  return nullptr;
}

double FigureOf(const BottleneckAnalysis& a, BottleneckType type) {
  switch (type) {
    case BottleneckType::CPU:
      return a.cpu_impact;
    case BottleneckType::MEMORY:
      return a.memory_impact;
    case BottleneckType::GPU:
      return a.gpu_impact;
    case BottleneckType::DISK:
      return a.disk_impact;
    case BottleneckType::NETWORK:
      return a.network_impact;
    default:
      return 0.0;
  }
}

bool Over(const ResourceRow& row, double figure) {
  return row.limit_inclusive ? figure >= row.limit : figure > row.limit;
}

// A disk's queue as a share of a saturated one: a disk with two requests in
// flight on average over an interval limits the machine whatever its busy
// share says (the classic mark of a disk bottleneck), so two requests read
// 100 %, and 1.6, where the disk counts at its limit, its reference of 80.
// A device that serves many requests at once shows a deep queue and a busy
// share of three quarters when it is saturated; an idle or ordinary one
// holds a tenth of a request or less.
constexpr double kSaturatedQueue = 2.0;

double QueuePressure(double queue) {
  return std::isfinite(queue) ? std::clamp(queue / kSaturatedQueue * 100.0, 0.0, 100.0) : 0.0;
}

// The record's figure of each resource.
BottleneckAnalysis ImpactsOf(const StateMetrics& m) {
  BottleneckAnalysis a;
  a.cpu_impact = m.cpu_usage;
  a.memory_impact = m.memory_usage;
  a.gpu_impact = m.gpu_usage;
  // The disk's pressure is a percentage like the others, so the disk can
  // win the choice and reach its reference: the larger of its busy share and
  // its queue's share of a saturated one. A feed with neither leaves only
  // the flag of a fast transfer, which can do neither.
  if (m.disk_busy_percent || m.disk_queue_average) {
    a.disk_impact = std::max(m.disk_busy_percent.value_or(0.0), QueuePressure(m.disk_queue_average.value_or(0.0)));
  } else {
    a.disk_impact = m.disk_read_rate > 100.0 || m.disk_write_rate > 100.0 ? 50.0 : 10.0;
  }
  // Likewise the share of its link the busiest adapter takes.
  a.network_impact = m.network_busy_percent ? *m.network_busy_percent
                                            : (m.network_out_rate > 100.0 || m.network_in_rate > 100.0 ? 30.0 : 5.0);
  return a;
}

void AppendNote(std::string& recommendation, const std::string& note) {
  if (recommendation.size() < kSuffixRoom) recommendation += note;
}

// Lowers the severity and keeps the factor with the step's kind.
void Soften(BottleneckAnalysis& a, double factor, double& weight) {
  a.severity *= factor;
  weight *= factor;
}

bool Is(const BottleneckAnalysis& a, BottleneckType type) {
  return a.bottleneck_type == static_cast<std::int32_t>(type);
}

// The workload state that explains the finding. A known culprit brings its
// own workload (its programs are a profile's key processes); a culprit
// outside the programs of the detected workload is not explained by it. An
// idle machine stays idle: whatever loads it is unexpected.
SystemState ExplainingState(const BottleneckInputs& in) {
  if (in.culprit.empty() || in.state == SystemState::IDLE) return in.state;
  if (const auto workload = SystemStateDetector::WorkloadOfProcess(in.culprit)) return *workload;
  const StateProfile* profile = SystemStateDetector::FindProfile(in.state);
  return profile != nullptr && !profile->key_processes.empty() ? SystemState::UNKNOWN : in.state;
}

// How far the figure lies past the limit: 0 at it, 1 at the reference, where
// the decision manager counts the resource at its limit. Measured to the top
// of the scale instead, a disk busy 80 % of the time for minutes carried two
// thirds of the evidence and never reached an alarm.
double PastLimit(const ResourceRow& row, double figure) {
  return std::clamp((figure - row.limit) / (row.reference - row.limit), 0.0, 1.0);
}

// How far the figure lies past the top of the usual band: 0 at it, 1 at
// twice it; 0 for a resource that takes no evidence from its band.
double PastUsual(const ResourceRow& row, const std::optional<UsualBand>& usual, double figure) {
  if (row.usual_code == nullptr || !usual || !std::isfinite(figure)) return 0.0;
  const double top = usual->Top();
  if (!std::isfinite(top) || !(top > 0.0)) return 0.0;
  return std::clamp((figure - top) / top, 0.0, 1.0);
}

}  // namespace

double UsualBand::Top() const { return mean + std::max(3.0 * spread, kMinBandWidth); }

double BottleneckFigure(const StateMetrics& m, BottleneckType type) { return FigureOf(ImpactsOf(m), type); }

bool RestsOnUsualBand(const BottleneckAnalysis& a) {
  const ResourceRow* row = RowOf(a.bottleneck_type);
  if (row == nullptr || row->usual_code == nullptr || !a.usual) return false;
  const double figure = FigureOf(a, row->type);
  if (!(figure > a.usual->Top())) return false;
  // The band speaks louder than the limit; or the limit's own reference
  // would not count the figure at its limit, and a finding the confidence
  // calls an alarm (past three quarters of the way to the reference) would
  // never pass the decision window.
  return PastUsual(*row, a.usual, figure) > PastLimit(*row, figure) ||
         figure < CheDecisionManager::kAtLimitFactor * row->reference;
}

std::string CapAnalysisText(const std::string& text) {
  if (text.size() <= kTextCap) return text;
  return vantorix::platform::TruncateUtf8(text, kTextCut) + "...";
}

BottleneckAnalysis FindBottleneck(const StateMetrics& m) {
  BottleneckAnalysis a = ImpactsOf(m);
  double best = 0.0;
  const ResourceRow* winner = nullptr;
  for (const ResourceRow& row : kResources) {
    const double figure = FigureOf(a, row.type);
    if (figure > best && Over(row, figure)) {
      best = figure;
      winner = &row;
    }
  }
  if (!winner) {
    a.bottleneck_type = static_cast<std::int32_t>(BottleneckType::NONE);
    a.component = "None";
    a.severity = 0.0;
    return a;
  }
  a.bottleneck_type = static_cast<std::int32_t>(winner->type);
  a.component = winner->component;
  a.severity = best;
  return a;
}

bool PastUsualBand(BottleneckType type, double figure, const std::optional<UsualBand>& usual) {
  const ResourceRow* row = RowOf(static_cast<std::int32_t>(type));
  // Twice the band's top is where its evidence is full.
  return row != nullptr && figure >= kUsualFindingFloor && PastUsual(*row, usual, figure) >= 1.0;
}

BottleneckAnalysis BottleneckOf(const StateMetrics& m, BottleneckType type, const std::optional<UsualBand>& usual) {
  BottleneckAnalysis a = ImpactsOf(m);
  const ResourceRow* row = RowOf(static_cast<std::int32_t>(type));
  const double figure = FigureOf(a, type);
  if (row == nullptr || !(Over(*row, figure) || PastUsualBand(type, figure, usual))) {
    a.component = "None";
    return a;
  }
  a.bottleneck_type = static_cast<std::int32_t>(type);
  a.component = row->component;
  a.severity = figure;
  return a;
}

bool PastBottleneckLimit(const StateMetrics& m, BottleneckType type) {
  const ResourceRow* row = RowOf(static_cast<std::int32_t>(type));
  return row != nullptr && Over(*row, FigureOf(ImpactsOf(m), type));
}

double BottleneckConfidence(const BottleneckAnalysis& a, std::chrono::seconds held, double learning_confidence) {
  const ResourceRow* row = RowOf(a.bottleneck_type);
  if (row == nullptr) return 0.0;
  const double figure = FigureOf(a, row->type);
  const double far = std::max(PastLimit(*row, figure), PastUsual(*row, a.usual, figure));
  const double seconds = static_cast<double>(std::max<std::int64_t>(held.count(), 0));
  const double hold = std::min(seconds / kFullHoldSeconds, 1.0);
  const double evidence = far * (kFirstSightingWeight + (1.0 - kFirstSightingWeight) * hold);
  const double learning = std::isfinite(learning_confidence) ? std::clamp(learning_confidence, 0.0, 1.0) : 0.0;
  const double context = std::clamp(a.context_weight, 0.0, 1.0);
  const double learned = 1.0 - learning * (1.0 - std::clamp(a.learned_weight, 0.0, 1.0));
  const double c = evidence * context * learned;
  return std::isfinite(c) ? std::clamp(c, 0.0, 1.0) : 0.0;
}

ProposedEvent MakeBottleneckProposal(const BottleneckAnalysis& a, double confidence, const Clock& clock) {
  ProposedEvent event(clock);
  const ResourceRow* row = RowOf(a.bottleneck_type);
  event.kind = "bottleneck";
  event.component_type = a.component;
  event.component_id = "GLOBAL";
  if (row) {
    event.metric_name = row->metric;
    event.value = FigureOf(a, row->type);
    event.reference = row->reference;
    event.reason_codes = {row->reason_code};
    if (RestsOnUsualBand(a)) {
      event.reference = a.usual->Top();
      event.reason_codes.emplace_back(row->usual_code);
    }
  }
  event.units = "%";
  event.severity = a.severity >= 70.0 ? 2 : a.severity >= 35.0 ? 1 : 0;
  event.confidence = std::isfinite(confidence) ? std::clamp(confidence, 0.0, 1.0) : 0.0;
  event.summary = a.component + " bottleneck \xE2\x80\x94 " + fmt::format("{:.1f}", a.severity) + "% severity";
  event.source = "CHE_BottleneckAnalyzer";
  event.ttl_s = 600;
  return event;
}

void AdjustBottleneck(BottleneckAnalysis& a, const BottleneckInputs& in) {
  const bool found = !Is(a, BottleneckType::NONE);
  const ResourceRow* row = RowOf(a.bottleneck_type);
  // Advice.
  if (found && row) a.recommendation = row->advice;
  // The workload state softens what it explains.
  switch (ExplainingState(in)) {
    case SystemState::IDLE:
      if (found) {
        a.severity = std::min(a.severity * 1.5, 100.0);
        a.recommendation = "Unexpected resource usage during idle state - investigate background processes";
      }
      break;
    case SystemState::GAMING:
      if (Is(a, BottleneckType::GPU) && a.severity < 90.0) {
        Soften(a, 0.5, a.context_weight);
        a.recommendation = "GPU usage normal for gaming workload";
      } else if (Is(a, BottleneckType::CPU) && a.severity < 85.0) {
        Soften(a, 0.6, a.context_weight);
        a.recommendation = "CPU usage expected during gaming";
      }
      break;
    case SystemState::STREAMING:
      if (Is(a, BottleneckType::NETWORK)) {
        Soften(a, 0.5, a.context_weight);
        a.recommendation = "Network usage normal for streaming";
      }
      break;
    case SystemState::COMPILING:
      if (Is(a, BottleneckType::CPU)) {
        Soften(a, 0.4, a.context_weight);
        a.recommendation = "CPU usage expected during compilation";
      } else if (Is(a, BottleneckType::DISK)) {
        Soften(a, 0.5, a.context_weight);
        a.recommendation = "Disk I/O normal for compilation";
      }
      break;
    default:
      break;
  }
  // The adaptive thresholds.
  if (in.cpu_warning && a.cpu_impact < *in.cpu_warning && Is(a, BottleneckType::CPU)) {
    Soften(a, 0.3, a.learned_weight);
    a.recommendation = "CPU usage within adaptive thresholds";
  }
  if (in.memory_warning && a.memory_impact < *in.memory_warning && Is(a, BottleneckType::MEMORY)) {
    Soften(a, 0.4, a.learned_weight);
    a.recommendation = "Memory usage within adaptive thresholds";
  }
  // The ensemble's confidence.
  if (a.severity > 50.0 && in.ensemble_figure) {
    const double c = *in.ensemble_figure;
    if (c < 0.5) {
      a.severity = (c + 0.5) * a.severity;
      AppendNote(a.recommendation, " (ML confidence: " + fmt::format("{}", static_cast<long long>(c * 100.0)) + "%)");
    }
  }
  // What the engine has learnt of this machine.
  if (in.has_pattern_memory && found && in.total_samples > 1000 && in.anomaly_count < 5 && a.severity < 70.0) {
    Soften(a, 0.7, a.learned_weight);
    AppendNote(a.recommendation, " (Historical data shows this is normal)");
  }
  // The models' own confidence; a machine without a bottleneck has nothing
  // to soften and no advice to annotate.
  if (found && in.assessment_score && *in.assessment_score / 100.0 < 0.3) {
    a.severity *= 0.5;
    AppendNote(a.recommendation, " (Low confidence - monitoring)");
  }
  if (a.contributing_factors.empty() && found && row) a.contributing_factors.emplace_back(row->cause);
  a.recommendation = CapAnalysisText(a.recommendation);
  for (std::string& factor : a.contributing_factors) factor = CapAnalysisText(factor);
}

void CHEEngine::JudgeBottleneck(BottleneckAnalysis& a, BottleneckInputs in, double learning_confidence,
                                AnalysisMode mode) {
  const bool found = !Is(a, BottleneckType::NONE);
  if (found) in.culprit = GetTopProcessName(CulpritResourceOf(a.component, ""));
  AdjustBottleneck(a, in);
  if (!found) return;
  a.usual = limit_hold_.Usual(static_cast<BottleneckType>(a.bottleneck_type));
  // The condition's hold, not its culprit's: the busiest process behind a
  // lasting condition may change while the condition goes on.
  const auto held = limit_hold_.Held(static_cast<BottleneckType>(a.bottleneck_type), clock_.SteadyNow());
  a.confidence = BottleneckConfidence(a, held, learning_confidence);
  if (mode != AnalysisMode::kEngineRun) return;
  VLOG_DEBUG(CHE_ENGINE,
             "[BOTTLENECK ANALYZER] {} at {:.1f}% held {} s by {}: context {:.2f}, learned {:.2f} (learning {:.2f}), "
             "confidence {:.3f}",
             a.component, FigureOf(a, static_cast<BottleneckType>(a.bottleneck_type)), held.count(),
             in.culprit.empty() ? "-" : in.culprit, a.context_weight, a.learned_weight, learning_confidence,
             a.confidence);
  // The proposal carries the finding as adjusted, with its evidence.
  SubmitProposal(MakeBottleneckProposal(a, a.confidence, clock_));
}

BottleneckAnalysis CHEEngine::AnalyzeBottlenecksIntelligent(const StateMetrics& metrics, AnalysisMode mode) {
  BottleneckAnalysis a = FindBottleneck(metrics);
  const LearningPhaseInfo info = GetLearningPhaseInfo();
  if (!Is(a, BottleneckType::NONE)) {
    VLOG_INFO(CHE_ENGINE, "[BOTTLENECK ANALYZER] Detected {} bottleneck with {:.1f}% severity", a.component,
              a.severity);
  }
  BottleneckInputs in;
  in.state = DetectorState().value_or(SystemState::IDLE);
  if (const auto thresholds = threshold_manager_) {
    // Both look-ups run whatever the type.
    in.cpu_warning = thresholds->GetThreshold("CPU", "utilization_percent", in.state).EffectiveWarningThreshold();
    in.memory_warning = thresholds->GetThreshold("Memory", "utilization_percent", in.state).EffectiveWarningThreshold();
  }
  in.ensemble_figure = EnsembleHealthFigure();
  in.has_pattern_memory = pattern_memory_ != nullptr;
  in.total_samples = total_samples_.load();
  in.anomaly_count = info.totalAnomaliesDetected;
  in.assessment_score = AssessModelConfidence(false);
  JudgeBottleneck(a, in, info.confidenceScore, mode);
  if (mode != AnalysisMode::kEngineRun) return a;
  // Every other resource past its limit is proposed as well, judged as if
  // it had won: a saturated disk or a full memory beside a busy processor
  // is a finding of its own, which the choice of one bottleneck would hide.
  for (std::size_t slot = 1; slot <= kBottleneckResources; ++slot) {
    const auto type = static_cast<BottleneckType>(slot);
    if (Is(a, type)) continue;
    BottleneckAnalysis other = BottleneckOf(metrics, type, limit_hold_.Usual(type));
    if (!Is(other, BottleneckType::NONE)) JudgeBottleneck(other, in, info.confidenceScore, mode);
  }
  return a;
}

BottleneckAnalysis BottleneckAnalyzer::Analyze(const StateMetrics& metrics, AnalysisMode mode) const {
  return engine_.AnalyzeBottlenecksIntelligent(metrics, mode);
}

}  // namespace Vantorix::CHE
