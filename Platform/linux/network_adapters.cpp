/*
 * Describes network interfaces from getifaddrs, sysfs, procfs, rtnetlink and ethtool.
 * ListNetworkAdapters() gathers the addresses, gateways and name servers of all interfaces, while
 * ReadInterfaceRow() reads state, speed and counters of one, given by index. Both take lasting
 * facts such as type and description from FactsOfIndex(), a process-wide cache behind a mutex. The
 * sources are read one after another and an interface can vanish in between, so most values that
 * cannot be read are left empty, zero or unknown instead of failing the call. The parsers for
 * routes, resolv.conf and state names work on text alone.
 */
#include "Platform/network_adapters.h"

// net/if.h must come before the kernel headers, which define the same names.
// clang-format off
#include <net/if.h>
// clang-format on

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"
#include "Platform/proc_system.h"
#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using linux_backend::ReadFileText;
using linux_backend::ReadInt;
using linux_backend::ReadLine;

fs::path NetDir(std::string_view name) { return SysPath("sys/class/net") / std::string(name); }

// Addresses from netlink and from getifaddrs both pass through here, so ListNetworkAdapters() can
// match them as strings.
std::string Ipv4Text(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return {};
  return text;
}

std::uint32_t PrefixLength(const in_addr& mask) {
  return static_cast<std::uint32_t>(__builtin_popcount(ntohl(mask.s_addr)));
}

// Either entry is enough: phy80211 comes from the cfg80211 layer, wireless from the older wireless
// extensions, which a kernel may lack. An error counts as not present.
bool IsWireless(std::string_view name) {
  std::error_code ec;
  return fs::exists(NetDir(name) / "wireless", ec) || fs::exists(NetDir(name) / "phy80211", ec);
}

// Returns what follows "key=" on the first matching line, or an empty string if the file or the
// key is missing. It also serves the udev database files, whose property lines look the same but
// start with E:, which the caller makes part of the key.
std::string UeventValue(const fs::path& uevent_file, std::string_view key) {
  const auto text = ReadFileText(uevent_file, 64 * 1024);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Requiring the equals sign right behind the key keeps a longer key with the same beginning
    // from matching.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return {};
}

// The result is an ARPHRD_ number. The 0 for an unreadable type matches no case in
// IfTypeFromArphrd() and so ends up as kIfTypeOther.
std::uint32_t ArphrdOf(std::string_view name) {
  const auto type = ReadInt(NetDir(name) / "type");
  return type && *type >= 0 ? static_cast<std::uint32_t>(*type) : 0;
}

std::uint32_t IfTypeOf(std::string_view name) { return IfTypeFromArphrd(ArphrdOf(name), IsWireless(name)); }

IfOperStatus OperStatusOf(std::string_view name) {
  const auto state = ReadLine(NetDir(name) / "operstate");
  return state ? OperStatusFromText(*state) : IfOperStatus::kUnknown;
}

// Reads colon-separated hex bytes without fixing their number, since the length depends on the
// link: 6 for Ethernet, 20 for InfiniBand. One bad part discards the whole address rather than
// returning a shortened one.
std::vector<std::uint8_t> PhysicalAddressOf(std::string_view name) {
  std::vector<std::uint8_t> bytes;
  const auto text = ReadLine(NetDir(name) / "address");
  if (!text || text->empty()) return bytes;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    // from_chars stops at the first character that is no hex digit, so without the check of ptr a
    // part like 1g would pass as 1.
    if (ec != std::errc() || ptr != part.data() + part.size() || value > 0xff) return {};
    bytes.push_back(static_cast<std::uint8_t>(value));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  // Links without a hardware address report all zeros.
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) bytes.clear();
  return bytes;
}

