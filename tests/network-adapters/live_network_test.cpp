// Against the real machine: the kernel's own view (`ip -j addr`), a veth pair
// into a network namespace this test creates, and ICMP echo to 127.0.0.1.
// No traffic leaves the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Core/hardware-monitoring/network_monitor.h"
#include "Platform/icmp_echo.h"
#include "Platform/network_adapters.h"
#include "Platform/process_runner.h"
#include "Platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using vantorix::hardware::NetworkInterfaceInfo;
using vantorix::hardware::NetworkMonitor;
using vantorix::hardware::NetworkMonitorOptions;
namespace platform = vantorix::platform;

// Test interfaces are named with this prefix; other tests leave them alone.
constexpr const char* kTestPrefix = "vtx";

// Both streams of the tool end up in one output string, so a caller can print that string as the
// reason when a step fails. The 20 s limit keeps a hung tool from blocking the test run.
platform::ProcessRunResult RunTool(const std::vector<std::string>& argv) {
  platform::ProcessRunOptions options;
  options.time_limit = 20s;
  options.merge_stderr = true;
  return platform::RunProcess(argv, options);
}

// Both parts must hold: the exit code only means something once the process has ended by exiting.
// Whether the tool could be started at all is a separate question, which the adapter test asks
// first so that it can skip.
bool Ok(const platform::ProcessRunResult& result) { return result.exited && result.exit_code == 0; }

// Latency stays on this machine: only 127.0.0.1 is ever sent an echo.
NetworkMonitorOptions LoopbackOnlyOptions(std::vector<std::string>* refused = nullptr) {
  NetworkMonitorOptions options;
  options.latency_targets = {{"127.0.0.1", "Loopback"}};
  // The monitor falls back to an adapter's gateway when a target gives no answer, so the hook
  // itself has to stop other hosts. They get -1.0, which the monitor takes as no answer, and are
  // noted in refused when the caller passed a list. That list must outlive the monitor, as the
  // hook keeps the pointer.
  options.measure_round_trip_ms = [refused](const std::string& host) {
    if (host != "127.0.0.1") {
      if (refused) refused->push_back(host);
      return -1.0;
    }
    return NetworkMonitor::MeasureLatency(host);
  };
  return options;
}

// Maps the operstate words printed by ip to the texts the monitor reports. The table is separate
// from ConnectionStateText, so a wrong entry there shows up as a mismatch here. A word not in the
// table counts as Unknown.
std::string StateText(const std::string& operstate) {
  static const std::map<std::string, std::string> kTexts = {
      {"UP", "Connected"},    {"DOWN", "Disconnected"},      {"TESTING", "Testing"},
      {"DORMANT", "Dormant"}, {"NOTPRESENT", "Not Present"}, {"LOWERLAYERDOWN", "Cable Unplugged"},
      {"UNKNOWN", "Unknown"}};
  const auto it = kTexts.find(operstate);
  return it == kTexts.end() ? "Unknown" : it->second;
}

