/*
 * Drives NetworkMonitor against a simulated machine, so that its filtering, rates, list caching
 * and latency schedule can be checked with exact numbers. A test fills a FakeMachine, hands its
 * hooks to a monitor through Options(), then alternates between changing counters, replies or the
 * clock and calling Collect(). Time moves only when a test advances the clock, and rates need two
 * readings with time between them. The hooks point back into the machine, which therefore has to
 * be declared before the monitor and outlive it. The last tests call Collect() from several
 * threads, which is why the hooks lock.
 */
#include "Core/hardware-monitoring/network_monitor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/service_config.h"

namespace {

using namespace std::chrono_literals;
using vantorix::hardware::LatencyTarget;
using vantorix::hardware::NetworkInterfaceInfo;
using vantorix::hardware::NetworkMonitor;
using vantorix::hardware::NetworkMonitorOptions;
namespace platform = vantorix::platform;

// A machine whose adapters, counters and clock the test controls.
struct FakeMachine {
  // Guards adapters, rows, round_trips and pinged inside the hooks. Add() and direct changes to
  // the members do not take it, so make them only while no other thread is in Collect().
  std::mutex mutex;
  std::vector<platform::NetworkAdapterAddresses> adapters;
  std::map<std::uint32_t, platform::InterfaceRow> rows;
  // Makes the enumeration hook return nullopt, which means a failed listing and is different from
  // an empty list.
  bool list_fails = false;
  Vantorix::ManualClock clock;
  std::map<std::string, double> round_trips;  // host -> ms; absent = no answer
  // Hosts in the order they were asked, including those that gave no answer; the latency tests
  // check the schedule through it.
  std::vector<std::string> pinged;

  // The hooks capture this, and the clock is passed by address. measure_latency is left unset, so
  // tests using these options unchanged depend on the published configuration for whether echoes
  // are sent.
  NetworkMonitorOptions Options() {
    NetworkMonitorOptions options;
    options.latency_targets = {{"10.0.0.1", "First"}, {"10.0.0.2", "Second"}};
    options.list_adapters = [this]() -> std::optional<std::vector<platform::NetworkAdapterAddresses>> {
      std::lock_guard lock(mutex);
      if (list_fails) return std::nullopt;
      return adapters;
    };
    options.read_interface_row = [this](std::uint32_t index) -> std::optional<platform::InterfaceRow> {
      std::lock_guard lock(mutex);
      const auto it = rows.find(index);
      if (it == rows.end()) return std::nullopt;
      return it->second;
    };
    options.read_driver_info = [](std::string_view name) -> std::optional<platform::AdapterDriverInfo> {
      // Only eth0 has driver data, and its date is empty. That covers two cases: an empty date is
      // shown as "Unknown", and an adapter without any driver data has "N/A" as its version.
      if (name == "eth0") return platform::AdapterDriverInfo{"1.2.3", ""};
      return std::nullopt;
    };
    options.measure_round_trip_ms = [this](const std::string& host) {
      std::lock_guard lock(mutex);
      pinged.push_back(host);
      const auto it = round_trips.find(host);
      // A host without an entry gives -1.0, the hook's value for no answer.
      return it == round_trips.end() ? -1.0 : it->second;
    };
    options.clock = &clock;
    return options;
  }

  void Add(std::uint32_t index, std::string name, std::uint32_t type, platform::IfOperStatus status,
           std::string gateway = {}) {
    platform::NetworkAdapterAddresses adapter;
    adapter.if_index = index;
    adapter.name = name;
    adapter.description = name + " adapter";
    adapter.if_type = type;
    adapter.oper_status = status;
    adapter.physical_address = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)};
    // The last value is the DHCP flag, true for index 2 only.
    adapter.ipv4_unicast = {{"192.0.2." + std::to_string(index), 24, index == 2}};
    if (!gateway.empty()) adapter.ipv4_gateways = {gateway};
    adapter.ipv4_dns_servers = {"192.0.2.53"};
    adapters.push_back(adapter);
    platform::InterfaceRow row;
    row.if_type = type;
    row.oper_status = status;
    // 100 Mbit/s, so in these tests a rate in Mbit/s equals the utilisation in percent, up to the
    // cap.
    row.transmit_link_speed_bps = 100'000'000;
    row.mtu_bytes = 1500;
    rows[index] = row;
  }
  void Advance(std::chrono::milliseconds by) { clock.Advance(by); }
  // Sets absolute counter values, not increments, just as an interface reports running totals.
  // Tests therefore write the old total plus the new bytes.
  void Count(std::uint32_t index, std::uint64_t in, std::uint64_t out) {
    std::lock_guard lock(mutex);
    rows[index].in_octets = in;
    rows[index].out_octets = out;
  }
};

