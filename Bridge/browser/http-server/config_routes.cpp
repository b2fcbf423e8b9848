// The settings routes: the schema with the current values, and the change of
// settings through the configuration manager.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/settings_schema.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/json_reader.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"

namespace vantorix::service {
namespace {

using platform::ToUpperAscii;

using Vantorix::HTTP_SERVER;

// A member's value as the file keeps it; nothing for null, arrays and objects.
std::optional<std::string> ValueText(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return std::string(value.asBool() ? "true" : "false");
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::realValue:
      return Vantorix::JsonNumber(value.asDouble());
    default:
      return std::nullopt;
  }
}

// The posted pairs, or the reason they are refused; nothing is written
// unless every pair passes.
struct ParsedUpdates {
  Vantorix::ConfigValues updates;
  std::string error;
};

ParsedUpdates ParseUpdates(const std::string& body, bool extra_keys) {
  ParsedUpdates parsed;
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = false;  // a later pair replaces an earlier one
  Json::Value root;
  // The nesting-safe reader: a body nested thousands deep is malformed here.
  if (!Vantorix::ReadJson(body, builder, root) || !root.isObject()) {
    parsed.error = "Settings must be one flat JSON object";
    return parsed;
  }
  for (const std::string& name : root.getMemberNames()) {
    const std::string key = ToUpperAscii(name);
    const std::optional<std::string> value = ValueText(root[name]);
    if (!value) {
      parsed.error =
          FindSettingOption(key) != nullptr || extra_keys ? "Invalid value for " + key : "Unknown setting: " + key;
      return parsed;
    }
    if (std::optional<std::string> refused = CheckSetting(key, *value, extra_keys)) {
      parsed.error = *refused;
      return parsed;
    }
    parsed.updates[key] = CanonicalSettingValue(key, *value);
  }
  return parsed;
}

}  // namespace

void HttpServer::HandleApiConfigGet(HttpExchange& exchange) {
  std::string body;
  try {
    Vantorix::ConfigManager& config = Vantorix::ConfigManager::GetInstance();
    body = BuildSettingsDocument([&config](std::string_view key) { return config.GetValue(key); });
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", body);
}

void HttpServer::HandleApiConfigPost(HttpExchange& exchange) {
  try {
    const std::string& body = exchange.request.body;
    if (body.empty()) {
      SendResponse(exchange, 400, "application/json", R"({"error":"Empty body"})");
      return;
    }
    Vantorix::ConfigManager& config = Vantorix::ConfigManager::GetInstance();
    const ParsedUpdates parsed = ParseUpdates(body, Vantorix::IsEngineeringMode(*config.GetConfig()));
    if (!parsed.error.empty()) {
      VLOG_WARN(HTTP_SERVER, "[HTTP] Settings refused: {}", LoggableText(parsed.error));
      SendResponse(exchange, 400, "application/json", JsonErrorBody(parsed.error));
      return;
    }
    // The manager merges over the file's current content under its lock, so
    // overlapping posts of different keys all land.
    if (!config.WriteCanonicalConfig(parsed.updates)) {
      SendResponse(exchange, 500, "application/json", R"({"error":"Failed to save settings"})");
      return;
    }
    (void)config.Reload();
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  HandleApiConfigGet(exchange);
}

}  // namespace vantorix::service