// Takes the kernel's list first and the monitor's list right after, then checks them both ways:
// each link that should be reported is found with equal fields, and the final count rules out
// extras. The two views are separate moments, so an address or state that changes between them
// makes the test fail.
TEST(LiveNetwork, AdapterListMatchesTheKernel) {
  const auto ip = RunTool({"ip", "-j", "addr"});
  // A missing tool skips the test, while a tool that runs and fails is an error.
  if (!ip.started) GTEST_SKIP() << "ip is not installed";
  ASSERT_TRUE(Ok(ip)) << ip.output;

  NetworkMonitor monitor(LoopbackOnlyOptions());
  const auto adapters = monitor.Collect();

  Json::Value root;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  ASSERT_TRUE(reader->parse(ip.output.data(), ip.output.data() + ip.output.size(), &root, &errors)) << errors;

  // Link types the monitor is expected to drop: loopback, tunnels and links without a link-layer
  // address.
  static const std::set<std::string> kLeftOut = {"loopback", "ipip", "tunnel6", "sit", "gre", "ip6gre", "none", "void"};
  std::size_t expected = 0;
  for (const auto& link : root) {
    const std::string name = link["ifname"].asString();
    // Interfaces with the test prefix may appear or vanish between the two views, so they are
    // ignored here and again in the count at the end.
    if (name.rfind(kTestPrefix, 0) == 0 || kLeftOut.count(link["link_type"].asString()) > 0) continue;
    ++expected;
    SCOPED_TRACE(name);
    const NetworkInterfaceInfo* found = nullptr;
    for (const auto& adapter : adapters) {
      // The two lists are joined by interface index, which the monitor reports as decimal text,
      // and not by name, so that the name can be checked as a field of its own.
      if (adapter.adapter_id == std::to_string(link["ifindex"].asUInt())) found = &adapter;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->adapter_name, name);
    std::string first_ipv4 = "Not assigned";
    for (const auto& address : link["addr_info"]) {
      // Only the first IPv4 address is compared, because the monitor reports a single one. A link
      // with IPv6 addresses alone keeps "Not assigned".
      if (address["family"].asString() == "inet") {
        first_ipv4 = address["local"].asString();
        break;
      }
    }
    EXPECT_EQ(found->ip_address, first_ipv4);
    EXPECT_EQ(found->mtu_size, link["mtu"].asUInt());
    EXPECT_EQ(found->connection_state, StateText(link["operstate"].asString()));
    // UP is the only state that counts as connected; a link whose driver reports UNKNOWN does not.
    EXPECT_EQ(found->is_connected, link["operstate"].asString() == "UP");
    if (link["link_type"].asString() == "ether") {
      EXPECT_EQ(found->mac_address, link["address"].asString());
    }
  }
  // Each expected link was found above, so equal totals mean the monitor lists nothing beyond
  // them.
  std::size_t reported = 0;
  for (const auto& adapter : adapters) {
    if (adapter.adapter_name.rfind(kTestPrefix, 0) != 0) ++reported;
  }
  EXPECT_EQ(reported, expected);
}

// A veth pair: one end here, the other in a namespace of its own.
class VethPair {
 public:
  // Does not throw when a step fails: ready() stays false and the test skips. The process id goes
  // into the names and the subnet to keep parallel runs apart. With at most five digits, a name
  // such as vtxa99999 stays within the 15 characters Linux allows for an interface.
  VethPair() {
    const std::string tag = std::to_string(::getpid() % 100000);
    ns_ = std::string(kTestPrefix) + "ns" + tag;
    host_ = std::string(kTestPrefix) + "a" + tag;
    const std::string peer = std::string(kTestPrefix) + "b" + tag;
    // Gives 1 to 250, so process id 500 yields 1 and 749 yields 250. The .1 and .2 addresses are
    // the two usable ones of the /30.
    const int octet = 1 + ::getpid() % 250;
    host_address_ = "10.213." + std::to_string(octet) + ".1";
    peer_address_ = "10.213." + std::to_string(octet) + ".2";
    if (!Ok(RunTool({"ip", "netns", "add", ns_}))) return;
    // Set before the remaining steps, so the destructor removes the namespace even when one of
    // them fails.
    made_ns_ = true;
    // The order matters: the link command places the peer straight into the namespace, which must
    // exist by then, and each end needs to exist before it gets an address and is brought up.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", host_, "type", "veth", "peer", "name", peer, "netns", ns_},
        {"ip", "addr", "add", host_address_ + "/30", "dev", host_},
        {"ip", "link", "set", host_, "up"},
        {"ip", "-n", ns_, "addr", "add", peer_address_ + "/30", "dev", peer},
        {"ip", "-n", ns_, "link", "set", peer, "up"},
    };
    for (const auto& step : steps) {
      const auto result = RunTool(step);
      if (!Ok(result)) {
        error_ = result.output;
        return;
      }
    }
    ready_ = true;
  }
  // Deleting the host end also removes its peer, as a veth pair lives and dies together. The
  // results are ignored because a failed setup may have left no link to delete.
  ~VethPair() {
    RunTool({"ip", "link", "del", host_});
    if (made_ns_) RunTool({"ip", "netns", "del", ns_});
  }
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  const std::string& peer_address() const { return peer_address_; }

 private:
  std::string ns_, host_, host_address_, peer_address_, error_;
  bool made_ns_ = false;
  bool ready_ = false;
};

