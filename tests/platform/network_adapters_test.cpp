// The interface rows of a sysfs tree: what an interface is (name, type,
// medium) is read once per interface, its state and counters at every read.

#include "Platform/network_adapters.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_roots.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using vantorix::testing::WriteFile;

// One interface folder of /sys/class/net.
void MakeInterface(const fs::path& net, const std::string& name, int index, bool wireless, bool device) {
  const fs::path dir = net / name;
  fs::create_directories(dir / "statistics");
  WriteFile(dir / "ifindex", std::to_string(index) + "\n");
  WriteFile(dir / "type", "1\n");  // ARPHRD_ETHER, wireless links too
  WriteFile(dir / "operstate", "up\n");
  WriteFile(dir / "mtu", "1500\n");
  WriteFile(dir / "speed", "1000\n");
  WriteFile(dir / "uevent", "INTERFACE=" + name + "\n");
  WriteFile(dir / "statistics" / "rx_bytes", "100\n");
  WriteFile(dir / "statistics" / "tx_bytes", "200\n");
  if (wireless) fs::create_directories(dir / "wireless");
  if (device) fs::create_directories(dir / "device");
}

TEST(NetworkAdapters, AnInterfaceRowFollowsTheInterfaceThatHoldsTheIndex) {
  vantorix::testing::TempFolder root;
  vantorix::testing::ScopedSystemRoot system(root.path());
  const fs::path net = root.path() / "sys" / "class" / "net";
  MakeInterface(net, "lo9", 1, false, false);
  MakeInterface(net, "eth9", 7, false, true);

  auto row = ReadInterfaceRow(7);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->if_type, kIfTypeEthernet);
  EXPECT_EQ(row->physical_medium, kMedium8023);
  EXPECT_EQ(row->oper_status, IfOperStatus::kUp);
  EXPECT_EQ(row->transmit_link_speed_bps, 1000000000u);
  EXPECT_EQ(row->in_octets, 100u);

  // State and counters are read again at every row.
  WriteFile(net / "eth9" / "statistics" / "rx_bytes", "5000\n");
  WriteFile(net / "eth9" / "operstate", "down\n");
  row = ReadInterfaceRow(7);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->in_octets, 5000u);
  EXPECT_EQ(row->oper_status, IfOperStatus::kDown);

  // The interface goes and a wireless one now holds the index: its own
  // type and medium, not the remembered ones.
  fs::remove_all(net / "eth9");
  EXPECT_FALSE(ReadInterfaceRow(7).has_value());
  MakeInterface(net, "wlan9", 7, true, true);
  row = ReadInterfaceRow(7);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->if_type, kIfTypeIeee80211);
  EXPECT_EQ(row->physical_medium, kMediumNative80211);

  // Another interface takes the remembered name with another index.
  fs::remove_all(net / "wlan9");
  MakeInterface(net, "wlan9", 8, true, true);
  EXPECT_FALSE(ReadInterfaceRow(7).has_value());
  ASSERT_TRUE(ReadInterfaceRow(8).has_value());
  EXPECT_FALSE(ReadInterfaceRow(99).has_value());
}

TEST(NetworkAdapters, TheCountersComeFromTheKernelsTableWhenItHasTheInterface) {
  vantorix::testing::TempFolder root;
  vantorix::testing::ScopedSystemRoot system(root.path());
  const fs::path net = root.path() / "sys" / "class" / "net";
  MakeInterface(net, "eth9", 7, false, true);
  MakeInterface(net, "eth8", 8, false, true);
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  fs::create_directories(root.path() / "proc" / "net");
  WriteFile(root.path() / "proc" / "net" / "dev", header + "  eth9: 4000 40 1 2 0 0 0 0 9000 90 3 4 0 0 0 0\n");

  auto row = ReadInterfaceRow(7);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->in_octets, 4000u);
  EXPECT_EQ(row->in_packets, 40u);
  EXPECT_EQ(row->in_errors, 1u);
  EXPECT_EQ(row->in_discards, 2u);
  EXPECT_EQ(row->out_octets, 9000u);
  EXPECT_EQ(row->out_packets, 90u);
  EXPECT_EQ(row->out_errors, 3u);
  EXPECT_EQ(row->out_discards, 4u);
  EXPECT_EQ(row->mtu_bytes, 1500u);

  // Not in the table: its statistics folder.
  row = ReadInterfaceRow(8);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->in_octets, 100u);
  EXPECT_EQ(row->out_octets, 200u);
}

}  // namespace
}  // namespace vantorix::platform
