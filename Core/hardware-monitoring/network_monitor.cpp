/*
 * Gathers adapter details, turns byte counters into transfer rates and attaches one shared latency
 * figure. Collect takes the mutex, lets UpdateRates sample the counters, then calls GetInterfaces
 * again for the list carrying those rates. adapters_ holds the slowly rebuilt list and
 * adapter_state_ the newest sample per adapter, keyed by interface index; Overlay copies the
 * second onto the first. PlanLatency decides under the lock what to measure, RunLatencyPlan
 * measures without it, and Collect locks again to store the outcome. The private helpers that
 * touch this state take no lock themselves, so mutex_ must already be held.
 */
#include "Core/hardware-monitoring/network_monitor.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <tuple>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/elapsed.h"
#include "Platform/icmp_echo.h"
#include "Platform/paths.h"
#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

using SteadyTime = Vantorix::Clock::SteadyTime;
constexpr auto kRefreshInterval = std::chrono::seconds(5);
constexpr auto kLatencyInterval = std::chrono::seconds(120);
constexpr auto kEchoTimeout = std::chrono::milliseconds(1000);
// Doubles as a mark: GetInterfaces stores it when an adapter has no gateway, and HasGatewayAddress
// looks for it so that no echo is planned to it.
constexpr const char* kNotAssigned = "Not assigned";
constexpr const char* kNoLatency = "Unavailable";

bool HasGatewayAddress(const std::string& gateway) {
  return !gateway.empty() && gateway != "0.0.0.0" && gateway != kNotAssigned;
}

// The interface row's cumulative counters and MTU; the row carries no
// multicast or broadcast split, so those read 0.
void CopyCounters(const platform::InterfaceRow& row, NetworkInterfaceInfo& info) {
  info.bytes_sent = row.out_octets;
  info.bytes_received = row.in_octets;
  info.packets_sent = row.out_packets;
  info.packets_received = row.in_packets;
  info.errors_sent = row.out_errors;
  info.errors_received = row.in_errors;
  info.mtu_size = row.mtu_bytes;
  info.packets_discarded_in = row.in_discards;
  info.packets_discarded_out = row.out_discards;
  info.multicast_packets_in = info.multicast_packets_out = 0;
  info.broadcast_packets_in = info.broadcast_packets_out = 0;
}

}  // namespace

// The length of this list also sets how many failures in a row Collect accepts before it drops an
// earlier figure: four with these entries.
std::vector<LatencyTarget> DefaultLatencyTargets() {
  return {{"1.1.1.1", "Cloudflare"}, {"8.8.8.8", "Google"}, {"208.67.222.222", "OpenDNS"}, {"9.9.9.9", "Quad9"}};
}

std::string FormatMacAddress(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char hex[4];
    // Two lower-case digits per byte, zero-padded: 0x00, 0x1a, 0x2b become 00:1a:2b. An adapter
    // without a physical address gives an empty string.
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i > 0) text += ':';
    text += hex;
  }
  return text;
}

std::string InterfaceTypeToString(std::uint32_t if_type) {
  switch (if_type) {
    case platform::kIfTypeEthernet:
      return "Ethernet";
    case platform::kIfTypePpp:
      return "PPP";
    case platform::kIfTypeSoftwareLoopback:
      return "Loopback";
    case platform::kIfTypeAtm:
      return "ATM";
    case platform::kIfTypeIeee80211:
      return "Wi-Fi";
    case platform::kIfTypeIeee1394:
      return "FireWire";
    default:
      return "Other";
  }
}

