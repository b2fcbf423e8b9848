// Cutting one answer of the sensor program into its sections and reading the
// JSON records of each.
#include <array>
#include <exception>
#include <sstream>

#include <json/json.h>

#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "Core/shared-utils/json_reader.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::hardware {
namespace {

// An empty body also counts as blank, because the loop then finds nothing to reject.
bool OnlyBlanks(std::string_view body) {
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Trailing CR and LF removed, except that a body made only of them stays.
std::string_view TrimLineEnds(std::string_view body) {
  // A body of "[]\r\n" becomes "[]", while "\r\n" alone comes back whole and is left for the blank
  // check in ParseSensorDataJson.
  std::string_view trimmed = body;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.remove_suffix(1);
  return trimmed.empty() ? body : trimmed;
}

// The const operator[] yields null for a missing member, so missing and null both give an empty
// text. Numbers and booleans are turned into text; an array or object throws, which costs the
// caller that one record. The sensor must already be known to be an object.
std::string TextMember(const Json::Value& sensor, const char* key) {
  const Json::Value& v = sensor[key];
  if (v.isNull()) return {};
  if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
  throw std::runtime_error(std::string("member \"") + key + "\" is not a text");
}

}  // namespace

// Appends to the list and never clears it. A blank body, unreadable JSON or a root without a
// "Sensors" array adds nothing.
void ParseSensorDataJson(std::string_view body, std::vector<LHMSensorData>& out) {
  if (body.empty() || OnlyBlanks(body)) return;
  Json::Value root;
  std::string errors;
  if (!Vantorix::ReadJson(body, Json::CharReaderBuilder(), root, &errors)) {
    // A body of ten bytes or fewer that cannot be parsed is dropped without a log line.
    if (body.size() > 10) VLOG_ERROR(Vantorix::SENSORS, "Failed to parse sensor JSON: {}", errors);
    return;
  }
  if (!root.isObject() || !root.isMember("Sensors") || !root["Sensors"].isArray()) return;
  for (const Json::Value& sensor : root["Sensors"]) {
    // One malformed record is skipped; the records after it are still read.
    try {
      if (!sensor.isObject()) throw std::runtime_error("a sensor is not an object");
      const Json::Value& value = sensor["Value"];
      if (!value.isNull() && !value.isNumeric()) throw std::runtime_error("member \"Value\" is not a number");
      LHMSensorData data;
      data.Type = TextMember(sensor, "Type");
      data.Name = TextMember(sensor, "Name");
      data.Hardware = TextMember(sensor, "Hardware");
      data.Identifier = TextMember(sensor, "Identifier");
      data.Value = value.isNull() ? 0.0 : value.asDouble();
      // Reached only after every member was read, so a record that throws leaves no half-filled
      // entry behind.
      out.push_back(std::move(data));
    } catch (const std::exception& e) {
      VLOG_ERROR(Vantorix::SENSORS, "Error parsing sensor JSON: {}", e.what());
    }
  }
}

AllSensorData ParseBatchAnswer(std::string_view answer) {
  const auto nul = answer.find('\0');
  if (nul != std::string_view::npos) answer = answer.substr(0, nul);

  static constexpr std::array<std::string_view, 6> kMarkers = {
      "CPU:", "GPU:", "MEMORY:", "STORAGE:", "MOTHERBOARD:", "BATTERY:"};
  std::array<std::size_t, 6> at{};
  // Each search starts at the beginning of the answer and takes the first match; a marker that is
  // absent stays npos, which the presence checks below rely on.
  for (std::size_t i = 0; i < kMarkers.size(); ++i) at[i] = answer.find(kMarkers[i]);

  // A body runs from just after its marker to the byte before the next marker;
  // when the next marker begins at or before the body's start, to the end.
  const auto cut = [&](std::size_t i) -> std::string_view {
    const std::size_t start = at[i] + kMarkers[i].size();
    const std::size_t next = at[i + 1];
    if (next <= start) return answer.substr(start);
    // In "CPU:[1]\nGPU:[]" the CPU body starts at 4 and the next marker is at 8, so the length is
    // 8 - 1 - 4 = 3 and the body is "[1]" without its line feed. The test above keeps this
    // subtraction from wrapping below zero.
    return answer.substr(start, next - 1 - start);
  };

  std::array<std::string_view, 6> bodies{};
  std::array<bool, 6> present{};
  for (std::size_t i = 0; i < 4; ++i) {
    // One of the first four sections counts only if the marker after it was found too: without
    // "GPU:" both the CPU and the GPU list stay empty.
    if (at[i] != std::string_view::npos && at[i + 1] != std::string_view::npos) {
      bodies[i] = cut(i);
      present[i] = true;
    }
  }
  if (at[4] != std::string_view::npos) {
    bodies[4] = at[5] != std::string_view::npos ? cut(4) : TrimLineEnds(answer.substr(at[4] + kMarkers[4].size()));
    present[4] = true;
  }
  if (at[5] != std::string_view::npos) {
    bodies[5] = TrimLineEnds(answer.substr(at[5] + kMarkers[5].size()));
    present[5] = true;
  }

  AllSensorData result;
  std::array<std::vector<LHMSensorData>*, 6> lists = {&result.cpu_sensors,         &result.gpu_sensors,
                                                      &result.memory_sensors,      &result.storage_sensors,
                                                      &result.motherboard_sensors, &result.battery_sensors};
  for (std::size_t i = 0; i < 6; ++i) {
    // The comparison is exact, so the last section matches only because its line ends were
    // trimmed.
    if (!present[i] || bodies[i].empty() || bodies[i] == "INITIALIZING") continue;
    ParseSensorDataJson(bodies[i], *lists[i]);
  }
  return result;
}

}  // namespace vantorix::hardware
