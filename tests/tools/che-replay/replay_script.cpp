#include "tests/tools/che-replay/replay_script.h"

#include <memory>

#include <json/json.h>

namespace Vantorix::CHE::replay {

std::optional<SaveType> SaveTypeFromName(const std::string& name) {
  for (int value = 0; value <= static_cast<int>(SaveType::EMERGENCY_SAVE); ++value) {
    const auto type = static_cast<SaveType>(value);
    if (SaveTypeToString(type) == name) return type;
  }
  return std::nullopt;
}

std::optional<Step> ParseLine(const std::string& line, std::string* error) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &root, &errors) || !root.isObject()) {
    *error = "not a JSON object: " + errors;
    return std::nullopt;
  }
  Step step;
  if (root.isMember("batch")) {
    const Json::Value& metrics = root["batch"];
    if (!metrics.isArray()) {
      *error = "\"batch\" is not an array";
      return std::nullopt;
    }
    for (const Json::Value& m : metrics) {
      if (!m.isObject() || !m["component"].isString() || !m["id"].isString() || !m["metric"].isString() ||
          !m["value"].isNumeric()) {
        *error = "a metric needs component, id, metric (strings) and value (number)";
        return std::nullopt;
      }
      step.batch.metrics.push_back(
          {m["component"].asString(), m["id"].asString(), m["metric"].asString(), m["value"].asDouble()});
    }
    if (root.isMember("repeat")) {
      if (!root["repeat"].isIntegral() || root["repeat"].asInt64() < 0) {
        *error = "\"repeat\" is not a count";
        return std::nullopt;
      }
      step.repeat = root["repeat"].asInt64();
    }
    step.kind = Step::Kind::batch;
    return step;
  }
  if (root.isMember("save")) {
    const auto type = root["save"].isString() ? SaveTypeFromName(root["save"].asString()) : std::nullopt;
    if (!type) {
      *error = "unknown save type";
      return std::nullopt;
    }
    step.kind = Step::Kind::save;
    step.save = *type;
    return step;
  }
  if (root.isMember("advance_ms")) {
    if (!root["advance_ms"].isIntegral() || root["advance_ms"].asInt64() < 0) {
      *error = "\"advance_ms\" is not a count of milliseconds";
      return std::nullopt;
    }
    step.kind = Step::Kind::advance;
    step.advance_ms = root["advance_ms"].asInt64();
    return step;
  }
  *error = "no batch, save or advance_ms";
  return std::nullopt;
}

}  // namespace Vantorix::CHE::replay
