/*
 * Writes engine records as JSON by appending to a string in the order of the calls, with no
 * document tree in between. JsonText places commas and keys; an inner array or object is closed to
 * text first and then inserted unchanged into the outer one. The labels for pipeline stages and
 * for the ensemble, and the scaling of fractions to percents, are worked out here as well.
 * ComposeSummaryJson takes callbacks instead of records and nests the texts they return.
 */
#include "Bridge/browser/grpc-server/che_view_json.h"

#include <algorithm>

#include <fmt/format.h>

#include "Core/shared-utils/json_writer.h"

namespace vantorix::service {
namespace {

// One JSON object or array written member by member; the first member gets
// no comma.
class JsonText {
 public:
  // The opening character is not remembered, so the caller must pass the matching one to Close.
  explicit JsonText(char open) { out_ += open; }

  // Leaves the text waiting for a value, so exactly one must follow: after {"a":1 a call with b
  // gives {"a":1,"b": and the value comes next. The key is not escaped, so it must be a plain
  // literal without quotes or backslashes.
  JsonText& Key(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return *this;
  }
  JsonText& Text(const char* key, const std::string& value) {
    Key(key);
    Vantorix::AppendJsonString(out_, value);
    return *this;
  }
  JsonText& Number(const char* key, double value) {
    Key(key);
    // Six significant digits, so 99.99996 is written as 100. The "0" replaces a non-finite value,
    // for which JSON has no notation.
    out_ += Vantorix::JsonNumberG(value, 6, "0");
    return *this;
  }
  JsonText& Integer(const char* key, std::int64_t value) {
    Key(key);
    // Written in full, unlike Number: a timestamp or large count keeps all its digits instead of
    // being rounded to six.
    out_ += fmt::format("{}", value);
    return *this;
  }
  JsonText& Bool(const char* key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // A value written already as JSON.
  JsonText& Raw(const char* key, const std::string& json) {
    Key(key);
    // Neither checked nor escaped. An empty string would leave the key without a value and break
    // the whole text, which is why the summary passes its parts through OrEmptyObject.
    out_ += json;
    return *this;
  }
  // An array element written already as JSON.
  JsonText& Element(const std::string& json) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += json;
    return *this;
  }
  // Moves the text out, so this must be the last call on the object.
  std::string Close(char close) {
    out_ += close;
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

double ClampPercent(double value) { return std::clamp(value, 0.0, 100.0); }

std::string OrEmptyObject(std::string text) { return text.empty() ? std::string("{}") : text; }

// Contains a failure to one part of the summary: a missing callback, an empty result and an
// exception of any type all give {}.
std::string GuardedPart(const std::function<std::string()>& part) {
  try {
    return part ? OrEmptyObject(part()) : std::string("{}");
  } catch (...) {
    return "{}";
  }
}

}  // namespace

std::string ViewErrorJson(const std::string& text) { return JsonText('{').Text("error", text).Close('}'); }

std::string LearningProgressJson(const Vantorix::CHE::LearningStages& stages) {
  // Stages keep the order of the engine's list; with no stages the array is written as [].
  JsonText list('[');
  for (const Vantorix::CHE::LearningStage& s : stages.stages) {
    list.Element(JsonText('{')
                     .Integer("number", s.number)
                     .Text("name", s.name)
                     .Text("status", s.status)
                     .Number("progress", s.progress)
                     .Integer("startedAt", s.startedAt)
                     .Integer("completedAt", s.completedAt)
                     .Integer("samplesCollected", s.samplesCollected)
                     .Integer("samplesRequired", s.samplesRequired)
                     .Close('}'));
  }
  return JsonText('{')
      .Raw("stages", list.Close(']'))
      .Text("currentPhase", stages.currentPhase)
      .Number("overallProgress", stages.overallProgress)
      .Integer("estimatedCompletionTime", stages.estimatedCompletionTime)
      .Close('}');
}

// The test for zero comes first so that an idle stage is not judged by its pass rate. Both bounds
// are exclusive: 70.0 is "warning" and 30.0 is "critical".
const char* PipelineStageStatus(const Vantorix::CHE::PipelineStageStats& stage) {
  if (stage.processed == 0) return "inactive";
  if (stage.passRate > 70.0) return "healthy";
  if (stage.passRate > 30.0) return "warning";
  return "critical";
}

std::string StatisticsJson(const Vantorix::CHE::Statistics& s, const Vantorix::CHE::AlertPipelineStats& pipeline) {
  JsonText stages('[');
  for (const Vantorix::CHE::PipelineStageStats& stage : pipeline.stages) {
    stages.Element(JsonText('{')
                       .Text("name", stage.name)
                       .Integer("processed", stage.processed)
                       .Integer("passed", stage.passed)
                       .Integer("rejected", stage.rejected)
                       .Number("passRate", stage.passRate)
                       .Text("status", PipelineStageStatus(stage))
                       .Close('}'));
  }
  // Finished before the outer object is begun, because Raw takes complete JSON. Closing the stages
  // here also empties that writer.
  const std::string v2 = JsonText('{')
                             .Raw("stages", stages.Close(']'))
                             .Integer("totalProcessed", pipeline.totalProcessed)
                             .Integer("alertsGenerated", pipeline.alertsGenerated)
                             .Number("rejectionRate", pipeline.rejectionRate)
                             .Close('}');
  // The key nnLayerWeightNorms is kept with a constant empty array; no field of the statistics
  // feeds it.
  return JsonText('{')
      .Integer("totalSamplesProcessed", s.totalSamplesProcessed)
      .Integer("totalAnomaliesDetected", s.totalAnomaliesDetected)
      .Integer("totalPatternsLearned", s.totalPatternsLearned)
      .Integer("totalBehavioralSignatures", s.totalBehavioralSignatures)
      .Number("averageConfidence", s.averageConfidence)
      .Number("neuralNetworkError", s.neuralNetworkError)
      .Number("falsePositiveRate", s.falsePositiveRate)
      .Number("detectionAccuracy", s.detectionAccuracy)
      .Number("memoryUsageMB", s.memoryUsageMB)
      .Number("processingTimeMs", s.processingTimeMs)
      .Number("lstmTrainingLoss", s.lstmTrainingLoss)
      .Number("lstmReconstructionError", s.lstmReconstructionError)
      .Integer("lstmProcessedSamples", s.lstmProcessedSamples)
      .Integer("lstmBatchesProcessed", s.lstmBatchesProcessed)
      .Number("lstmLearningRate", s.lstmLearningRate)
      .Number("lstmGradientNorm", s.lstmGradientNorm)
      .Integer("samplesUntilNextTraining", s.samplesUntilNextTraining)
      .Number("nnTrainingError", s.nnTrainingError)
      .Number("nnValidationAccuracy", s.nnValidationAccuracy)
      .Integer("nnEpochsCompleted", s.nnEpochsCompleted)
      .Raw("nnLayerWeightNorms", "[]")
      .Bool("isTraining", s.isTraining)
      .Integer("lastTrainingTime", s.lastTrainingTime)
      .Integer("trainingBatchSize", s.trainingBatchSize)
      .Raw("v2Pipeline", v2)
      .Close('}');
}

std::string StatusJson(const Vantorix::CHE::LearningPhaseInfo& info) {
  return JsonText('{')
      .Text("phase", info.phase)
      .Integer("phaseNumber", info.phaseNumber)
      .Number("learningProgress", info.learningProgress)
      .Bool("isActive", info.isActive)
      .Integer("lastUpdateTime", info.lastUpdateTime)
      .Integer("totalAnomaliesDetected", info.totalAnomaliesDetected)
      .Number("confidenceScore", info.confidenceScore)
      .Close('}');
}

const char* EnsembleConsensus(double mean_confidence) {
  if (mean_confidence >= 70.0) return "ALERT";
  if (mean_confidence >= 40.0) return "MONITOR";
  return "UNKNOWN";
}

std::string EnsembleJson(const Vantorix::CHE::SystemStateSummary& s) {
  // The vote is a reference into the summary argument, so a Model must not outlive this call.
  struct Model {
    const char* name;
    double confidence;
    const std::string& vote;
    const char* color;
  };
  const Model models[] = {
      {"LSTM", s.lstm_confidence, s.lstm_vote, "blue"},
      {"Neural", s.nn_confidence, s.nn_vote, "purple"},
      {"Pattern", s.pattern_confidence, s.pattern_vote, "green"},
      {"Statistical", s.statistical_confidence, s.statistical_vote, "cyan"},
      {"Context", s.context_confidence, s.context_vote, "amber"},
  };
  // All five models weigh the same, whatever they voted: confidences of 90, 80, 70, 60 and 50 sum
  // to 350, giving a mean of 70 and so "ALERT". The vote texts are only written out and do not
  // affect the consensus.
  const double mean =
      (s.lstm_confidence + s.nn_confidence + s.pattern_confidence + s.statistical_confidence + s.context_confidence) /
      5.0;
  JsonText list('[');
  for (const Model& m : models) {
    list.Element(JsonText('{')
                     .Text("name", m.name)
                     .Number("confidence", m.confidence)
                     .Text("vote", m.vote)
                     .Text("color", m.color)
                     .Close('}'));
  }
  // The consensus is taken from the mean as computed; only the written confidence is held to 0 to
  // 100.
  return JsonText('{')
      .Raw("models", list.Close(']'))
      .Text("consensus", EnsembleConsensus(mean))
      .Number("confidence", ClampPercent(mean))
      .Close('}');
}

// Both rates go through the same scaling: 0.93 becomes 93, 1.2 becomes 120 and is cut to 100, and
// 42 stays 42. A true percentage of 1.5 or less would be read as a fraction, so 1.0 is written as
// 100. The learning rate is a constant.
std::string FeedbackJson(const FeedbackFigures& f) {
  // Up to 1.5 the engine's figure is a fraction.
  auto percent = [](double value) { return ClampPercent(value <= 1.5 ? value * 100.0 : value); };
  return JsonText('{')
      .Integer("totalFeedback", f.total_feedback)
      .Integer("modelUpdates", f.model_updates)
      .Number("accuracy", percent(f.accuracy))
      .Number("falsePositiveRate", percent(f.false_positive_rate))
      .Raw("learningRate", "0.0")
      .Close('}');
}

std::string ThresholdsJson(const ThresholdFigures& f) {
  JsonText states('[');
  // The list is fixed and the comparison exact, so a current state outside these three names
  // leaves every entry inactive, though it still appears under currentState. The threshold is the
  // same constant for each.
  for (const char* name : {"Idle", "Working", "Gaming"}) {
    states.Element(
        JsonText('{').Text("name", name).Raw("threshold", "1.0").Bool("active", f.current_state == name).Close('}'));
  }
  const std::string totals =
      JsonText('{').Integer("total", f.total).Integer("learning", f.learning).Integer("stable", f.stable).Close('}');
  // The adjustment count is the sum of learning and stable, for example 3 and 5 give 8. One
  // operand is widened first so that the addition is done in 64 bits and two large 32-bit counts
  // cannot overflow.
  return JsonText('{')
      .Text("currentState", f.current_state)
      .Raw("states", states.Close(']'))
      .Integer("adjustmentCount", static_cast<std::int64_t>(f.learning) + f.stable)
      .Raw("totals", totals)
      .Close('}');
}

// The first four callbacks run unguarded, before any output is begun, so an exception from one of
// them, decision records included, abandons the summary. An unset callback is checked for first,
// since calling an empty std::function throws.
std::string ComposeSummaryJson(const SummaryParts& parts) {
  const std::string status = OrEmptyObject(parts.status ? parts.status() : std::string());
  const std::string statistics = OrEmptyObject(parts.statistics ? parts.statistics() : std::string());
  const std::string learning = OrEmptyObject(parts.learning_progress ? parts.learning_progress() : std::string());
  const std::string decisions = OrEmptyObject(parts.decision_records ? parts.decision_records() : std::string());
  JsonText out('{');
  out.Raw("status", status).Raw("statistics", statistics).Raw("learningProgress", learning);
  // From here a failing part costs only its own entry. The decision records were built earlier but
  // are written last, so the order of the keys differs from the order of the calls.
  out.Raw("v2Ensemble", GuardedPart(parts.ensemble));
  out.Raw("v2Thresholds", GuardedPart(parts.thresholds));
  out.Raw("v2Feedback", GuardedPart(parts.feedback));
  out.Raw("decisionRecords", decisions);
  return out.Close('}');
}

}  // namespace vantorix::service