// The driver name and version of an interface (ethtool's driver query).
std::optional<std::pair<std::string, std::string>> EthtoolDriver(std::string_view name) {
  // ifr_name has IFNAMSIZ bytes including the terminating zero. The copy below adds none and
  // relies on this limit and on the zeroed request.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  // The socket is only a handle for the ioctl; nothing is sent through it.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock.Get(), SIOCETHTOOL, &request) != 0) return std::nullopt;
  // The last byte is forced to zero so that building the strings below cannot read past the
  // fixed-size fields.
  info.driver[sizeof info.driver - 1] = '\0';
  info.version[sizeof info.version - 1] = '\0';
  if (info.driver[0] == '\0') return std::nullopt;
  return std::make_pair(std::string(info.driver), std::string(info.version));
}

// PCI vendors of common network chips, for a description when the device
// database has no entry for the device.
std::string VendorName(std::string_view vendor_id) {
  // The keys have the form in which sysfs prints the vendor, lower case with 0x, so the line read
  // is looked up unchanged. std::less<> lets find() take a string_view without making a string.
  static const std::map<std::string, std::string, std::less<>> kVendors = {
      {"0x8086", "Intel Corporation"},
      {"0x10ec", "Realtek Semiconductor Co., Ltd."},
      {"0x14e4", "Broadcom Inc."},
      {"0x1af4", "Red Hat, Inc."},
      {"0x15ad", "VMware"},
      {"0x1d6a", "Aquantia Corp."},
      {"0x168c", "Qualcomm Atheros"},
      {"0x1969", "Qualcomm Atheros"},
      {"0x17cb", "Qualcomm"},
      {"0x14c3", "MediaTek Inc."},
      {"0x15b3", "Mellanox Technologies"},
      {"0x11ab", "Marvell Technology Group Ltd."},
      {"0x1077", "QLogic Corp."},
      {"0x1425", "Chelsio Communications Inc"},
      {"0x1814", "Ralink corp."},
      {"0x0bda", "Realtek Semiconductor Corp."},
  };
  const auto it = kVendors.find(vendor_id);
  return it == kVendors.end() ? std::string() : it->second;
}

// Goes from the most telling source to the least: the udev model, with its vendor in front if
// known; then the chip vendor with the driver in brackets, as in "Intel Corporation (e1000e)";
// then the driver alone; and at last the interface name, so a named interface always gets some
// description.
std::string DescriptionOf(std::string_view name, std::uint32_t if_index) {
  // The udev device database names vendor and model of physical devices.
  const fs::path udev = SysPath("run/udev/data") / ("n" + std::to_string(if_index));
  const std::string model = UeventValue(udev, "E:ID_MODEL_FROM_DATABASE");
  const std::string vendor = UeventValue(udev, "E:ID_VENDOR_FROM_DATABASE");
  if (!model.empty()) return vendor.empty() ? model : vendor + " " + model;

  const auto driver = EthtoolDriver(name);
  // When the ethtool query gives no driver, the name is taken from the uevent file of the device
  // behind the interface; virtual interfaces have no such device and leave it empty.
  std::string driver_name = driver ? driver->first : UeventValue(NetDir(name) / "device" / "uevent", "DRIVER");
  const auto vendor_id = ReadLine(NetDir(name) / "device" / "vendor");
  const std::string vendor_name = vendor_id ? VendorName(*vendor_id) : std::string();
  if (!vendor_name.empty()) return driver_name.empty() ? vendor_name : vendor_name + " (" + driver_name + ")";
  if (!driver_name.empty()) return driver_name;
  return std::string(name);
}

// The order of the tests matters: Wi-Fi interfaces usually report ARPHRD_ETHER as well and have a
// device folder, so they would pass for wired Ethernet if they were not caught first.
std::uint32_t PhysicalMediumOf(std::string_view name) {
  if (IsWireless(name)) return kMediumNative80211;
  if (UeventValue(NetDir(name) / "uevent", "DEVTYPE") == "bluetooth") return kMediumBluetooth;
  const std::uint32_t arphrd = ArphrdOf(name);
  if (arphrd == ARPHRD_INFINIBAND) return kMediumInfiniband;
  std::error_code ec;
  // A physical Ethernet port has a device behind it; veth, bridges and the
  // like do not.
  if (arphrd == ARPHRD_ETHER && fs::exists(NetDir(name) / "device", ec)) return kMedium8023;
  return kMediumUnspecified;
}

