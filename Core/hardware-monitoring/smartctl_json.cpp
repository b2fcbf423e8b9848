/*
 * Maps smartctl's loosely typed JSON onto fixed records without letting an unexpected member abort
 * the read. InterpretSmartctlOutput comes first in the path: it decides whether a run's output
 * counts and keeps the parsed object, which ParseSmartctlJson then turns into a SmartInfo. The
 * small readers below share one contract: they return false and leave the target untouched when a
 * member is missing or has the wrong type, so defaults and earlier readings survive.
 * ParseSmartctlJson relies on this by reading several sources into the same fields in a fixed
 * order, where a later source wins only if it is present.
 */
#include "Core/hardware-monitoring/smartctl_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

// Member `key` of `object`, or null when `object` is no object or lacks it.
const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  // A member that exists with the JSON value null still gives a non-null pointer, so callers must
  // check the type as well as the pointer.
  return object.find(key, key + std::char_traits<char>::length(key));
}

bool ReadText(const Json::Value& object, const char* key, std::string& out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr || !v->isString()) return false;
  out = platform::SanitizeUtf8(v->asString());  // device firmware texts are outside input
  return true;
}

bool ReadBool(const Json::Value& object, const char* key, bool& out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr || !v->isBool()) return false;
  out = v->asBool();
  return true;
}

// Integers are accepted too, so a temperature written as 35 reads as 35.0.
bool ReadDouble(const Json::Value& object, const char* key, double& out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr || !v->isNumeric() || v->isBool()) return false;
  out = v->asDouble();
  return true;
}

bool ReadU64(const Json::Value& object, const char* key, std::uint64_t& out) {
  const Json::Value* v = Member(object, key);
  // isUInt64 turns away negative numbers, which would otherwise become huge counters. A number
  // written as 5.0 still counts as integral.
  if (v == nullptr || !v->isIntegral() || v->isBool() || !v->isUInt64()) return false;
  out = v->asUInt64();
  return true;
}