TEST(NetworkMonitor, RecordFieldsLoopbackAndTunnelsLeftOut) {
  FakeMachine machine;
  machine.Add(1, "lo", platform::kIfTypeSoftwareLoopback, platform::IfOperStatus::kUnknown);
  machine.Add(2, "eth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp, "192.0.2.254");
  machine.Add(3, "wg0", platform::kIfTypeTunnel, platform::IfOperStatus::kUnknown);
  machine.Add(4, "wlan0", platform::kIfTypeIeee80211, platform::IfOperStatus::kDown);
  // Position 3 in the vector is wlan0, the fourth adapter added; it is not the interface index.
  // Without an address the monitor has to report "Not assigned".
  machine.adapters[3].ipv4_unicast.clear();
  NetworkMonitor monitor(machine.Options());

  const auto list = monitor.Collect();
  // Loopback and the tunnel are dropped, and the two that remain keep the order in which they were
  // added.
  ASSERT_EQ(list.size(), 2u);
  const auto& eth = list[0];
  EXPECT_EQ(eth.adapter_name, "eth0");
  EXPECT_EQ(eth.adapter_id, "2");
  EXPECT_EQ(eth.ip_address, "192.0.2.2");
  EXPECT_EQ(eth.subnet_mask, "255.255.255.0");
  EXPECT_EQ(eth.default_gateway, "192.0.2.254");
  EXPECT_EQ(eth.dns_servers, std::vector<std::string>{"192.0.2.53"});
  EXPECT_TRUE(eth.dhcp_enabled);
  EXPECT_TRUE(eth.is_connected);
  EXPECT_EQ(eth.connection_type, "Ethernet");
  EXPECT_EQ(eth.connection_state, "Connected");
  EXPECT_EQ(eth.duplex_mode, "Full (likely)");
  EXPECT_EQ(eth.link_speed_mbps, 100u);
  EXPECT_EQ(eth.mtu_size, 1500u);
  EXPECT_EQ(eth.mac_address, "02:00:00:00:00:02");
  EXPECT_EQ(eth.driver_version, "1.2.3");
  EXPECT_EQ(eth.driver_date, "Unknown");
  EXPECT_EQ(eth.model, "eth0 adapter");
  EXPECT_EQ(eth.manufacturer, "Generic");

  const auto& wlan = list[1];
  EXPECT_EQ(wlan.adapter_name, "wlan0");
  EXPECT_TRUE(wlan.is_wireless);
  EXPECT_FALSE(wlan.is_connected);
  EXPECT_EQ(wlan.ip_address, "Not assigned");
  EXPECT_EQ(wlan.default_gateway, "Not assigned");
  EXPECT_EQ(wlan.duplex_mode, "N/A (Wireless)");
  EXPECT_EQ(wlan.driver_version, "N/A");
  EXPECT_EQ(wlan.latency_ms, 0);
  EXPECT_EQ(wlan.latency_host, "");
}

TEST(NetworkMonitor, InvalidUtf8FromTheSystemIsSanitised) {
  FakeMachine machine;
  machine.Add(2, "eth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp);
  // The byte 0xff can never occur in valid UTF-8. It must come out as the replacement character
  // U+FFFD, which is EF BF BD in UTF-8. The space after the escape also ends it, since a hex
  // escape takes in all hex digits that follow.
  machine.adapters[0].description = "Bad\xff name";
  NetworkMonitor monitor(machine.Options());
  const auto list = monitor.Collect();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].description, "Bad\xEF\xBF\xBD name");
  // The model is taken from the description, so it has to carry the cleaned text as well.
  EXPECT_EQ(list[0].model, list[0].description);
}

