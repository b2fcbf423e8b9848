#pragma once
// One network adapter as the hardware monitor reports it.

#include <cstdint>
#include <string>
#include <vector>

namespace vantorix::hardware {

struct NetworkInterfaceInfo {
  std::string adapter_name;  // the interface name, or its description (naming rule)
  std::string adapter_id;    // interface index in decimal
  std::string ip_address;    // first IPv4 unicast address, or "Not assigned"
  std::string manufacturer;  // "Realtek", "Intel", "Broadcom" or "Generic"
  std::string model;         // the adapter description
  std::string connection_type;
  bool is_wireless = false;
  double download_mbps = 0;  // receive rate, Mbit/s
  double upload_mbps = 0;    // send rate, Mbit/s
  double throughput_mbps = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  double latency_ms = 0;     // connected adapters only; 0 = no figure
  std::string latency_host;  // what answered it ("Unavailable" when nothing did)
  std::string mac_address;
  std::string subnet_mask;      // or "Not assigned"
  std::string default_gateway;  // or "Not assigned"
  std::vector<std::string> dns_servers;
  std::string description;
  bool is_connected = false;
  std::uint64_t link_speed_mbps = 0;
  std::string duplex_mode;
  std::uint64_t errors_sent = 0;
  std::uint64_t errors_received = 0;
  bool dhcp_enabled = false;
  std::string physical_medium;
  std::string connection_state;
  std::string driver_version;  // or "Unknown" / "N/A"
  std::string driver_date;     // or "Unknown" / "N/A"
  std::uint32_t mtu_size = 0;
  std::uint64_t packets_discarded_in = 0;
  std::uint64_t packets_discarded_out = 0;
  std::uint64_t multicast_packets_in = 0;   // always 0
  std::uint64_t multicast_packets_out = 0;  // always 0
  std::uint64_t broadcast_packets_in = 0;   // always 0
  std::uint64_t broadcast_packets_out = 0;  // always 0
  double network_utilization_percent = 0;
};

}  // namespace vantorix::hardware