bool ReadU32(const Json::Value& object, const char* key, std::uint32_t& out) {
  std::uint64_t value = 0;
  // A value above 4294967295 is refused rather than cut, so the target keeps what it had.
  if (!ReadU64(object, key, value) || value > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// One-byte figures keep their low byte, as a cast to the byte type does.
bool ReadU8(const Json::Value& object, const char* key, std::uint8_t& out) {
  std::uint64_t value = 0;
  if (!ReadU64(object, key, value)) return false;
  // For example, 300 is stored as 44 (300 - 256).
  out = static_cast<std::uint8_t>(value);
  return true;
}

bool ReadI32(const Json::Value& object, const char* key, std::int32_t& out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr || !v->isIntegral() || v->isBool() || !v->isInt()) return false;
  out = v->asInt();
  return true;
}

bool IsNvmeType(const Json::Value& device) {
  std::string type;
  return ReadText(device, "type", type) && (type == "nvme" || type == "NVMe");
}

double Clamp(double value) { return std::clamp(value, -40.0, 130.0); }

// Attribute 194: a packed raw value holds current, lowest and highest temperature.
void ApplyTemperatureAttribute(const SmartAttributeInfo& attribute, SmartInfo& info) {
  const std::uint64_t raw = attribute.raw_value;
  // A raw value up to 200 is taken as the plain temperature. Anything larger is split into bytes,
  // lowest first: current, lowest, highest. Raw 2954275 is 45 * 65536 + 20 * 256 + 35 and gives 35
  // now, 20 lowest and 45 highest. A byte outside 1 to 199 is not taken as a temperature.
  double t = static_cast<double>(raw);
  if (t > 200) {
    const auto byte = [raw](int n) { return static_cast<unsigned>((raw >> (8 * n)) & 0xFF); };
    if (byte(2) >= 1 && byte(2) <= 199) info.max_temperature = byte(2);
    if (byte(0) >= 1 && byte(0) <= 199) t = byte(0);
    if (byte(1) >= 1 && byte(1) <= 199) info.min_temperature = byte(1);
  }
  double m = info.max_temperature;
  // With no maximum from the packed value or the answer's "temperature" section, one is estimated
  // from the normalised values: current 120, worst 100 and 35 degrees now give 20 + 35 = 55. The
  // values are unsigned, so the worst < current test also keeps the subtraction from wrapping
  // around.
  if (m <= 0 && attribute.worst_value != 0 && attribute.worst_value < attribute.current_value) {
    m = static_cast<double>(attribute.current_value - attribute.worst_value) + t;
  }
  info.temperature = Clamp(t);
  info.min_temperature = Clamp(info.min_temperature);
  info.max_temperature = Clamp(m);
}

void ReadAttributeTable(const Json::Value& table, SmartInfo& info) {
  if (!table.isArray()) return;
  for (const Json::Value& element : table) {
    if (!element.isObject()) continue;
    // A fresh record for each row, so a member missing here cannot inherit the value of the row
    // before.
    SmartAttributeInfo attribute;
    ReadU8(element, "id", attribute.id);
    ReadText(element, "name", attribute.name);
    ReadU32(element, "value", attribute.current_value);
    ReadU32(element, "worst", attribute.worst_value);
    ReadU32(element, "thresh", attribute.threshold);
    if (const Json::Value* raw = Member(element, "raw")) ReadU64(*raw, "value", attribute.raw_value);
    if (const Json::Value* failed = Member(element, "when_failed")) {
      const std::string text = failed->isString() ? failed->asString() : std::string();
      // smartctl's JSON writes "now" and "past"; its text table writes
      // FAILING_NOW and In_the_past. Both spellings are understood.
      if (text == "now" || text == "failing_now" || text == "FAILING_NOW") {
        attribute.status = "Critical";
      } else if (text == "past" || text == "in_the_past" || text == "In_the_past") {
        attribute.status = "Warning";
      } else {
        attribute.status = "OK";
      }
    }
    // The summary counters take the low 32 bits of the raw value, while the attribute's own entry
    // keeps all 64. A raw value of 4294967396 (2^32 + 100) counts as 100.
    const auto low32 = static_cast<std::uint32_t>(attribute.raw_value);
    // Rows are recognised by id because the name is free text. If an id occurs twice, the later
    // row sets the counter.
    switch (attribute.id) {
      case 5:
        info.reallocated_sectors = low32;
        break;
      case 9:
        info.power_on_hours = low32;
        break;
      case 12:
        info.power_cycles = low32;
        break;
      case 187:
        info.uncorrectable_errors = low32;
        break;
      case 192:
        info.unsafe_shutdowns = low32;
        break;
      case 197:
        info.pending_sectors = low32;
        break;
      case 199:
        info.crc_errors = low32;
        break;
      case 194:
        ApplyTemperatureAttribute(attribute, info);
        break;
      default:
        break;
    }
    // This has to stay after the switch, since the move empties the record that the switch reads.
    info.attributes.push_back(std::move(attribute));
  }
}

// smartctl 7.3 and later write each message as {"string": ..., "severity": ...};
// older versions may write plain texts. Both are read.
bool MessageSaysSmartAvailable(const Json::Value& message) {
  std::string text;
  if (message.isString()) {
    text = message.asString();
  } else if (!ReadText(message, "string", text)) {
    return false;
  }
  return text.find("SMART support is: Available") != std::string::npos ||
         text.find("SMART/Health Information") != std::string::npos;
}

// The > 0 test matters for -1, whose low two bits are both set: a run that did not exit normally
// must not mark the device as unreachable. Status 2 is unreachable, and so is 66 (64 + 2), but 64
// alone is not.
bool IsUnreachableExitStatus(int exit_status) { return exit_status > 0 && (exit_status & 3) != 0; }

}  // namespace

// Status 8 passes because its low two bits are clear. A negative status is neither usable here nor
// unreachable above.
bool IsUsableSmartctlExitStatus(int exit_status) { return exit_status >= 0 && (exit_status & 3) == 0; }

SmartctlResult InterpretSmartctlOutput(std::string_view output, int exit_code) {
  SmartctlResult result;
  try {
    const std::size_t first = output.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || output[first] != '{') {
      // Plain text counts only with exit code 0, and completely empty output does not count even
      // then.
      result.ok = !output.empty() && exit_code == 0;
      result.device_unreachable = IsUnreachableExitStatus(exit_code);
      if (result.ok) {
        result.json = Json::Value(Json::objectValue);
        result.json["raw_output"] = std::string(output);
      }
      return result;
    }
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    Json::Value parsed;
    if (!reader->parse(output.data(), output.data() + output.size(), &parsed, &errors) || !parsed.isObject()) {
      return result;  // not smartctl's answer: nothing to judge the device by
    }
    result.json = std::move(parsed);
    // A JSON object counts until its own exit_status says otherwise; a status that is missing or
    // not an integer leaves this as it is.
    result.ok = true;
    if (const Json::Value* smartctl = Member(result.json, "smartctl")) {
      if (const Json::Value* status = Member(*smartctl, "exit_status")) {
        if (status->isInt()) {
          result.ok = IsUsableSmartctlExitStatus(status->asInt());
          result.device_unreachable = IsUnreachableExitStatus(status->asInt());
        }
      }
    }
  } catch (const std::exception&) {
    // ok keeps the value it had.
  }
  return result;
}

