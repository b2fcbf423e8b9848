#pragma once
// NetworkMonitor: the machine's network adapters with their addresses, link
// state, driver, counters and transfer rates, and one latency figure for the
// machine's connection.
//
// The adapter list is rebuilt at most every 5 s; between rebuilds callers get
// the stored list with the latest rates laid over it. Rates come from two
// readings of the interface counters (one per Collect call). The latency is
// measured at most every 120 s, first against the next public resolver that
// the machine has a route to, then against the connected adapters' gateways.
// A reply under 1 ms, or none, is no figure: 0 ms and "Unavailable" until a
// measurement succeeds. A failed attempt keeps the earlier figure, until as
// many attempts in a row as there are resolvers have failed (each resolver
// once, and the gateways each time): then it reads 0 and "Unavailable" again.
//
// Thread safety: Collect may be called from any thread; one mutex guards the
// state. The latency measurement (name resolution and up to 1 s per echo)
// runs outside that mutex, one measurement at a time, so other callers are
// never held up by it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/hardware-monitoring/network_interface_info.h"
#include "Core/shared-utils/clock.h"
#include "Platform/network_adapters.h"

namespace vantorix::hardware {

struct LatencyTarget {
  std::string host;           // dotted address or host name
  std::string operator_name;  // reported as latency_host when it answers
};

// The four public resolvers, in the order they are tried.
std::vector<LatencyTarget> DefaultLatencyTargets();

struct NetworkMonitorOptions {
  std::vector<LatencyTarget> latency_targets = DefaultLatencyTargets();
  // false: no echo is ever sent; every adapter reports 0 and "Unavailable".
  // Unset: the NETWORK_LATENCY_PROBES setting, read at every planned round.
  // Forced off under a platform root (a test sandbox) when the measurement is
  // the real one, so tests of the real service send nothing off the machine.
  std::optional<bool> measure_latency;

  // Sources, the platform's by default; tests replace them.
  std::function<std::optional<std::vector<platform::NetworkAdapterAddresses>>()> list_adapters;
  std::function<std::optional<platform::InterfaceRow>(std::uint32_t if_index)> read_interface_row;
  std::function<std::optional<platform::AdapterDriverInfo>(std::string_view name)> read_driver_info;
  // Round trip to a host in whole milliseconds, or -1 for no answer.
  std::function<double(const std::string& host)> measure_round_trip_ms;
  // The refresh and echo schedules and the rates read its steady time; it
  // must outlive the monitor.
  const Vantorix::Clock* clock = &Vantorix::SystemClock();
};

class NetworkMonitor {
 public:
  explicit NetworkMonitor(NetworkMonitorOptions options = {});
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  bool Initialize() { return true; }

  // One rate sample of every adapter, then the adapter list (the facade's
  // GetNetworkInterfaces).
  std::vector<NetworkInterfaceInfo> Collect();

  // The default round-trip measurement: resolve (getaddrinfo), check for a
  // route, one ICMP echo with a 1000 ms time-out; whole ms or -1.
  static double MeasureLatency(const std::string& host);

 private:
  struct AdapterEntry {
    NetworkInterfaceInfo info;
    std::uint64_t prev_bytes_sent = 0;
    std::uint64_t prev_bytes_received = 0;
    std::int64_t last_sample_time = 0;  // steady-clock ns; 0 = none
  };
  // What a refresh decided to measure, carried out after the lock is released.
  struct LatencyPlan {
    std::optional<LatencyTarget> resolver;
    std::vector<std::string> gateways;
  };

  std::vector<AdapterEntry> GetInterfaces(std::optional<LatencyPlan>* plan);
  void UpdateRates(std::optional<LatencyPlan>* plan);
  void Overlay(AdapterEntry& entry) const;
  void FillInterfaceDetails(std::uint32_t if_index, AdapterEntry& entry) const;
  void FillDriverInfo(const std::string& name, AdapterEntry& entry) const;
  std::optional<LatencyPlan> PlanLatency(const std::vector<AdapterEntry>& list,
                                         std::chrono::steady_clock::time_point now);
  std::pair<double, std::string> RunLatencyPlan(const LatencyPlan& plan) const;
  std::int64_t NowNs() const;

  NetworkMonitorOptions options_;

  std::mutex mutex_;  // guards every member below
  std::vector<AdapterEntry> adapters_;
  std::chrono::steady_clock::time_point last_refresh_{};
  std::map<std::string, AdapterEntry> adapter_state_;
  double last_latency_ms_ = 0;
  std::string latency_host_;
  std::chrono::steady_clock::time_point last_ping_{};
  bool latency_attempted_ = false;
  bool latency_in_progress_ = false;
  std::size_t failed_attempts_ = 0;  // attempts in a row without an answer
  std::size_t next_resolver_ = 0;
};

// Pure rules of the monitor, exposed for tests.
std::string FormatMacAddress(const std::vector<std::uint8_t>& bytes);
std::string InterfaceTypeToString(std::uint32_t if_type);
std::string SubnetMaskFromPrefix(std::uint32_t prefix_length);
std::string PhysicalMediumText(std::uint32_t medium, std::uint32_t if_type);
std::string ConnectionStateText(platform::IfOperStatus status);
std::string DuplexModeText(std::uint32_t if_type, std::uint64_t link_speed_mbps);
std::string ManufacturerFromDescription(std::string_view description);
// The name an adapter is reported under.
std::string AdapterDisplayName(const std::string& name, const std::string& description);

}  // namespace vantorix::hardware