// Interface name of an index, from sysfs.
std::optional<std::string> NameOfIndex(std::uint32_t if_index) {
  std::error_code ec;
  // Reads one file per interface until the index matches, a cost that FactsOfIndex() avoids on
  // later calls.
  for (fs::directory_iterator it(SysPath("sys/class/net"), ec), end; !ec && it != end; it.increment(ec)) {
    const auto index = ReadInt(it->path() / "ifindex");
    if (index && *index == static_cast<std::int64_t>(if_index)) return it->path().filename().string();
  }
  return std::nullopt;
}

// What an interface is (its name, type, medium and description) stays the same for the
// life of the interface, so it is read once per interface rather than at
// every counter read: the kernel gives a new interface a new index, and the
// one read that is left, of the named interface's index, tells whether the
// remembered name still belongs to the index asked for. Keyed by the sysfs
// folder too, since tests point the platform at other trees. Process-wide.
struct LinkFacts {
  std::string name;
  std::uint32_t if_type = kIfTypeOther;
  std::uint32_t physical_medium = kMediumUnspecified;
  std::string description;
};

// The mutex is released during the full read, so a new interface does not hold up other callers
// for that time. Two threads may then read the same interface at once; insert_or_assign simply
// keeps the later result.
std::optional<LinkFacts> FactsOfIndex(std::uint32_t if_index) {
  static std::mutex mutex;  // guards known
  // Never freed, so threads still running while the process exits do not find a destroyed map.
  static auto* known = new std::map<std::pair<std::string, std::uint32_t>, LinkFacts>();
  const std::pair<std::string, std::uint32_t> key(SysPath("sys/class/net").string(), if_index);
  {
    std::lock_guard lock(mutex);
    const auto it = known->find(key);
    if (it != known->end()) {
      // If eth0 was renamed to lan0, the old name has no ifindex file any more or belongs to
      // another index; either way the entry is dropped and the facts are read again under the
      // current name.
      const auto index = ReadInt(NetDir(it->second.name) / "ifindex");
      if (index && *index == static_cast<std::int64_t>(if_index)) return it->second;
      known->erase(it);  // gone, or its name now belongs to another interface
    }
  }
  const auto name = NameOfIndex(if_index);
  if (!name) return std::nullopt;
  LinkFacts facts;
  facts.name = *name;
  facts.if_type = IfTypeOf(*name);
  facts.physical_medium = PhysicalMediumOf(*name);
  facts.description = DescriptionOf(*name, if_index);
  std::lock_guard lock(mutex);
  // Interfaces come and go: what is remembered stays bounded by the ones
  // seen lately (a set that changed wholesale is forgotten).
  if (known->size() >= 256) known->clear();
  known->insert_or_assign(key, facts);
  return facts;
}

