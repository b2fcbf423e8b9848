/*
 * Checks the monitor's text rules and the parsers beneath it as plain functions, from literal
 * input to expected output, without a monitor, a clock or a real machine. The first group turns
 * interface numbers, descriptions and addresses into the wording of an adapter record. The second
 * reads the text of the Linux route table and resolver configuration and maps kernel type numbers
 * and state words to the platform's own values. The tests share no state and can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/network_monitor.h"
#include "Platform/network_adapters.h"

namespace {

using namespace vantorix::hardware;
namespace platform = vantorix::platform;

// For type 6 the speed in Mbit/s decides: 0 is unknown, 100 is only likely to be full duplex, and
// 1000 or more is taken as full. Types 71 and 23 get a fixed answer although a speed is given.
TEST(NetworkRules, DuplexFromTypeAndSpeed) {
  struct Case {
    std::uint32_t type;
    std::uint64_t speed;
    const char* duplex;
  };
  for (const Case& c : std::vector<Case>{{6, 100, "Full (likely)"},
                                         {6, 1000, "Full"},
                                         {6, 10000, "Full"},
                                         {6, 0, "Unknown"},
                                         {71, 866, "N/A (Wireless)"},
                                         {23, 100, "N/A"}}) {
    EXPECT_EQ(DuplexModeText(c.type, c.speed), c.duplex) << c.type << "/" << c.speed;
  }
}

// The first argument is the reported medium and wins when it is known: 10 gives Bluetooth even
// with type 6. With 0 the interface type decides, and a type that says nothing about the medium
// gives Unknown.
TEST(NetworkRules, PhysicalMediumAndState) {
  EXPECT_EQ(PhysicalMediumText(7, 6), "Fiber Optic");
  EXPECT_EQ(PhysicalMediumText(9, 71), "Wireless");
  EXPECT_EQ(PhysicalMediumText(14, 6), "Ethernet (Copper)");
  EXPECT_EQ(PhysicalMediumText(0, 6), "Ethernet");
  EXPECT_EQ(PhysicalMediumText(0, 23), "Unknown");
  EXPECT_EQ(PhysicalMediumText(10, 6), "Bluetooth");
  EXPECT_EQ(ConnectionStateText(platform::IfOperStatus::kUnknown), "Unknown");
  EXPECT_EQ(ConnectionStateText(platform::IfOperStatus::kLowerLayerDown), "Cable Unplugged");
  EXPECT_EQ(ConnectionStateText(platform::IfOperStatus::kUp), "Connected");
  EXPECT_EQ(InterfaceTypeToString(71), "Wi-Fi");
  EXPECT_EQ(InterfaceTypeToString(131), "Other");
}

TEST(NetworkRules, VendorAndNaming) {
  EXPECT_EQ(ManufacturerFromDescription("Realtek PCIe GbE Family Controller"), "Realtek");
  EXPECT_EQ(ManufacturerFromDescription("Intel(R) Wi-Fi 6 AX201"), "Intel");
  // A description with two known vendors must still give exactly one. Names the rule does not
  // know, as in the next line, become Generic.
  EXPECT_EQ(ManufacturerFromDescription("Intel Broadcom combo"), "Intel");
  EXPECT_EQ(ManufacturerFromDescription("Qualcomm Atheros QCA9377"), "Generic");

  EXPECT_EQ(AdapterDisplayName("Ethernet", "Intel(R) Ethernet Connection I219-V"),
            "Intel(R) Ethernet Connection I219-V");
  // The description replaces the bare name "Ethernet" only when it says more: "Ethernet 2" and an
  // empty text do not. A specific name such as enp3s0 is kept whatever the description says.
  EXPECT_EQ(AdapterDisplayName("Ethernet", "Ethernet 2"), "Ethernet");
  EXPECT_EQ(AdapterDisplayName("Ethernet", "Realtek USB NIC"), "Realtek USB NIC");
  EXPECT_EQ(AdapterDisplayName("Ethernet", ""), "Ethernet");
  EXPECT_EQ(AdapterDisplayName("enp3s0", "Realtek USB NIC"), "enp3s0");
}

TEST(NetworkRules, AddressTexts) {
  EXPECT_EQ(SubnetMaskFromPrefix(24), "255.255.255.0");
  // Both ends need care, since shifting a 32-bit value by 32 is undefined in C++. For 20, the
  // third octet keeps four bits, 11110000, which is 240.
  EXPECT_EQ(SubnetMaskFromPrefix(0), "0.0.0.0");
  EXPECT_EQ(SubnetMaskFromPrefix(32), "255.255.255.255");
  EXPECT_EQ(SubnetMaskFromPrefix(20), "255.255.240.0");
  // Each byte takes two lower-case digits, so 0 becomes 00. An adapter without a hardware address
  // gives an empty text.
  EXPECT_EQ(FormatMacAddress({0x02, 0xfc, 0x0a, 0xB0, 0, 1}), "02:fc:0a:b0:00:01");
  EXPECT_EQ(FormatMacAddress({}), "");
}

TEST(NetworkPlatformParsers, DefaultGatewaysFromRouteTable) {
  // Addresses in this table are hex in little-endian byte order: 0101A8C0 reads backwards as
  // C0.A8.01.01, or 192.168.1.1. The header, the garbage line, the subnet route and the default
  // route whose flags are 0001, without the gateway bit, must all be passed over.
  const std::string route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t FE0200C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t020200C0\t0003\t0\t0\t20\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t030200C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
      "garbage line\n";
  EXPECT_EQ(platform::ParseDefaultGateways(route, "eth0"),
            (std::vector<std::string>{"192.0.2.2", "192.0.2.254", "192.0.2.1"}));
  EXPECT_EQ(platform::ParseDefaultGateways(route, "wlan0"), (std::vector<std::string>{"192.168.1.1"}));
  EXPECT_TRUE(platform::ParseDefaultGateways(route, "eth1").empty());
  EXPECT_TRUE(platform::ParseDefaultGateways("", "eth0").empty());
}

TEST(NetworkPlatformParsers, ResolvConfNameServers) {
  // Tabs, leading spaces and a trailing comment are accepted. The IPv6 server, the misspelled
  // keyword "nameservers" and the value that is no address are dropped, and the rest keep their
  // order.
  const std::string resolv =
      "# generated\nsearch example.org\nnameserver 10.0.0.53\nnameserver fd00::53\n"
      "nameserver\t192.0.2.53 # second\n  nameserver 198.51.100.7\nnameservers 1.2.3.4\nnameserver bogus\n";
  EXPECT_EQ(platform::ParseResolvConfIpv4(resolv),
            (std::vector<std::string>{"10.0.0.53", "192.0.2.53", "198.51.100.7"}));
}

TEST(NetworkPlatformParsers, InterfaceTypesAndStates) {
  EXPECT_EQ(platform::IfTypeFromArphrd(1, false), platform::kIfTypeEthernet);
  // The same kernel type covers wired and wireless adapters, so the second argument has to tell
  // them apart.
  EXPECT_EQ(platform::IfTypeFromArphrd(1, true), platform::kIfTypeIeee80211);
  EXPECT_EQ(platform::IfTypeFromArphrd(772, false), platform::kIfTypeSoftwareLoopback);
  for (std::uint32_t tunnel : {768u, 769u, 776u, 778u, 823u, 65534u}) {
    EXPECT_EQ(platform::IfTypeFromArphrd(tunnel, false), platform::kIfTypeTunnel) << tunnel;
  }
  EXPECT_EQ(platform::IfTypeFromArphrd(512, false), platform::kIfTypePpp);
  EXPECT_EQ(platform::OperStatusFromText("up"), platform::IfOperStatus::kUp);
  EXPECT_EQ(platform::OperStatusFromText("lowerlayerdown"), platform::IfOperStatus::kLowerLayerDown);
  // An unfamiliar state word maps to unknown and is not treated as an error.
  EXPECT_EQ(platform::OperStatusFromText("whatever"), platform::IfOperStatus::kUnknown);
}

}  // namespace
