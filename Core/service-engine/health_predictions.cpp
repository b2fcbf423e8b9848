/*
 * Turns the service's hardware inventory, learning state and predictive alerts into one JSON
 * document for the user interface. GetHealthPredictionsJson gathers the inputs, then passes them
 * to BuildHealthPredictionsJson, which writes the text piece by piece and asks RateSystemHealth
 * for the rating. The rating reduces the alerts to one risk per component type, weights and sums
 * them, and maps the result to a band through HealthBand. No state is kept between calls, so the
 * inputs alone decide the document.
 */
#include "Core/service-engine/health_predictions.h"

#include <cmath>
#include <exception>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Core/service-engine/grpc_server_holder.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "proto/telemetry.pb.h"

namespace Vantorix {
namespace {

using Bridge::PredictionEnhancer;

struct Weight {
  std::string_view type;
  double weight;
};

// The disks' weight is applied to their mean risk, apart from these.
constexpr Weight kPeakWeights[] = {{"CPU", 0.3}, {"GPU", 0.25}, {"Memory", 0.2}, {"Motherboard", 0.15}};
// Together with the four peak weights this adds up to 1.0, so probabilities between 0 and 1 keep
// the score between 0 and 100. Changing one weight means rebalancing the others.
constexpr double kDiskWeight = 0.1;

// The key is written without escaping, so pass only plain literals. Commas between members are
// left to the caller.
void Key(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

// The text after the first "Model: " of the first details line holding it,
// without trailing periods, line breaks and blanks.
std::string DiskModelName(const PredictiveAlert& alert) {
  for (const std::string& line : alert.details) {
    const std::size_t at = line.find("Model: ");
    if (at == std::string::npos) continue;
    // The 7 is the length of "Model: ". A line ending in "Model: AB 12. " gives "AB 12": the blank
    // goes first, then the period.
    std::string name = line.substr(at + 7);
    while (!name.empty() && (name.back() == '.' || name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) {
      name.pop_back();
    }
    return name;
  }
  return {};
}

// Falls back from manufacturer and model to whichever of the two is filled, and to the component
// type when both are empty.
std::string DisplayName(const vantorix::HardwareComponent& c) {
  if (!c.manufacturer().empty() && !c.model().empty()) return c.manufacturer() + " " + c.model();
  if (!c.model().empty()) return c.model();
  if (!c.manufacturer().empty()) return c.manufacturer();
  return c.component_type();
}

}  // namespace

// Each lower bound belongs to its band: 75.0 is "Monitoring", 74.9 is "Warning". NaN fails every
// comparison and ends as "Critical", which is why RateSystemHealth filters its input.
const char* HealthBand(double score) {
  if (score >= 90.0) return "Good";
  if (score >= 75.0) return "Monitoring";
  if (score >= 50.0) return "Warning";
  return "Critical";
}

std::string RateSystemHealth(bool learning, const std::vector<PredictiveAlert>& alerts) {
  // The keys are views into the alerts rather than copies, so the map must not outlive them.
  std::map<std::string_view, double> peak;
  double disk_sum = 0.0;
  std::size_t disks = 0;
  for (const PredictiveAlert& alert : alerts) {
    // A probability that is not a number (a failed computation) is no
    // prediction: it would otherwise make the whole score NaN, rated Critical.
    if (!std::isfinite(alert.probability)) continue;
    const auto [it, added] = peak.emplace(alert.component_type, alert.probability);
    if (!added && alert.probability > it->second) it->second = alert.probability;
    // Disks also enter the peak map, which makes it non-empty, but their peak is never weighted;
    // only this sum and count reach the score.
    if (alert.component_type == "Disk") {
      disk_sum += alert.probability;
      ++disks;
    }
  }
  // Empty here also covers a list in which no alert had a finite probability. An alert of an
  // unweighted type does fill the map, but adds no risk.
  if (peak.empty()) return learning ? "Checking" : "Good";
  double sum = 0.0;
  for (const Weight& w : kPeakWeights) {
    if (const auto it = peak.find(w.type); it != peak.end()) sum += w.weight * it->second;
  }
  if (disks > 0) sum += kDiskWeight * (disk_sum / static_cast<double>(disks));
  // With CPU alerts of 0.5 and 0.2 and disks at 0.4 and 0.2, the sum is 0.3 x 0.5 + 0.1 x 0.3 =
  // 0.18, so the score is 82 and the band "Monitoring".
  return HealthBand((1.0 - sum) * 100.0);
}

std::string BuildHealthPredictionsJson(const vantorix::HardwareInventory& inventory, bool learning,
                                       std::int32_t seconds_until_ready, const Bridge::LearningStageInfo& stage,
                                       const std::vector<PredictiveAlert>& alerts) {
  // Appending a bool to a std::string directly would add a single character of value 0 or 1, not
  // the JSON word.
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string out = "{";
  Key(out, "initializationStatus");
  out += "{";
  Key(out, "isInitializing");
  out += flag(learning);
  out += ',';
  Key(out, "secondsUntilReady");
  out += fmt::format("{}", seconds_until_ready);
  out += ',';
  Key(out, "message");
  AppendJsonString(out, learning ? "Predictions are being calculated. Please wait..." : "Ready");
  out += "},";

  Key(out, "learningStage");
  // The doubled brace is fmt's escape for one literal brace. The format stops before the name so
  // that AppendJsonString can quote and escape it.
  out += fmt::format(R"({{"stageNumber":{},"stageName":)", stage.stageNumber);
  AppendJsonString(out, stage.stageName);
  out += ",\"stageDescription\":";
  AppendJsonString(out, stage.stageDescription);
  out += fmt::format(R"(,"minutesInStage":{},"minutesUntilNextStage":{},"totalMinutesElapsed":{},)",
                     stage.minutesInStage, stage.minutesUntilNextStage, stage.totalMinutesElapsed);
  Key(out, "confidenceLevel");
  out += JsonNumberG(stage.confidenceLevel);
  out += ',';
  Key(out, "canMakePredictions");
  out += flag(stage.canMakePredictions);
  out += "},";

  Key(out, "confidencePercentage");
  // The same level as in learningStage, scaled: 0.5 there is 50 here.
  out += JsonNumberG(stage.confidenceLevel * 100.0);
  out += ',';
  Key(out, "systemHealth");
  AppendJsonString(out, RateSystemHealth(learning, alerts));
  out += ',';

  Key(out, "predictions");
  out += '[';
  // The comma goes before each element but the first, so an empty list gives a plain [].
  bool first = true;
  for (const PredictiveAlert& alert : alerts) {
    if (!first) out += ',';
    first = false;
    out += "{\"componentType\":";
    AppendJsonString(out, alert.component_type);
    out += ",\"componentId\":";
    AppendJsonString(out, alert.component_id);
    out += ",\"componentName\":";
    // Only disks carry a name here; for other types the key stays present with an empty string.
    AppendJsonString(out, alert.component_type == "Disk" ? DiskModelName(alert) : std::string());
    out += ",\"failureProbability\":" + JsonNumberG(alert.probability);
    out += ",\"timeToFailureHours\":" + JsonNumberG(alert.time_to_failure_hours);
    out += ",\"confidence\":" + JsonNumberG(alert.confidence);
    out += ",\"severity\":";
    AppendJsonString(out, alert.severity);
    out += ",\"recommendation\":";
    AppendJsonString(out, alert.recommended_action);
    out += '}';
  }
  out += "],";

  // The first component of each type names it; types in byte order.
  std::map<std::string, std::string> names;
  for (const vantorix::HardwareComponent& c : inventory.components()) names.emplace(c.component_type(), DisplayName(c));
  Key(out, "componentNames");
  out += '{';
  first = true;
  for (const auto& [type, name] : names) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, type);
    out += ':';
    AppendJsonString(out, name);
  }
  out += "}}";
  return out;
}

std::string GetHealthPredictionsJson() {
  try {
    VLOG_INFO(SERVICE_MAIN, "[HEALTH] Health predictions requested");
    const GrpcServerPtr server = CurrentGrpcServer();
    if (!server) {
      VLOG_INFO(SERVICE_MAIN, "[HEALTH] ERROR: gRPC server not available");
      return R"({"error":"gRPC server not available"})";
    }
    VLOG_INFO(SERVICE_MAIN, "[HEALTH] Getting inventory for component names...");
    const vantorix::HardwareInventory inventory = server->GetHardwareInventory();
    // Read once, so the decision to run the analysis and the state shown in the document agree.
    const bool learning = PredictionEnhancer::IsInLearningPhase();
    const std::int32_t seconds = PredictionEnhancer::GetSecondsUntilPredictions();
    const Bridge::LearningStageInfo stage = PredictionEnhancer::GetLearningStageInfo();
    std::vector<PredictiveAlert> alerts;
    if (!learning) {
      // This inner handler keeps a failed analysis from costing the whole answer: alerts stays
      // empty and the document is still built with the inventory and learning stage.
      try {
        VLOG_INFO(SERVICE_MAIN, "[HEALTH] Getting predictions from scientific predictor...");
        alerts = PredictionEnhancer::AnalyzeSystemHealth();
        VLOG_INFO(SERVICE_MAIN, "[HEALTH] Got {} predictions", alerts.size());
      } catch (const std::exception& e) {
        VLOG_ERROR(SERVICE_MAIN, "[HEALTH] Error getting predictions: {}", e.what());
      } catch (...) {
        VLOG_ERROR(SERVICE_MAIN, "[HEALTH] Unknown error getting predictions");
      }
    }
    const std::string json = BuildHealthPredictionsJson(inventory, learning, seconds, stage, alerts);
    VLOG_INFO(SERVICE_MAIN, "[HEALTH] Returning response: {}", json);
    return json;
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[HEALTH] Exception: {}", e.what());
    // JsonString supplies the quotes and escapes the exception text, which may itself contain
    // quotes.
    return "{\"error\":" + JsonString(std::string("Failed to get health predictions: ") + e.what()) + "}";
  }
}

}  // namespace Vantorix