TEST(LiveNetwork, TransferOverVethShowsAsRate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  VethPair veth;
  if (!veth.ready()) GTEST_SKIP() << "cannot create a veth pair here: " << veth.error();

  // Wait until the link is up and the peer answers (also resolves its MAC).
  bool answered = false;
  // Fifty tries of 200 ms cap the wait at about 10 s, and the first answer ends it.
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = platform::IcmpEchoRoundTrip(veth.peer_address(), 200ms).has_value();
  }
  ASSERT_TRUE(answered) << "peer in the namespace does not answer";

  // The monitor reads time from this clock, so the two readings are exactly 1000 ms apart however
  // long the sending really takes.
  Vantorix::ManualClock clock;
  NetworkMonitorOptions options = LoopbackOnlyOptions();
  options.clock = &clock;
  NetworkMonitor monitor(std::move(options));
  // Returns a pointer into the list it is given, so first and second are kept as named variables
  // for as long as before and after are used.
  const auto find = [&](const std::vector<NetworkInterfaceInfo>& list) -> const NetworkInterfaceInfo* {
    for (const auto& adapter : list) {
      if (adapter.adapter_name == veth.host()) return &adapter;
    }
    return nullptr;
  };
  const auto first = monitor.Collect();
  const NetworkInterfaceInfo* before = find(first);
  ASSERT_NE(before, nullptr);
  EXPECT_TRUE(before->is_connected);
  EXPECT_EQ(before->connection_type, "Ethernet");
  EXPECT_EQ(before->physical_medium, "Ethernet");  // no physical device behind a veth
  EXPECT_EQ(before->description, "veth");

  // 200 datagrams of 1000 bytes to the peer's discard port.
  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.Valid());
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ASSERT_EQ(inet_pton(AF_INET, veth.peer_address().c_str(), &target.sin_addr), 1);
  const std::string payload(1000, 'x');
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(
        ::sendto(sock.Get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
        static_cast<ssize_t>(payload.size()));
  }

  clock.Advance(1000ms);
  const auto second = monitor.Collect();
  const NetworkInterfaceInfo* after = find(second);
  ASSERT_NE(after, nullptr);
  // The interface counter also includes packet headers and any other traffic on the link, so the
  // payload of 200,000 bytes is a lower bound. At one second that is 200,000 × 8 / 10^6 = 1.6
  // Mbit/s, the minimum expected below.
  const std::uint64_t sent = after->bytes_sent - before->bytes_sent;
  EXPECT_GE(sent, 200u * 1000u);
  // Over exactly one second: bytes × 8 / 10^6 Mbit/s.
  EXPECT_DOUBLE_EQ(after->upload_mbps, static_cast<double>(sent) * 8.0 / 1e6);
  EXPECT_GE(after->upload_mbps, 1.6);
  EXPECT_DOUBLE_EQ(after->throughput_mbps, after->upload_mbps + after->download_mbps);
}

TEST(LiveNetwork, EchoToLoopbackAnswersUnderAMillisecond) {
  const auto round_trip = platform::IcmpEchoRoundTrip("127.0.0.1", 1000ms);
  if (!round_trip) GTEST_SKIP() << "no ICMP socket available to this user";
  EXPECT_LT(*round_trip, 1000ms);
  EXPECT_TRUE(platform::HasRouteToIpv4("127.0.0.1"));
  EXPECT_EQ(platform::ResolveIpv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(platform::ResolveIpv4("localhost"), "127.0.0.1");
  // An empty name and a malformed address give an empty result and false; neither is an error the
  // caller has to catch.
  EXPECT_FALSE(platform::ResolveIpv4("").has_value());
  EXPECT_FALSE(platform::HasRouteToIpv4("not an address"));
}

// A loopback reply comes back in well under 1 ms, which counts as no answer:
// the monitor reports no figure rather than 0 ms measured.
TEST(LiveNetwork, SubMillisecondReplyIsNoFigure) {
  // Checked first because without an ICMP socket the monitor would also report Unavailable, and
  // the test would pass without having seen a fast reply.
  if (!platform::IcmpEchoRoundTrip("127.0.0.1", 1000ms)) GTEST_SKIP() << "no ICMP socket available";
  std::vector<std::string> refused;
  NetworkMonitor monitor(LoopbackOnlyOptions(&refused));
  for (const auto& adapter : monitor.Collect()) {
    if (!adapter.is_connected) continue;
    // Gateways are refused by the hook, so the loopback echo is the only possible source of a
    // figure.
    EXPECT_EQ(adapter.latency_ms, 0) << adapter.adapter_name;
    EXPECT_EQ(adapter.latency_host, "Unavailable") << adapter.adapter_name;
  }
}

}  // namespace
