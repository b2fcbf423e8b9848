#pragma once
// ServiceConfig: the validated settings of the configuration file.
//
// A plain value type: default construction gives the record's defaults (which
// for a few keys differ from the defaults the file template writes, e.g.
// HARDWARE_POLL_MS 30000 here and 1000 in the template). Fields filled from a
// configuration key carry that key's name. Consumers get an immutable snapshot
// from ConfigManager::GetConfig().

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Core/shared-utils/logger.h"

namespace Vantorix {

// The cloud functions endpoint built into the program.
inline constexpr const char* kBuiltInCloudBaseUrl = "https://cloud.vantorix.app";

struct ServiceConfig {
  int LOG_LEVEL = LogLevel::WARN;
  bool LOG_TO_FILES = true;  // forced false when ENABLE_LOGGING_V2 is false
  bool ENABLE_LOGGING_V2 = true;
  bool DEV_VERBOSE_CONSOLE = false;
  bool DEV_SANDBOX = false;
  std::uint64_t MAX_LOG_SIZE_MB = 2097152;  // in bytes, despite the key's name
  std::uint64_t MAX_ARCHIVES = 10;
  std::string LANGUAGE = "en";      // "en" or "el"
  std::string DATE_FORMAT = "dmy";  // "dmy", "mdy" or "ymd"
  char TEMP_UNIT = 'c';             // 'c' or 'f'
  bool ENABLE_ALERTS = true;
  bool ENABLE_CHE_DECISION_PIPELINE = true;
  bool ENABLE_CHE_V3_EXPANSION = true;
  bool START_WITH_WINDOWS = true;
  bool SHOW_TRAY_ICON = true;
  bool MINIMIZE_TO_TRAY = true;
  bool SHOW_TOOLTIPS = true;
  std::uint32_t HARDWARE_POLL_MS = 30000;
  std::uint32_t PROCESS_POLL_MS = 5000;
  std::int32_t CPU_TEMP_THRESHOLD = 80;  // degrees Celsius
  std::int32_t GPU_TEMP_THRESHOLD = 85;
  double CHE_GROWTH_THRESHOLD = 0.35;
  double CHE_PRUNE_THRESHOLD = 0.01;
  double CHE_SPECIALIZE_THRESHOLD = 0.5;
  std::uint32_t CHE_GROWTH_COOLDOWN_MS = 5000;
  std::uint32_t CHE_MIN_NEURON_AGE_CYCLES = 500;
  std::uint32_t CHE_GROWTH_WARMUP_PREDICTIONS = 500;
  bool ALLOW_ADVANCED_CHE_TUNING = false;
  std::string update_feed_root = "/opt/vantorix/update-feed";  // a local folder, never a web address
  std::string update_channel = "stable";
  // Per-category minimum level; a category without an entry inherits LOG_LEVEL.
  std::unordered_map<LogCategory, int> category_levels;
  std::int32_t DB_RETAIN_SMART_DATA_DAYS = 30;
  std::int32_t DB_RETAIN_CHE_METRICS_DAYS = 0;
  std::int32_t DB_RETAIN_DEGRADATION_DAYS = 0;
  std::int32_t DB_RETAIN_SOFTWARE_CHANGES_DAYS = 0;
  std::int32_t DB_RETAIN_SESSIONS_DAYS = 0;
  std::int32_t DB_RETAIN_CHE_PIPELINE_HOURS = 2;
  bool ENABLE_SMARTCTL = true;
  bool NETWORK_LATENCY_PROBES = true;
  bool is_admin = true;  // set from the process's rights at every apply
  bool OPPORTUNISTIC_EXPORT_ENABLE = true;
  std::uint32_t OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S = 900;
  std::uint32_t OPPORTUNISTIC_EXPORT_MAX_PER_DAY = 3;
  std::uint32_t CLOUD_CONNECTIVITY_CHECK_INTERVAL_S = 60;
  std::uint32_t CLOUD_CONNECTIVITY_TIMEOUT_MS = 2000;
  std::int32_t CLOUD_CONNECTIVITY_FRESH_MINUTES = 5;
  // Scheme and host (and port) of the cloud functions endpoint, without a
  // trailing '/': HTTPS, or plain HTTP only to a loopback address.
  std::string CLOUD_BASE_URL = kBuiltInCloudBaseUrl;
  // Bounds of the gRPC server: what stalled, dead or flooding local clients
  // may cost. The template writes the same values.
  std::uint32_t GRPC_MAX_CONNECTIONS = 128;
  std::uint32_t GRPC_MAX_TELEMETRY_STREAMS = 128;
  std::uint32_t GRPC_MAX_STREAMS_PER_CONNECTION = 8;
  std::uint32_t GRPC_STREAM_WRITE_TIMEOUT_MS = 10000;
  std::uint32_t GRPC_KEEPALIVE_TIME_MS = 10000;
  std::uint32_t GRPC_KEEPALIVE_TIMEOUT_MS = 5000;
  std::uint32_t GRPC_MAX_CONNECTION_IDLE_MS = 15000;
  std::uint32_t GRPC_MAX_RECEIVE_MESSAGE_BYTES = 65536;
  std::uint32_t GRPC_MEMORY_QUOTA_MB = 64;
  std::uint32_t GRPC_MAX_HANDLER_THREADS = 8;
  // The local group whose members, besides root, may change the service
  // through the HTTP API (stop it, change settings, run updates, act on
  // alerts); empty: root only.
  std::string HTTP_ADMIN_GROUP = "sudo";
};

}  // namespace Vantorix
