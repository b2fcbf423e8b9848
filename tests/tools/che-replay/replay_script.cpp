/*
 * Turns one line of JSON into one Step for the replay loop. ParseLine looks for the step keys in a
 * fixed order and the first one present decides the kind, so a line holding both "batch" and
 * "save" is a batch. The branch taken fills the fields of its kind and returns; a rejected line
 * gives no step and a message in *error.
 */
#include "tests/tools/che-replay/replay_script.h"

#include <memory>

#include <json/json.h>

namespace Vantorix::CHE::replay {

// Compares the name with the text of each value from 0 up to EMERGENCY_SAVE, so the spelling comes
// from SaveTypeToString alone. This needs the values to be contiguous and EMERGENCY_SAVE to stay
// the last; a type added after it would not be found.
std::optional<SaveType> SaveTypeFromName(const std::string& name) {
  for (int value = 0; value <= static_cast<int>(SaveType::EMERGENCY_SAVE); ++value) {
    const auto type = static_cast<SaveType>(value);
    if (SaveTypeToString(type) == name) return type;
  }
  return std::nullopt;
}

// The error pointer is written without a test, so it must not be null. It is left untouched on
// success.
std::optional<Step> ParseLine(const std::string& line, std::string* error) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // Valid JSON that is not an object, such as [1], is refused here too, because the isMember calls
  // below need an object.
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
      // The object test comes first because looking up a key in another kind of value is an error
      // in JsonCpp. A missing key reads as null and fails its type test, and one bad metric
      // rejects the whole line.
      if (!m.isObject() || !m["component"].isString() || !m["id"].isString() || !m["metric"].isString() ||
          !m["value"].isNumeric()) {
        *error = "a metric needs component, id, metric (strings) and value (number)";
        return std::nullopt;
      }
      step.batch.metrics.push_back(
          {m["component"].asString(), m["id"].asString(), m["metric"].asString(), m["value"].asDouble()});
    }
    if (root.isMember("repeat")) {
      // A repeat of 0 is accepted, and the replay then sends the batch no times.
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
    // Negative values are refused, so a step cannot move the replay's clock backwards.
    if (!root["advance_ms"].isIntegral() || root["advance_ms"].asInt64() < 0) {
      *error = "\"advance_ms\" is not a count of milliseconds";
      return std::nullopt;
    }
    step.kind = Step::Kind::advance;
    step.advance_ms = root["advance_ms"].asInt64();
    return step;
  }
  if (root.isMember("proposal")) {
    const Json::Value& p = root["proposal"];
    if (!p.isObject()) {
      *error = "\"proposal\" is not an object";
      return std::nullopt;
    }
    ProposedEvent& e = step.proposal;
    // Defaults apply to absent keys, so {} gives a che_anomaly for GLOBAL that lives 600 seconds.
    // The timestamp is not read here; the replay sets it from its own clock on submission.
    e.kind = p.get("kind", "che_anomaly").asString();
    e.component_type = p.get("component", "").asString();
    e.component_id = p.get("id", "GLOBAL").asString();
    e.metric_name = p.get("metric", "").asString();
    e.units = p.get("units", "").asString();
    e.value = p.get("value", 0.0).asDouble();
    e.reference = p.get("reference", 0.0).asDouble();
    e.confidence = p.get("confidence", 0.0).asDouble();
    e.severity = p.get("severity", 0).asInt();
    e.summary = p.get("summary", "").asString();
    e.evidence = p.get("evidence", "").asString();
    e.source = p.get("source", "CHE").asString();
    e.ttl_s = p.get("ttl_s", 600).asInt64();
    // Without "reason_codes" the lookup gives null, and the loop runs zero times.
    for (const Json::Value& code : p["reason_codes"]) e.reason_codes.push_back(code.asString());
    step.kind = Step::Kind::proposal;
    return step;
  }
  if (root.isMember("process")) {
    const Json::Value& p = root["process"];
    if (!p.isObject() || !p["name"].isString()) {
      *error = "\"process\" needs a name";
      return std::nullopt;
    }
    step.kind = Step::Kind::process;
    step.process_name = p["name"].asString();
    step.process_cpu = p.get("cpu", 0.0).asDouble();
    step.process_memory = p.get("memory", 0.0).asDouble();
    step.process_disk = p.get("disk", 0.0).asDouble();
    step.process_network = p.get("network", 0.0).asDouble();
    step.process_gpu = p.get("gpu", 0.0).asDouble();
    return step;
  }
  if (root.isMember("smart")) {
    const Json::Value& s = root["smart"];
    if (!s.isObject() || !s["drive"].isString()) {
      *error = "\"smart\" needs a drive";
      return std::nullopt;
    }
    step.kind = Step::Kind::smart;
    step.smart_drive = s["drive"].asString();
    // The order is a contract: the replay passes smart[0] to smart[6] by position to
    // ProcessSMARTData. With only "pending" set to 8, the array is 0, 8, 0, 0, 0, 0, 0.
    const char* const names[] = {"reallocated", "pending", "uncorrectable", "crc", "hours", "cycles", "temperature"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      const Json::Value& v = s[names[i]];
      // An absent or null figure counts as 0, while 3000000000 is refused because it exceeds
      // 2147483647.
      if (!v.isNull() && !v.isInt()) {
        *error = std::string("\"smart\" ") + names[i] + " is not a 32-bit integer";
        return std::nullopt;
      }
      step.smart[i] = v.isNull() ? 0 : v.asInt();
    }
    return step;
  }
  if (root.isMember("await_priors")) {
    if (!root["await_priors"].isIntegral() || root["await_priors"].asInt64() < 0) {
      *error = "\"await_priors\" is not a count";
      return std::nullopt;
    }
    step.kind = Step::Kind::await_priors;
    // This is the fetch count the replay waits for the engine to reach, not a duration.
    step.await_priors = root["await_priors"].asInt64();
    return step;
  }
  *error = "no batch, save, advance_ms, proposal, process, smart or await_priors";
  return std::nullopt;
}

}  // namespace Vantorix::CHE::replay