// Addresses whose lifetime is finite, as (if_index, dotted address).
std::set<std::pair<std::uint32_t, std::string>> LeasedIpv4Addresses() {
  // Asks the kernel over rtnetlink for a dump of its IPv4 addresses and keeps those without the
  // permanent flag, as addresses with a limited lifetime lack it. On an error the addresses found
  // so far are returned, so a missing one is not proof of a permanent address.
  std::set<std::pair<std::uint32_t, std::string>> leased;
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return leased;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  if (::send(sock.Get(), &request, request.header.nlmsg_len, 0) < 0) return leased;

  std::vector<char> buffer(64 * 1024);
  // A dump can span several datagrams with many messages in each, so reading goes on until
  // NLMSG_DONE, an error message or a failed receive.
  for (;;) {
    const ssize_t got = ::recv(sock.Get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return leased;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    int remaining = static_cast<int>(got);
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return leased;
      if (header->nlmsg_type != RTM_NEWADDR) continue;
      const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
      // The header field has only 8 bits. When the IFA_FLAGS attribute is present, its 32-bit
      // value replaces this one.
      std::uint32_t flags = message->ifa_flags;
      std::string address;
      int attr_len = static_cast<int>(IFA_PAYLOAD(header));
      for (auto* attr = IFA_RTA(message); RTA_OK(attr, attr_len); attr = RTA_NEXT(attr, attr_len)) {
        if (attr->rta_type == IFA_FLAGS && RTA_PAYLOAD(attr) >= sizeof(std::uint32_t)) {
          std::memcpy(&flags, RTA_DATA(attr), sizeof flags);
        } else if (attr->rta_type == IFA_LOCAL && RTA_PAYLOAD(attr) >= sizeof(in_addr)) {
          // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the
          // interface's own. The local one therefore overwrites whatever was found, while
          // IFA_ADDRESS is used only as long as address is empty, so the order of the attributes
          // does not matter.
          in_addr value{};
          std::memcpy(&value, RTA_DATA(attr), sizeof value);
          address = Ipv4Text(value);
        } else if (attr->rta_type == IFA_ADDRESS && address.empty() && RTA_PAYLOAD(attr) >= sizeof(in_addr)) {
          in_addr value{};
          std::memcpy(&value, RTA_DATA(attr), sizeof value);
          address = Ipv4Text(value);
        }
      }
      if ((flags & IFA_F_PERMANENT) == 0 && !address.empty()) {
        leased.emplace(message->ifa_index, address);
      }
    }
  }
}

// getifaddrs allocates its list as a whole, so it must go back through freeifaddrs and not through
// delete.
struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

// The wireless flag changes the result for ARPHRD_ETHER only, because Wi-Fi interfaces in normal
// use report the Ethernet type. The separate 802.11 types appear in monitor mode and need no flag.
std::uint32_t IfTypeFromArphrd(std::uint32_t arphrd, bool wireless) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return kIfTypeIeee80211;
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_PPP:
      return kIfTypePpp;
    case ARPHRD_ATM:
      return kIfTypeAtm;
    case ARPHRD_IEEE1394:
      return kIfTypeIeee1394;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:  // tun devices, WireGuard
    case ARPHRD_VOID:
      return kIfTypeTunnel;
    default:
      return kIfTypeOther;
  }
}

// Needs an exact match without a trailing newline. The kernel's own "unknown", which loopback
// commonly reports, takes the last return like any unlisted text.
IfOperStatus OperStatusFromText(std::string_view operstate) {
  if (operstate == "up") return IfOperStatus::kUp;
  if (operstate == "down") return IfOperStatus::kDown;
  if (operstate == "testing") return IfOperStatus::kTesting;
  if (operstate == "dormant") return IfOperStatus::kDormant;
  if (operstate == "notpresent") return IfOperStatus::kNotPresent;
  if (operstate == "lowerlayerdown") return IfOperStatus::kLowerLayerDown;
  return IfOperStatus::kUnknown;
}

// Expects the text of /proc/net/route and returns the gateways of the interface's default routes,
// lowest metric first and without duplicates. Lines that are too short or hold bad numbers are
// skipped.
std::vector<std::string> ParseDefaultGateways(std::string_view route_text, std::string_view interface_name) {
  struct Route {
    std::uint64_t metric;
    std::size_t order;
    std::string gateway;
  };
  std::vector<Route> routes;
  std::size_t order = 0;
  bool header = true;
  while (!route_text.empty()) {
    const auto end = route_text.find('\n');
    const std::string_view line = route_text.substr(0, end);
    route_text = end == std::string_view::npos ? std::string_view() : route_text.substr(end + 1);
    // The first line holds the column titles.
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      const std::size_t start = pos;
      while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
      if (pos > start) fields.push_back(line.substr(start, pos - start));
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (fields.size() < 8 || fields[0] != interface_name) continue;
    std::uint32_t destination = 0, gateway = 0, flags = 0, mask = 0;
    std::uint64_t metric = 0;
    // Accepts a field only if all of it is hex digits; the kernel prints these columns without 0x.
    const auto hex = [](std::string_view text, std::uint32_t& out) {
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
      return ec == std::errc() && ptr == text.data() + text.size();
    };
    if (!hex(fields[1], destination) || !hex(fields[2], gateway) || !hex(fields[3], flags) || !hex(fields[7], mask)) {
      continue;
    }
    // Unlike the columns above, the metric is decimal.
    const auto [ptr, ec] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), metric);
    if (ec != std::errc()) continue;
    constexpr std::uint32_t kRouteUp = 0x1, kRouteGateway = 0x2;
    if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0 || (flags & kRouteGateway) == 0) continue;
    in_addr addr{};
    addr.s_addr = gateway;  // the kernel prints the address in network byte order
    routes.push_back({metric, order++, Ipv4Text(addr)});
  }
  // A stable sort leaves routes of equal metric in the order of the table.
  std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.metric < b.metric; });
  std::vector<std::string> out;
  for (auto& route : routes) {
    // Keeps the first occurrence, which after the sort is the one with the lowest metric.
    if (std::find(out.begin(), out.end(), route.gateway) == out.end()) out.push_back(std::move(route.gateway));
  }
  return out;
}

