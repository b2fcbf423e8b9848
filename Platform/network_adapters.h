#pragma once
// The machine's network interfaces, in the shape the network monitor expects
// of an adapter enumeration (addresses, gateways, name servers) and of an
// interface row (link speed, medium, state, counters).
//
// Linux backing: getifaddrs for the interfaces and their IPv4 addresses,
// rtnetlink for the address flags (a leased address has a finite lifetime),
// /sys/class/net/<if>/ for type, state, speed, MTU and statistics,
// /proc/net/route for default gateways, etc/resolv.conf for name servers,
// the udev database and the ethtool driver query for descriptions and driver
// versions. Interfaces are those of the calling process's network namespace.
//
// Texts are passed on as the system gives them; callers sanitise them before
// they enter a message. All functions are thread-safe and never throw.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

// IANA interface types (ifType) that the monitor tells apart.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeAtm = 37;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeIeee1394 = 144;

// Operational status (ifOperStatus).
enum class IfOperStatus : std::uint32_t {
  kUp = 1,
  kDown = 2,
  kTesting = 3,
  kUnknown = 4,
  kDormant = 5,
  kNotPresent = 6,
  kLowerLayerDown = 7,
};

// Physical medium (NDIS numbering).
inline constexpr std::uint32_t kMediumUnspecified = 0;
inline constexpr std::uint32_t kMediumNative80211 = 9;
inline constexpr std::uint32_t kMediumBluetooth = 10;
inline constexpr std::uint32_t kMediumInfiniband = 11;
inline constexpr std::uint32_t kMedium8023 = 14;

struct Ipv4UnicastAddress {
  std::string address;  // dotted quad
  std::uint32_t prefix_length = 0;
  bool leased = false;  // finite lifetime (handed out by DHCP)
};

struct NetworkAdapterAddresses {
  std::uint32_t if_index = 0;
  std::string name;         // interface name ("enp3s0"): the friendly name
  std::string description;  // vendor and model, else the driver, else the name
  std::uint32_t if_type = kIfTypeOther;
  IfOperStatus oper_status = IfOperStatus::kUnknown;
  std::vector<std::uint8_t> physical_address;    // empty when the link has none
  std::vector<Ipv4UnicastAddress> ipv4_unicast;  // in the kernel's order
  std::vector<std::string> ipv4_gateways;        // default routes, lowest metric first
  std::vector<std::string> ipv4_dns_servers;     // the system's name servers, in order
};

// Every interface, in interface-index order; nullopt when the list cannot be read.
std::optional<std::vector<NetworkAdapterAddresses>> ListNetworkAdapters();

struct InterfaceRow {
  std::uint32_t if_type = kIfTypeOther;
  IfOperStatus oper_status = IfOperStatus::kUnknown;
  std::uint32_t physical_medium = kMediumUnspecified;
  std::uint64_t transmit_link_speed_bps = 0;  // 0 when the link reports none
  std::uint32_t mtu_bytes = 0;
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
  std::uint64_t in_packets = 0;
  std::uint64_t out_packets = 0;
  std::uint64_t in_errors = 0;
  std::uint64_t out_errors = 0;
  std::uint64_t in_discards = 0;
  std::uint64_t out_discards = 0;
};

// The row of one interface; nullopt when no interface has that index.
std::optional<InterfaceRow> ReadInterfaceRow(std::uint32_t if_index);

struct AdapterDriverInfo {
  std::string version;  // empty when the driver reports none
  std::string date;     // empty: Linux drivers carry no date
};

// The driver bound to the interface; nullopt when none can be found.
std::optional<AdapterDriverInfo> ReadAdapterDriverInfo(std::string_view interface_name);

// Pure parsers of the backend, exposed for tests.
// Default gateways of one interface from /proc/net/route text, lowest metric first.
std::vector<std::string> ParseDefaultGateways(std::string_view route_text, std::string_view interface_name);
// IPv4 "nameserver" entries of resolv.conf text, in order.
std::vector<std::string> ParseResolvConfIpv4(std::string_view resolv_text);
// The interface type of a link from its ARPHRD number and whether it is wireless.
std::uint32_t IfTypeFromArphrd(std::uint32_t arphrd, bool wireless);
// ifOperStatus from the kernel's operstate text.
IfOperStatus OperStatusFromText(std::string_view operstate);

}  // namespace vantorix::platform
