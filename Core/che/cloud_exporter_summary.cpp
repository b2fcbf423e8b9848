// The exporter's machine summary and its connectivity probe.

#include <memory>

#include <json/json.h>

#include "Core/che/cloud_counter_set.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_machine_summary.h"
#include "Core/che/cloud_request.h"
#include "Core/database/hardware_inventory_store.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/config_manager.h"

namespace Vantorix::CHE {
namespace {

constexpr std::uint32_t kDefaultProbeIntervalSeconds = 60;
constexpr std::uint32_t kDefaultProbeTimeoutMs = 2000;

}  // namespace

bool CloudExporter::RefreshMachineSummary() {
  using vantorix::service::HardwareInventoryStore;
  try {
    // Only last_seen moves here: the heartbeat alone credits running time,
    // which this refresh, far more frequent, would count several times over.
    // The write is queued (a no-op without an identity row), so the row read
    // below may still carry the previous last_seen.
    try {
      Database::MachineIdentityManager::RefreshLastSeen();
    } catch (...) {
    }
    const auto snapshot = HardwareInventoryStore::LoadLatestHardwareSnapshot();
    auto identity = HardwareInventoryStore::LoadMachineIdentity();
    if (!identity) return false;

    const std::string key = snapshot ? snapshot->snapshot_hash : std::string();
    if (machine_summary_built_ && key == machine_summary_key_) return false;

    MachineSummarySources sources;
    sources.identity = std::move(*identity);
    sources.snapshot = snapshot;
    sources.hardware_fallback = [] { return LoadHardwareSummary(); };
    sources.component_versions = [] { return ReadComponentVersions(); };
    sources.updated_at = ReadRegistryString("SOFTWARE\\Vantorix", "UpdatedAt");
    const Json::Value summary = BuildMachineSummary(sources);

    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, summary);
    machine_summary_json_ = std::move(text);
    machine_summary_key_ = key;
    machine_summary_built_ = true;
    machine_summary_pending_ = true;
    return true;
  } catch (...) {
    return false;
  }
}

void CloudExporter::ProbeConnectivity() {
  const Clock::SteadyTime now = clock_.SteadyNow();
  const std::shared_ptr<const ServiceConfig> config = ConfigManager::GetInstance().GetConfig();
  const std::uint32_t interval = config->CLOUD_CONNECTIVITY_CHECK_INTERVAL_S
                                     ? config->CLOUD_CONNECTIVITY_CHECK_INTERVAL_S
                                     : kDefaultProbeIntervalSeconds;
  if (last_probe_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_probe_).count() <
                         static_cast<std::int64_t>(interval)) {
    return;
  }
  // Set before the request: a slow or failed probe waits for the next interval.
  last_probe_ = now;
  const std::uint32_t timeout_ms =
      config->CLOUD_CONNECTIVITY_TIMEOUT_MS ? config->CLOUD_CONNECTIVITY_TIMEOUT_MS : kDefaultProbeTimeoutMs;
  const bool reachable = ProbeCloudEndpoint(CloudBaseUrl() + kRollupPath, std::chrono::milliseconds(timeout_ms));
  try {
    if (counters_) counters_->RecordConnectivity(reachable);
  } catch (...) {
  }
}

}  // namespace Vantorix::CHE