// Returns the IPv4 name servers in the order of the file, which is the order in which the resolver
// tries them by default.
std::vector<std::string> ParseResolvConfIpv4(std::string_view resolv_text) {
  std::vector<std::string> servers;
  while (!resolv_text.empty()) {
    const auto end = resolv_text.find('\n');
    std::string line = linux_backend::Trim(resolv_text.substr(0, end));
    resolv_text = end == std::string_view::npos ? std::string_view() : resolv_text.substr(end + 1);
    constexpr std::string_view kKey = "nameserver";
    // A blank must follow the keyword, so a bare "nameserver" or a longer word that starts with it
    // is ignored.
    if (line.size() <= kKey.size() || line.compare(0, kKey.size(), kKey) != 0 ||
        (line[kKey.size()] != ' ' && line[kKey.size()] != '\t')) {
      continue;
    }
    std::string value = linux_backend::Trim(std::string_view(line).substr(kKey.size()));
    const auto blank = value.find_first_of(" \t#;");
    if (blank != std::string::npos) value.resize(blank);
    in_addr addr{};
    // inet_pton with AF_INET takes nothing but a complete dotted address, which is how IPv6
    // servers drop out.
    if (inet_pton(AF_INET, value.c_str(), &addr) == 1) servers.push_back(Ipv4Text(addr));
  }
  return servers;
}

// Returns nullopt when getifaddrs fails. Routes, resolv.conf or lease data that cannot be read
// just leave their part of the result empty.
std::optional<std::vector<NetworkAdapterAddresses>> ListNetworkAdapters() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::nullopt;
  // Owns the list from here on, so it is freed on every way out.
  std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

  const auto leased = LeasedIpv4Addresses();
  const std::string route_text = ReadFileText(SysPath("proc/net/route"), 1 << 20).value_or("");
  const auto dns = ParseResolvConfIpv4(ReadFileText(SysPath("etc/resolv.conf"), 1 << 20).value_or(""));

  // getifaddrs gives one entry per address, so an interface can appear several times. The map
  // joins its entries under one index and puts the result in index order.
  std::map<std::uint32_t, NetworkAdapterAddresses> by_index;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::uint32_t index = ::if_nametoindex(entry->ifa_name);
    // The interface went away after the list was taken.
    if (index == 0) continue;
    auto [it, inserted] = by_index.try_emplace(index);
    NetworkAdapterAddresses& adapter = it->second;
    // Values that belong to the interface and not to one address are read once, at its first
    // entry.
    if (inserted) {
      adapter.if_index = index;
      adapter.name = entry->ifa_name;
      const auto facts = FactsOfIndex(index);
      // The cache finds the name from the index on its own. If a rename came in between, its name
      // differs from the one listed here, and type and description are read by the listed name
      // instead.
      const bool known = facts && facts->name == adapter.name;
      adapter.if_type = known ? facts->if_type : IfTypeOf(adapter.name);
      adapter.oper_status = OperStatusOf(adapter.name);
      adapter.physical_address = PhysicalAddressOf(adapter.name);
      adapter.description = known ? facts->description : DescriptionOf(adapter.name, index);
      adapter.ipv4_gateways = ParseDefaultGateways(route_text, adapter.name);
      // resolv.conf is not tied to an interface, so every adapter gets the same list.
      adapter.ipv4_dns_servers = dns;
    }
    // Link-layer and IPv6 entries have already created the adapter above, so an interface without
    // an IPv4 address is still listed, with no addresses.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      Ipv4UnicastAddress unicast;
      unicast.address = Ipv4Text(address->sin_addr);
      if (entry->ifa_netmask != nullptr) {
        unicast.prefix_length = PrefixLength(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr);
      }
      unicast.leased = leased.count({index, unicast.address}) > 0;
      adapter.ipv4_unicast.push_back(std::move(unicast));
    }
  }
  std::vector<NetworkAdapterAddresses> out;
  out.reserve(by_index.size());
  for (auto& [index, adapter] : by_index) out.push_back(std::move(adapter));
  return out;
}