SmartInfo ParseSmartctlJson(const Json::Value& answer) {
  SmartInfo info;
  if (!answer.isObject()) return info;

  bool from_text = false;
  // This shortcut ends the mapping: apart from the model, nothing more is read from such an
  // answer, so the counters and temperatures keep their defaults.
  if (ReadBool(answer, "nvme_detected_from_text", from_text) && from_text) {
    info.is_nvme = true;
    info.smart_available = true;
    info.smart_passed = true;
    info.verdict_known = true;
    if (!ReadText(answer, "model_name", info.model)) info.model = "NVMe SSD";
    return info;
  }

  const Json::Value* device = Member(answer, "device");
  std::string protocol;
  if (device != nullptr && ReadText(*device, "protocol", protocol)) info.is_nvme = (protocol == "NVMe");

  if (const Json::Value* status = Member(answer, "smart_status")) {
    // verdict_known is set only when "passed" is a real boolean. It lets MergeSmartInfo tell a
    // failed disk from one that gave no verdict.
    if (ReadBool(*status, "passed", info.smart_passed)) {
      info.smart_available = true;
      info.verdict_known = true;
    }
  }

  if (const Json::Value* smartctl = Member(answer, "smartctl")) {
    const Json::Value* messages = Member(*smartctl, "messages");
    if (messages != nullptr && messages->isArray()) {
      for (const Json::Value& message : *messages) {
        // A message proves only that SMART exists, so verdict_known is left alone.
        if (MessageSaysSmartAvailable(message)) info.smart_available = true;
      }
    }
  }

  ReadText(answer, "model_name", info.model);
  ReadText(answer, "serial_number", info.serial_number);
  ReadText(answer, "firmware_version", info.firmware_version);
  ReadI32(answer, "rotation_rate", info.rotation_rate);
  if (const Json::Value* form = Member(answer, "form_factor")) ReadText(*form, "name", info.form_factor);

  // Must be read before the attribute table: ApplyTemperatureAttribute falls back to its estimate
  // only when no maximum is present yet.
  if (const Json::Value* temperature = Member(answer, "temperature")) {
    ReadDouble(*temperature, "current", info.temperature);
    ReadDouble(*temperature, "lifetime_min", info.min_temperature);
    ReadDouble(*temperature, "lifetime_max", info.max_temperature);
  }

  if (device != nullptr) {
    if (ReadText(*device, "protocol", protocol)) info.is_nvme = (protocol == "NVMe");
    // The type can only switch is_nvme on. It must be settled before the health log below, which
    // is read for NVMe devices alone.
    if (IsNvmeType(*device)) info.is_nvme = true;
  }

  const Json::Value* health = Member(answer, "nvme_smart_health_information_log");
  if (info.is_nvme && health != nullptr) {
    ReadU8(*health, "critical_warning", info.critical_warning);
    ReadDouble(*health, "temperature", info.temperature);
    ReadU8(*health, "available_spare", info.available_spare);
    ReadU8(*health, "available_spare_threshold", info.available_spare_threshold);
    ReadU8(*health, "percentage_used", info.percentage_used);
    ReadU64(*health, "data_units_read", info.data_units_read);
    ReadU64(*health, "data_units_written", info.data_units_written);
    ReadU32(*health, "power_cycles", info.power_cycles);
    ReadU32(*health, "power_on_hours", info.power_on_hours);
    ReadU32(*health, "unsafe_shutdowns", info.unsafe_shutdowns);
    ReadU32(*health, "media_errors", info.media_errors);
  }

  if (const Json::Value* ata = Member(answer, "ata_smart_attributes")) {
    if (const Json::Value* table = Member(*ata, "table")) ReadAttributeTable(*table, info);
  }

  // Read last so that the top-level totals, when present, replace those taken from the NVMe log or
  // from attributes 9 and 12.
  if (const Json::Value* on_time = Member(answer, "power_on_time")) ReadU32(*on_time, "hours", info.power_on_hours);
  ReadU32(answer, "power_cycle_count", info.power_cycles);

  // When nothing above showed SMART to be available, the presence of the health log does, and
  // critical_warning supplies the verdict: 0 passes, 4 does not.
  if (info.is_nvme && !info.smart_available && health != nullptr && health->isObject()) {
    info.smart_available = true;
    info.smart_passed = (info.critical_warning == 0);
    info.verdict_known = true;
  }
  return info;
}

}  // namespace vantorix::hardware