std::string SubnetMaskFromPrefix(std::uint32_t prefix_length) {
  const std::uint32_t bits = std::min<std::uint32_t>(prefix_length, 32);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

// A listed medium number decides alone; otherwise the interface type gives a broader answer, so
// medium 0 on an Ethernet adapter reads "Ethernet".
std::string PhysicalMediumText(std::uint32_t medium, std::uint32_t if_type) {
  switch (medium) {
    case 1:
    case 8:
    case 9:
      return "Wireless";
    case 6:
    case 7:
      return "Fiber Optic";
    case 10:
      return "Bluetooth";
    case 11:
      return "InfiniBand";
    case 14:
      return "Ethernet (Copper)";
    default:
      break;
  }
  if (if_type == platform::kIfTypeIeee80211) return "Wireless";
  if (if_type == platform::kIfTypeEthernet) return "Ethernet";
  return "Unknown";
}

std::string ConnectionStateText(platform::IfOperStatus status) {
  switch (status) {
    case platform::IfOperStatus::kUp:
      return "Connected";
    case platform::IfOperStatus::kDown:
      return "Disconnected";
    case platform::IfOperStatus::kTesting:
      return "Testing";
    case platform::IfOperStatus::kDormant:
      return "Dormant";
    case platform::IfOperStatus::kNotPresent:
      return "Not Present";
    case platform::IfOperStatus::kLowerLayerDown:
      return "Cable Unplugged";
    default:
      return "Unknown";
  }
}

// Deduced from type and speed, not read from the driver: on Ethernet, 1000 Mbit/s gives "Full",
// 100 gives "Full (likely)" and 0 gives "Unknown".
std::string DuplexModeText(std::uint32_t if_type, std::uint64_t link_speed_mbps) {
  if (if_type == platform::kIfTypeIeee80211) return "N/A (Wireless)";
  if (if_type != platform::kIfTypeEthernet) return "N/A";
  if (link_speed_mbps >= 1000) return "Full";
  if (link_speed_mbps >= 1) return "Full (likely)";
  return "Unknown";
}

// The search is case-sensitive and the first name found in this order wins.
std::string ManufacturerFromDescription(std::string_view description) {
  if (description.find("Realtek") != std::string_view::npos) return "Realtek";
  if (description.find("Intel") != std::string_view::npos) return "Intel";
  if (description.find("Broadcom") != std::string_view::npos) return "Broadcom";
  return "Generic";
}

// Only the exact name "Ethernet" is replaced; "Ethernet 2" stays. It also stays when the
// description adds little: "Ethernet Card" has 13 characters, within the 15 allowed, while a
// longer description takes its place.
std::string AdapterDisplayName(const std::string& name, const std::string& description) {
  if (name != "Ethernet" || description.empty()) return name;
  if (description.find("Ethernet") != std::string::npos && description.size() <= 15) return name;
  return description;
}

// Only sources left empty get the platform's versions, so a test may replace one and keep the
// rest. options_ is not changed after this, which lets RunLatencyPlan read it without the lock.
NetworkMonitor::NetworkMonitor(NetworkMonitorOptions options) : options_(std::move(options)) {
  if (!options_.list_adapters) options_.list_adapters = [] { return platform::ListNetworkAdapters(); };
  if (!options_.read_interface_row) {
    options_.read_interface_row = [](std::uint32_t index) { return platform::ReadInterfaceRow(index); };
  }
  if (!options_.read_driver_info) {
    options_.read_driver_info = [](std::string_view name) { return platform::ReadAdapterDriverInfo(name); };
  }
  // The sandbox switch sits inside this branch: it overrides even an explicit true, but a caller
  // that brings its own measurement keeps its setting.
  if (!options_.measure_round_trip_ms) {
    options_.measure_round_trip_ms = &NetworkMonitor::MeasureLatency;
    // Under a test sandbox (a platform root) the real service never sends
    // an echo off the machine: no public resolver, no gateway.
    if (!platform::PlatformRoot().empty()) options_.measure_latency = false;
  }
  if (options_.clock == nullptr) options_.clock = &Vantorix::SystemClock();
}

double NetworkMonitor::MeasureLatency(const std::string& host) {
  const auto address = platform::ResolveIpv4(host);
  // The route check comes before the echo, so a machine that is offline gets -1 without waiting
  // out the time-out.
  if (!address || !platform::HasRouteToIpv4(*address)) return -1;
  const auto round_trip = platform::IcmpEchoRoundTrip(*address, kEchoTimeout);
  if (!round_trip) return -1;
  // Whole milliseconds, as the echo reply reports them.
  return static_cast<double>(Vantorix::WholeMilliseconds(*round_trip));
}

std::int64_t NetworkMonitor::NowNs() const { return options_.clock->SteadyNanoseconds(); }

// Copies rates, traffic counters and the sampling baseline; names, addresses, link state and
// latency stay as the list has them. An adapter with no stored sample is left unchanged.
void NetworkMonitor::Overlay(AdapterEntry& entry) const {
  const auto it = adapter_state_.find(entry.info.adapter_id);
  if (it == adapter_state_.end()) return;
  const AdapterEntry& state = it->second;
  entry.info.download_mbps = state.info.download_mbps;
  entry.info.upload_mbps = state.info.upload_mbps;
  entry.info.throughput_mbps = state.info.throughput_mbps;
  entry.info.network_utilization_percent = state.info.network_utilization_percent;
  entry.info.bytes_sent = state.info.bytes_sent;
  entry.info.bytes_received = state.info.bytes_received;
  entry.info.packets_sent = state.info.packets_sent;
  entry.info.packets_received = state.info.packets_received;
  entry.info.errors_sent = state.info.errors_sent;
  entry.info.errors_received = state.info.errors_received;
  entry.prev_bytes_sent = state.prev_bytes_sent;
  entry.prev_bytes_received = state.prev_bytes_received;
  entry.last_sample_time = state.last_sample_time;
}

// When the row cannot be read, these fields keep their defaults: zeros and empty strings.
void NetworkMonitor::FillInterfaceDetails(std::uint32_t if_index, AdapterEntry& entry) const {
  const auto row = options_.read_interface_row(if_index);
  if (!row) return;
  NetworkInterfaceInfo& info = entry.info;
  // Whole Mbit/s: 1,000,000,000 bit/s gives 1000, and anything under 1,000,000 gives 0. It must be
  // set before DuplexModeText is called with it below.
  info.link_speed_mbps = row->transmit_link_speed_bps / 1000000;
  info.physical_medium = PhysicalMediumText(row->physical_medium, row->if_type);
  info.connection_state = ConnectionStateText(row->oper_status);
  info.duplex_mode = DuplexModeText(row->if_type, info.link_speed_mbps);
  CopyCounters(*row, info);
}

// "N/A" means the lookup gave nothing; "Unknown" means it answered but left that field blank.
void NetworkMonitor::FillDriverInfo(const std::string& name, AdapterEntry& entry) const {
  const auto driver = options_.read_driver_info(name);
  if (!driver) {
    entry.info.driver_version = "N/A";
    entry.info.driver_date = "N/A";
    return;
  }
  const std::string version = platform::SanitizeUtf8(driver->version);
  const std::string date = platform::SanitizeUtf8(driver->date);
  entry.info.driver_version = version.empty() ? "Unknown" : version;
  entry.info.driver_date = date.empty() ? "Unknown" : date;
}

std::optional<NetworkMonitor::LatencyPlan> NetworkMonitor::PlanLatency(const std::vector<AdapterEntry>& list,
                                                                       SteadyTime now) {
  if (!options_.measure_latency.value_or(Vantorix::ConfigManager::GetInstance().GetConfig()->NETWORK_LATENCY_PROBES)) {
    latency_host_ = kNoLatency;
    return std::nullopt;
  }
  // Another Collect call is measuring outside the lock and will store the result itself.
  if (latency_in_progress_) return std::nullopt;
  // Every attempt, answered or not, waits 120 s for the next.
  if (latency_attempted_ && now - last_ping_ < kLatencyInterval) return std::nullopt;
  LatencyPlan plan;
  // Each round takes one resolver and moves on: with four, the rounds use 0, 1, 2, 3, then 0
  // again. An empty list would mean a modulo by zero, so it is skipped and only the gateways
  // remain.
  if (!options_.latency_targets.empty()) {
    plan.resolver = options_.latency_targets[next_resolver_ % options_.latency_targets.size()];
    next_resolver_ = (next_resolver_ + 1) % options_.latency_targets.size();
  }
  for (const auto& entry : list) {
    if (entry.info.is_connected && HasGatewayAddress(entry.info.default_gateway)) {
      plan.gateways.push_back(entry.info.default_gateway);
    }
  }
  // Set under the same lock as the checks above; otherwise two callers could both start a round.
  // Collect clears it after measuring.
  latency_in_progress_ = true;
  latency_attempted_ = true;
  last_ping_ = now;
  return plan;
}

// Runs without mutex_, so it may read only the plan and options_. The first positive time wins,
// the resolver before the gateways in list order; 0 and -1 both count as no answer.
std::pair<double, std::string> NetworkMonitor::RunLatencyPlan(const LatencyPlan& plan) const {
  if (plan.resolver) {
    const double ms = options_.measure_round_trip_ms(plan.resolver->host);
    if (ms > 0) return {ms, plan.resolver->operator_name};
  }
  for (const auto& gateway : plan.gateways) {
    const double ms = options_.measure_round_trip_ms(gateway);
    if (ms > 0) return {ms, "Gateway"};
  }
  return {0, {}};
}

std::vector<NetworkMonitor::AdapterEntry> NetworkMonitor::GetInterfaces(std::optional<LatencyPlan>* plan) {
  const auto now = options_.clock->SteadyNow();
  if (!adapters_.empty() && now - last_refresh_ < kRefreshInterval) {
    auto copy = adapters_;
    for (auto& entry : copy) Overlay(entry);
    return copy;
  }

  const auto adapters = options_.list_adapters();
  // A failed listing returns the stored list and leaves last_refresh_ alone, so the next call
  // tries again instead of waiting out the interval. An empty result further down is treated the
  // same way.
  if (!adapters) return adapters_;

  std::vector<AdapterEntry> list;
  for (const auto& adapter : *adapters) {
    if (adapter.if_type == platform::kIfTypeSoftwareLoopback || adapter.if_type == platform::kIfTypeTunnel) {
      continue;
    }
    AdapterEntry entry;
    NetworkInterfaceInfo& info = entry.info;
    info.adapter_name = platform::SanitizeUtf8(adapter.name);
    info.description = platform::SanitizeUtf8(adapter.description);
    info.adapter_id = std::to_string(adapter.if_index);
    info.is_connected = adapter.oper_status == platform::IfOperStatus::kUp;
    info.is_wireless = adapter.if_type == platform::kIfTypeIeee80211;
    info.connection_type = InterfaceTypeToString(adapter.if_type);
    info.mac_address = FormatMacAddress(adapter.physical_address);
    // Only the first address is reported, and the mask must come from that same entry to match it.
    if (adapter.ipv4_unicast.empty()) {
      info.ip_address = kNotAssigned;
      info.subnet_mask = kNotAssigned;
    } else {
      info.ip_address = adapter.ipv4_unicast.front().address;
      info.subnet_mask = SubnetMaskFromPrefix(adapter.ipv4_unicast.front().prefix_length);
    }
    info.dhcp_enabled = std::any_of(adapter.ipv4_unicast.begin(), adapter.ipv4_unicast.end(),
                                    [](const platform::Ipv4UnicastAddress& a) { return a.leased; });
    info.default_gateway = adapter.ipv4_gateways.empty() ? kNotAssigned : adapter.ipv4_gateways.front();
    info.dns_servers = adapter.ipv4_dns_servers;

    entry.last_sample_time = NowNs();
    FillInterfaceDetails(adapter.if_index, entry);
    // The lookup gets the name as the platform gave it, not the sanitized copy or the display name
    // chosen below.
    FillDriverInfo(adapter.name, entry);
    // A new adapter starts from its present totals, so traffic counted before the monitor first
    // saw it does not show up as a burst. A known one keeps its earlier baseline, and its rate
    // spans the rebuild.
    if (adapter_state_.find(info.adapter_id) == adapter_state_.end()) {
      entry.prev_bytes_sent = info.bytes_sent;
      entry.prev_bytes_received = info.bytes_received;
      adapter_state_.emplace(info.adapter_id, entry);
    }
    info.manufacturer = ManufacturerFromDescription(info.description);
    info.model = info.description;
    info.adapter_name = AdapterDisplayName(info.adapter_name, info.description);
    list.push_back(std::move(entry));
  }
  if (list.empty()) return adapters_;

  for (auto& entry : list) Overlay(entry);
  // Collect calls this method twice with the same plan. Without the has_value test, a second
  // rebuild would replace the plan with an empty one, because latency_in_progress_ is already set,
  // and Collect would then never clear that flag.
  if (plan != nullptr && !plan->has_value()) *plan = PlanLatency(list, now);
  for (auto& entry : list) {
    if (!entry.info.is_connected) continue;
    // Copied after planning, because PlanLatency sets latency_host_ when measuring is switched
    // off. Disconnected adapters keep 0 and an empty host.
    entry.info.latency_ms = last_latency_ms_;
    entry.info.latency_host = latency_host_;
  }
  adapters_ = list;
  last_refresh_ = now;
  return list;
}

// Results go only to adapter_state_, not to adapters_; they reach the caller through the Overlay
// step in GetInterfaces.
void NetworkMonitor::UpdateRates(std::optional<LatencyPlan>* plan) {
  auto list = GetInterfaces(plan);
  for (auto& entry : list) {
    auto state = adapter_state_.find(entry.info.adapter_id);
    if (state != adapter_state_.end()) {
      entry.prev_bytes_sent = state->second.prev_bytes_sent;
      entry.prev_bytes_received = state->second.prev_bytes_received;
      entry.last_sample_time = state->second.last_sample_time;
    }
    std::uint32_t index = 0;
    const std::string& id = entry.info.adapter_id;
    if (std::from_chars(id.data(), id.data() + id.size(), index).ec != std::errc()) continue;
    const auto row = options_.read_interface_row(index);
    // A failed read leaves the stored rates and baseline as they were, so the next good sample
    // covers the longer span.
    if (!row) continue;

    const std::int64_t now = NowNs();
    NetworkInterfaceInfo& info = entry.info;
    if (entry.last_sample_time > 0) {
      const std::int64_t ms = Vantorix::MillisecondsBetween(entry.last_sample_time, now);
      // Samples less than a millisecond apart would divide by zero. The earlier rates stay, while
      // the baseline below still moves on.
      if (ms >= 1) {
        // A counter that went backwards (adapter reset) gives 0, never a negative rate.
        const std::uint64_t sent =
            row->out_octets >= entry.prev_bytes_sent ? row->out_octets - entry.prev_bytes_sent : 0;
        const std::uint64_t received =
            row->in_octets >= entry.prev_bytes_received ? row->in_octets - entry.prev_bytes_received : 0;
        // Bytes times 8 over milliseconds is kbit/s, and a further 1000 gives Mbit/s: 1,250,000
        // bytes in 1000 ms are 10,000 kbit/s, or 10 Mbit/s.
        info.upload_mbps = static_cast<double>(sent) * 8.0 / static_cast<double>(ms) / 1000.0;
        info.download_mbps = static_cast<double>(received) * 8.0 / static_cast<double>(ms) / 1000.0;
        info.throughput_mbps = info.download_mbps + info.upload_mbps;
        // Both directions are summed against one link speed, so the sum can pass it: 80 up and 60
        // down on a 100 Mbit/s link make 140 %, capped at 100. A link speed of 0 gives 0 instead
        // of a division by zero.
        info.network_utilization_percent =
            info.link_speed_mbps == 0
                ? 0.0
                : std::min(100.0, info.throughput_mbps / static_cast<double>(info.link_speed_mbps) * 100.0);
      }
    }
    CopyCounters(*row, info);
    // Must follow the rate calculation, which still needs the previous totals.
    entry.prev_bytes_sent = row->out_octets;
    entry.prev_bytes_received = row->in_octets;
    entry.last_sample_time = now;
    adapter_state_.insert_or_assign(entry.info.adapter_id, entry);
  }
}

std::vector<NetworkInterfaceInfo> NetworkMonitor::Collect() {
  std::optional<LatencyPlan> plan;
  std::vector<AdapterEntry> list;
  {
    std::lock_guard lock(mutex_);
    UpdateRates(&plan);
    // Asked again because the new rates are in adapter_state_; within the refresh interval this is
    // only a copy with the rates laid over it.
    list = GetInterfaces(&plan);
  }
  if (plan) {
    double ms = 0;
    std::string host;
    // No exception may escape here: latency_in_progress_ is cleared only below, and left set it
    // would stop every later round.
    try {
      std::tie(ms, host) = RunLatencyPlan(*plan);
    } catch (...) {
      ms = 0;  // a failed measurement is no answer
    }
    std::lock_guard lock(mutex_);
    latency_in_progress_ = false;
    if (ms > 0) {
      last_latency_ms_ = ms;
      latency_host_ = host;
      failed_attempts_ = 0;
    } else if (++failed_attempts_ >= std::max<std::size_t>(1, options_.latency_targets.size()) ||
               last_latency_ms_ <= 0) {
      // One silent resolver keeps the earlier figure; once every resolver in
      // turn (and every gateway) has stayed silent, the figure is stale and
      // none is reported rather than an old or made-up one.
      last_latency_ms_ = 0;
      latency_host_ = kNoLatency;
    }
    // Both lists were made before the measurement ended: list is this call's answer, and adapters_
    // serves other calls until the next rebuild.
    for (auto* entries : {&adapters_, &list}) {
      for (auto& entry : *entries) {
        if (!entry.info.is_connected) continue;
        entry.info.latency_ms = last_latency_ms_;
        entry.info.latency_host = latency_host_;
      }
    }
  }
  std::vector<NetworkInterfaceInfo> out;
  out.reserve(list.size());
  for (auto& entry : list) out.push_back(std::move(entry.info));
  return out;
}

}  // namespace vantorix::hardware