// Type and medium come from the cache, while state, speed, MTU and counters are read at every
// call. Returns nullopt if no interface has this index.
std::optional<InterfaceRow> ReadInterfaceRow(std::uint32_t if_index) {
  const auto facts = FactsOfIndex(if_index);
  if (!facts) return std::nullopt;
  const std::string* name = &facts->name;
  InterfaceRow row;
  row.if_type = facts->if_type;
  row.oper_status = OperStatusOf(*name);
  row.physical_medium = facts->physical_medium;
  // The kernel reports -1 (or refuses to read) when the link has no speed.
  const auto speed = ReadInt(NetDir(*name) / "speed");
  // sysfs gives the speed in Mbit/s, so 1000 becomes 1000000000 bits per second. Without a
  // positive value the field keeps its default.
  if (speed && *speed > 0) row.transmit_link_speed_bps = static_cast<std::uint64_t>(*speed) * 1000000ull;
  const auto mtu = ReadInt(NetDir(*name) / "mtu");
  if (mtu && *mtu > 0) row.mtu_bytes = static_cast<std::uint32_t>(*mtu);
  // The eight counters come from the kernel's table of every interface's
  // counters: one read where the statistics folder takes eight, at every
  // collection. (Its receive drops also count the packets the device missed.)
  // An interface the table lacks is read from its folder.
  if (const auto table = ReadNetDev()) {
    const auto line = std::find_if(table->begin(), table->end(),
                                   [name](const NetDevStat& entry) { return entry.interface == *name; });
    if (line != table->end()) {
      row.in_octets = line->rx_bytes;
      row.out_octets = line->tx_bytes;
      row.in_packets = line->rx_packets;
      row.out_packets = line->tx_packets;
      row.in_errors = line->rx_errors;
      row.out_errors = line->tx_errors;
      row.in_discards = line->rx_dropped;
      row.out_discards = line->tx_dropped;
      return row;
    }
  }
  const fs::path stats = NetDir(*name) / "statistics";
  // A counter file that is missing or unreadable counts as 0, so the row is still returned.
  const auto counter = [&stats](const char* file) {
    const auto value = ReadInt(stats / file);
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0ull;
  };
  row.in_octets = counter("rx_bytes");
  row.out_octets = counter("tx_bytes");
  row.in_packets = counter("rx_packets");
  row.out_packets = counter("tx_packets");
  row.in_errors = counter("rx_errors");
  row.out_errors = counter("tx_errors");
  row.in_discards = counter("rx_dropped");
  row.out_discards = counter("tx_dropped");
  return row;
}

// Only the version half of the driver query is passed on. Returns nullopt if the query fails, for
// example for an unknown interface or a name too long for the kernel.
std::optional<AdapterDriverInfo> ReadAdapterDriverInfo(std::string_view interface_name) {
  const auto driver = EthtoolDriver(interface_name);
  if (!driver) return std::nullopt;
  AdapterDriverInfo info;
  info.version = driver->second;
  return info;
}

}  // namespace vantorix::platform