// Walks one adapter through a series of readings, each compared with the one before. The order
// matters, because each step's counters continue from the last.
TEST(NetworkMonitor, RatesFromTwoReadings) {
  FakeMachine machine;
  machine.Add(2, "eth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp);
  machine.Count(2, 5'000'000, 1'000'000);
  NetworkMonitor monitor(machine.Options());
  auto list = monitor.Collect();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].download_mbps, 0);  // one reading gives no rate yet

  machine.Advance(1000ms);
  // 1,250,000 bytes in one second are 10 Mbit/s down and 312,500 bytes are 2.5 up. Together that
  // is 12.5 Mbit/s, or 12.5 % of the 100 Mbit/s link.
  machine.Count(2, 5'000'000 + 1'250'000, 1'000'000 + 312'500);
  list = monitor.Collect();
  EXPECT_DOUBLE_EQ(list[0].download_mbps, 10.0);
  EXPECT_DOUBLE_EQ(list[0].upload_mbps, 2.5);
  EXPECT_DOUBLE_EQ(list[0].throughput_mbps, 12.5);
  EXPECT_DOUBLE_EQ(list[0].network_utilization_percent, 12.5);
  EXPECT_EQ(list[0].bytes_received, 6'250'000u);

  // Above the link speed: capped at 100 %.
  machine.Advance(1000ms);
  // 25,000,000 bytes in a second are 200 Mbit/s, twice the link speed. Only the percentage is
  // capped; the rate itself is reported as measured.
  machine.Count(2, 6'250'000 + 25'000'000, 1'312'500);
  list = monitor.Collect();
  EXPECT_DOUBLE_EQ(list[0].download_mbps, 200.0);
  EXPECT_DOUBLE_EQ(list[0].network_utilization_percent, 100.0);

  // A counter that went backwards (adapter reset) gives 0, not a negative rate.
  machine.Advance(1000ms);
  // The low values still become the new baseline: the next reading, 125,000 bytes higher, gives
  // 1.0 Mbit/s.
  machine.Count(2, 1000, 1000);
  list = monitor.Collect();
  EXPECT_DOUBLE_EQ(list[0].download_mbps, 0.0);
  EXPECT_DOUBLE_EQ(list[0].upload_mbps, 0.0);

  // A gap under 1 ms keeps the previous rates.
  machine.Advance(1000ms);
  machine.Count(2, 1000 + 125'000, 1000);
  list = monitor.Collect();
  EXPECT_DOUBLE_EQ(list[0].download_mbps, 1.0);
  // The clock has not moved, so the elapsed time is 0 and a new rate would mean dividing by zero.
  // The extra 125,000 bytes must leave the 1.0 in place.
  machine.Count(2, 1000 + 250'000, 1000);
  list = monitor.Collect();
  EXPECT_DOUBLE_EQ(list[0].download_mbps, 1.0);
}

TEST(NetworkMonitor, ZeroLinkSpeedGivesZeroUtilisation) {
  FakeMachine machine;
  machine.Add(2, "veth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp);
  machine.rows[2].transmit_link_speed_bps = 0;
  NetworkMonitor monitor(machine.Options());
  // The result is dropped; this call only records the first reading, without which the next one
  // could give no rate.
  monitor.Collect();
  machine.Advance(1000ms);
  machine.Count(2, 125'000, 0);
  const auto list = monitor.Collect();
  EXPECT_DOUBLE_EQ(list[0].download_mbps, 1.0);
  // A link that reports no speed gives no base for a percentage, so utilisation is 0 instead of a
  // division by zero, while the rate is still worked out.
  EXPECT_EQ(list[0].network_utilization_percent, 0.0);
  EXPECT_EQ(list[0].duplex_mode, "Unknown");
}

TEST(NetworkMonitor, ListIsRebuiltAtMostEveryFiveSeconds) {
  FakeMachine machine;
  machine.Add(2, "eth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp);
  NetworkMonitor monitor(machine.Options());
  EXPECT_EQ(monitor.Collect().size(), 1u);
  machine.Add(5, "eth1", platform::kIfTypeEthernet, platform::IfOperStatus::kUp);
  // One millisecond short of the limit the cached list is still returned, without eth1. At exactly
  // 5000 ms it is rebuilt.
  machine.Advance(4999ms);
  EXPECT_EQ(monitor.Collect().size(), 1u);
  machine.Advance(1ms);
  EXPECT_EQ(monitor.Collect().size(), 2u);

  // A failed enumeration keeps the previous list.
  machine.list_fails = true;
  // Past the 5 s limit, so the monitor does try to list the adapters again and meets the failure.
  machine.Advance(6s);
  EXPECT_EQ(monitor.Collect().size(), 2u);
}

TEST(NetworkMonitor, NoAdapterButLoopbackMeasuresNothing) {
  FakeMachine machine;
  machine.Add(1, "lo", platform::kIfTypeSoftwareLoopback, platform::IfOperStatus::kUnknown);
  NetworkMonitor monitor(machine.Options());
  EXPECT_TRUE(monitor.Collect().empty());
  // Resolvers are configured, yet with no adapter to report a figure for, none of them is asked.
  EXPECT_TRUE(machine.pinged.empty());
}

// Follows the latency schedule on one clock, with attempts at 0, 124, 244, 364, 484 and 604 s.
// Each attempt asks one resolver, taking turns between the two, and then the gateway if the
// resolver is silent. A figure survives one silent attempt but not two in a row, which is one for
// each resolver.
TEST(NetworkMonitor, LatencyFromResolverThenGatewayElseUnavailable) {
  FakeMachine machine;
  machine.Add(2, "eth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp, "192.0.2.254");
  machine.Add(4, "eth1", platform::kIfTypeEthernet, platform::IfOperStatus::kDown, "198.51.100.1");
  machine.round_trips["10.0.0.1"] = 12;
  NetworkMonitor monitor(machine.Options());

  auto list = monitor.Collect();
  EXPECT_EQ(list[0].latency_ms, 12);
  EXPECT_EQ(list[0].latency_host, "First");
  EXPECT_EQ(list[1].latency_ms, 0);  // not connected
  EXPECT_EQ(list[1].latency_host, "");

  // Within 120 s nothing is measured again.
  machine.Advance(119s);
  list = monitor.Collect();
  EXPECT_EQ(machine.pinged, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(list[0].latency_ms, 12);

  // The next attempt uses the next resolver; it does not answer (0 ms counts
  // as no answer), the connected adapter's gateway does.
  machine.round_trips["10.0.0.2"] = 0;
  machine.round_trips["192.0.2.254"] = 3;
  machine.Advance(5s);  // the list is rebuilt, and the latency measured, only every 5 s
  list = monitor.Collect();
  EXPECT_EQ(machine.pinged, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "192.0.2.254"}));
  EXPECT_EQ(list[0].latency_ms, 3);
  EXPECT_EQ(list[0].latency_host, "Gateway");

  // Nothing answers: the earlier figure stays.
  machine.round_trips.clear();
  machine.Advance(120s);
  list = monitor.Collect();
  EXPECT_EQ(list[0].latency_ms, 3);
  EXPECT_EQ(list[0].latency_host, "Gateway");

  // Still nothing, now from every resolver in turn: the figure is stale, and
  // no figure is reported, as before the first answer.
  machine.Advance(120s);
  list = monitor.Collect();
  EXPECT_EQ(list[0].latency_ms, 0);
  EXPECT_EQ(list[0].latency_host, "Unavailable");
  EXPECT_EQ(list[1].latency_host, "");  // not connected

  // One answer brings a figure back, and one silence after it keeps it again.
  machine.round_trips["10.0.0.1"] = 7;
  machine.Advance(120s);
  list = monitor.Collect();
  EXPECT_EQ(list[0].latency_ms, 7);
  EXPECT_EQ(list[0].latency_host, "First");
  machine.round_trips.clear();
  machine.Advance(120s);
  EXPECT_EQ(monitor.Collect()[0].latency_ms, 7);
}

TEST(NetworkMonitor, NoAnswerIsNoFigureNotADefault) {
  FakeMachine machine;
  machine.Add(2, "eth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp, "192.0.2.254");
  NetworkMonitor monitor(machine.Options());
  auto list = monitor.Collect();
  EXPECT_EQ(list[0].latency_ms, 0);
  EXPECT_EQ(list[0].latency_host, "Unavailable");
  // The resolver is asked first and the gateway second, and the other resolver waits for the next
  // attempt.
  EXPECT_EQ(machine.pinged, (std::vector<std::string>{"10.0.0.1", "192.0.2.254"}));

  // The failed attempt also waits 120 s before the next one.
  machine.Advance(60s);
  monitor.Collect();
  EXPECT_EQ(machine.pinged.size(), 2u);
  machine.round_trips["10.0.0.2"] = 20;
  machine.Advance(60s);
  list = monitor.Collect();
  EXPECT_EQ(list[0].latency_ms, 20);
  EXPECT_EQ(list[0].latency_host, "Second");
}

// Runs the four combinations that matter: a set option wins over the setting in both directions,
// and an unset one leaves the choice to the setting. With echoes off a connected adapter shows
// "Unavailable", the same as when nobody answers.
TEST(NetworkMonitor, TheOptionOrElseTheSettingDecidesWhetherEchoesAreSent) {
  struct Case {
    std::optional<bool> option;
    bool setting;
    bool sends;
  };
  for (const Case c : {Case{false, true, false}, Case{std::nullopt, false, false}, Case{std::nullopt, true, true},
                       Case{true, false, true}}) {
    Vantorix::ServiceConfig config;
    config.NETWORK_LATENCY_PROBES = c.setting;
    // The configuration is shared by the whole process, so it is published before the monitor of
    // this case exists and put back to defaults after the loop. Other tests leave the option unset
    // and would otherwise inherit the last case.
    Vantorix::ConfigManager::GetInstance().PublishForTesting(config);
    FakeMachine machine;
    machine.Add(2, "eth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp, "192.0.2.254");
    machine.round_trips["10.0.0.1"] = 12;
    auto options = machine.Options();
    options.measure_latency = c.option;
    NetworkMonitor monitor(std::move(options));
    const auto list = monitor.Collect();
    const std::string label = "option " + std::string(c.option ? (*c.option ? "true" : "false") : "unset") +
                              ", setting " + (c.setting ? "true" : "false");
    EXPECT_EQ(machine.pinged.empty(), !c.sends) << label;
    EXPECT_EQ(list[0].latency_ms, c.sends ? 12 : 0) << label;
    EXPECT_EQ(list[0].latency_host, c.sends ? "First" : "Unavailable") << label;
  }
  Vantorix::ConfigManager::GetInstance().PublishForTesting(Vantorix::ServiceConfig{});
}

// A slow measurement never holds up other callers.
TEST(NetworkMonitor, LatencyIsMeasuredOutsideTheLock) {
  FakeMachine machine;
  machine.Add(2, "eth0", platform::kIfTypeEthernet, platform::IfOperStatus::kUp);
  auto options = machine.Options();
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  // Holds the first caller inside the measurement until the test lets it go. The promise can be
  // set only once, so a second measurement started meanwhile would throw; the other caller has to
  // return without measuring.
  options.measure_round_trip_ms = [&](const std::string&) {
    entered.set_value();
    release_future.wait();
    return 25.0;
  };
  NetworkMonitor monitor(std::move(options));
  auto slow = std::async(std::launch::async, [&] { return monitor.Collect(); });
  // Makes sure the slow caller is already measuring before the second one starts; otherwise the
  // second could become the one that measures.
  entered.get_future().wait();

  auto fast = std::async(std::launch::async, [&] { return monitor.Collect(); });
  // These 5 s are real time, unlike the fake clock, and serve only as a limit for a caller that is
  // stuck.
  ASSERT_EQ(fast.wait_for(5s), std::future_status::ready) << "blocked behind the measurement";
  EXPECT_EQ(fast.get().size(), 1u);

  release.set_value();
  const auto list = slow.get();
  EXPECT_EQ(list[0].latency_ms, 25);
  machine.Advance(1s);
  // One second is too short for a new measurement, so this shows that the result was stored for
  // later callers and not just returned to the slow one.
  EXPECT_EQ(monitor.Collect()[0].latency_ms, 25);
}

TEST(NetworkMonitor, ConcurrentCallersGetCompleteLists) {
  FakeMachine machine;
  for (std::uint32_t i = 2; i < 6; ++i) {
    machine.Add(i, "eth" + std::to_string(i), platform::kIfTypeEthernet, platform::IfOperStatus::kUp);
  }
  NetworkMonitor monitor(machine.Options());
  std::atomic<bool> all_complete{true};
  std::vector<std::thread> threads;
  // 4 threads × 200 rounds × 10 ms move the clock by 8 s in total, past the 5 s limit, so the list
  // is also rebuilt while other threads are reading it. No caller may see a partly filled list.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (monitor.Collect().size() != 4u) all_complete = false;
        machine.Advance(10ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(all_complete);
}

}  // namespace
