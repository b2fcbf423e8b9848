/*
 * Turns the kernel's fdinfo text for DRM descriptors into per-client GPU usage records.
 * ReadProcessDrmClients walks a process's open descriptors, picks those linked into /dev/dri and
 * hands each fdinfo text to ParseDrmFdinfo, which fills one DrmClient from its "key: value" lines.
 * Text without a driver name yields no client, and descriptors that share one client are reported
 * once per call.
 */
#include "Platform/drm_clients.h"

#include <algorithm>
#include <set>
#include <utility>

#include "Platform/linux/text_fields.h"

namespace vantorix::platform {
namespace {

// The capacity prefix begins with this one, so the parser must test kCapacityPrefix first;
// otherwise "drm-engine-capacity-render" would be taken for an engine called "capacity-render".
constexpr std::string_view kEnginePrefix = "drm-engine-";
constexpr std::string_view kCapacityPrefix = "drm-engine-capacity-";
constexpr std::string_view kTotalPrefix = "drm-total-";
constexpr std::string_view kMemoryPrefix = "drm-memory-";

// Finds the engine or appends it idle with capacity 1, so busy and capacity lines may come in
// either order. The reference is good only until the next append to the vector.
DrmEngineBusy& EngineNamed(std::vector<DrmEngineBusy>& engines, std::string_view name) {
  for (auto& engine : engines) {
    if (engine.engine == name) return engine;
  }
  engines.push_back(DrmEngineBusy{std::string(name), 0, 1});
  return engines.back();
}

}  // namespace

std::optional<DrmClient> ParseDrmFdinfo(std::string_view text) {
  DrmClient client;
  bool is_drm = false;
  std::vector<DrmMemoryRegion> totals;
  std::vector<DrmMemoryRegion> legacy;
  ForEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (key == "drm-driver") {
      is_drm = !value.empty();
      client.driver = std::string(value);
    } else if (key == "drm-pdev") {
      client.pdev = std::string(value);
    } else if (key == "drm-client-id") {
      std::uint64_t id = 0;
      // An id that does not parse stays unset, which later exempts the client from duplicate
      // removal.
      if (ParseUnsigned(value, id)) client.client_id = id;
    } else if (key.starts_with(kCapacityPrefix)) {
      std::uint32_t capacity = 0;
      // A capacity of zero is ignored and the default of 1 stays.
      if (ParseUnsigned(value, capacity) && capacity > 0) {
        EngineNamed(client.engines, key.substr(kCapacityPrefix.size())).capacity = capacity;
      }
    } else if (key.starts_with(kEnginePrefix)) {
      const auto parts = SplitBlanks(value);
      std::uint64_t ns = 0;
      // "1500 ns" splits into two parts and gives 1500; a value with another unit or none is
      // dropped.
      if (parts.size() == 2 && parts[1] == "ns" && ParseUnsigned(parts[0], ns)) {
        EngineNamed(client.engines, key.substr(kEnginePrefix.size())).busy_ns = ns;
      }
    } else if (key.starts_with(kTotalPrefix) || key.starts_with(kMemoryPrefix)) {
      const bool total = key.starts_with(kTotalPrefix);
      const std::string_view region = key.substr(total ? kTotalPrefix.size() : kMemoryPrefix.size());
      const auto parts = SplitBlanks(value);
      std::uint64_t number = 0;
      // This only checks that the value starts with a number; ParseKbValue makes the stored size
      // from the whole value.
      if (region.empty() || parts.empty() || !ParseUnsigned(parts[0], number)) return;
      (total ? totals : legacy).push_back(DrmMemoryRegion{std::string(region), ParseKbValue(value)});
    }
  });
  if (!is_drm) return std::nullopt;
  // The two key families are not mixed: a single "drm-total-" line makes all "drm-memory-" lines
  // drop out, so no region is listed twice under both.
  client.memory = totals.empty() ? std::move(legacy) : std::move(totals);
  // A capacity line without a busy line names no engine in use.
  std::erase_if(client.engines, [](const DrmEngineBusy& e) { return e.engine.empty(); });
  return client;
}

std::vector<DrmClient> ReadProcessDrmClients(const ProcessHandle& process) {
  std::vector<DrmClient> clients;
  std::set<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& fd : process.ListDirectory("fd")) {
    // Only descriptors of DRM devices have DRM fdinfo; the link costs less than the read.
    const auto target = process.ReadLink(("fd/" + fd).c_str());
    if (!target || !target->starts_with("/dev/dri/")) continue;
    const auto text = process.ReadFile(("fdinfo/" + fd).c_str());
    if (!text) continue;
    auto client = ParseDrmFdinfo(*text);
    if (!client) continue;
    // Duplicated descriptors show the same counters, and adding them up would count the work
    // twice. The id is paired with the device because two devices may use the same number.
    if (client->client_id && !seen.emplace(client->pdev, *client->client_id).second) continue;
    clients.push_back(std::move(*client));
  }
  return clients;
}

}  // namespace vantorix::platform
