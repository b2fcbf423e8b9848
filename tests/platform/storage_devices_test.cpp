/*
 * Checks the disk list, the mounted volumes and the mountinfo parser, mostly against a fixture
 * tree: a ScopedFixtureRoot comes first in a test, and the listing calls after it are expected to
 * describe that tree instead of the machine. Kernel disk names tie the two lists together, since a
 * volume names its disks as the disk list does. The last test sets no fixture root and joins both
 * lists on the live machine's own data.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "Platform/block_devices.h"
#include "Platform/cdi_library.h"
#include "Platform/mounted_volumes.h"
#include "support/fixture_tree.h"

namespace vantorix::platform {
namespace {

using vantorix::testing::ScopedFixtureRoot;

TEST(BlockDevices, FixtureDisksWithIdentityAndBus) {
  ScopedFixtureRoot root("storage-desktop");
  const std::vector<BlockDevice> disks = ListBlockDevices();
  ASSERT_EQ(disks.size(), 3u);  // loop0, dm-0 (no device) and sr0 (optical) are left out
  EXPECT_EQ(disks[0].name, "nvme0n1");
  EXPECT_EQ(disks[0].bus, StorageBus::kNvme);
  EXPECT_EQ(disks[0].model, "Samsung SSD 980 PRO 1TB");
  EXPECT_EQ(disks[0].serial, "S5GXNX0T123456A");
  EXPECT_EQ(disks[0].firmware, "5B2QGXA7");
  EXPECT_FALSE(disks[0].rotational);
  // The kernel counts a disk's size in 512-byte sectors whatever its block size: 1953525168
  // sectors are 1000204886016 bytes. Without the ull suffix the product would be computed in int
  // and overflow.
  EXPECT_EQ(disks[0].size_bytes, 1953525168ull * 512);
  EXPECT_EQ(disks[1].name, "sda");
  EXPECT_EQ(disks[1].bus, StorageBus::kSata);
  EXPECT_EQ(disks[1].serial, "WD-WCC6Y3KJ4NRT");  // from the VPD serial page
  EXPECT_EQ(disks[1].firmware, "1A01");
  EXPECT_TRUE(disks[1].rotational);
  EXPECT_EQ(disks[1].physical_block_bytes, 4096u);
  EXPECT_EQ(disks[2].name, "sdb");
  EXPECT_EQ(disks[2].bus, StorageBus::kUsb);
  EXPECT_EQ(StorageBusName(disks[2].bus), "USB");
}

TEST(BlockDevices, DeviceNamesAreCheckedBeforeAPathIsBuilt) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"sda", true},   {"nvme0n1", true}, {"mmcblk0", true}, {"dm-0", true},
               {"", false},     {"../sda", false}, {"sda/..", false}, {"-d", false},
               {"sd a", false}, {"a..b", false},   {"sda;rm", false}, {"abcdefghijklmnopqrstuvwxyz0123456", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidBlockDeviceName(c.name), c.valid) << c.name;
    // A refused name must give an empty path, so a caller that skips the check still gets no path
    // for "../sda". The last name holds only letters and digits, so its 33 characters are what
    // must get it refused.
    EXPECT_EQ(DeviceNodePath(c.name).empty(), !c.valid) << c.name;
  }
  EXPECT_EQ(DeviceNodePath("sda"), "/dev/sda");
}

TEST(MountedVolumes, VolumesResolveToTheirDisks) {
  ScopedFixtureRoot root("storage-desktop");
  const std::vector<MountedVolume> volumes = ListMountedVolumes();
  ASSERT_EQ(volumes.size(), 3u);  // pseudo, loop, overlay and bind mounts left out
  EXPECT_EQ(volumes[0].mount_point, "/");
  EXPECT_EQ(volumes[0].disks, std::vector<std::string>{"nvme0n1"});  // dm-0 on nvme0n1p2
  EXPECT_EQ(volumes[1].mount_point, "/boot/efi");
  EXPECT_EQ(volumes[1].disks, std::vector<std::string>{"nvme0n1"});
  EXPECT_EQ(volumes[2].mount_point, "/data");
  EXPECT_EQ(volumes[2].disks, std::vector<std::string>{"sda"});
  // The source stays the partition that was mounted, while disks holds the whole disk it lies on.
  EXPECT_EQ(volumes[2].source, "/dev/sda1");
  EXPECT_TRUE(QueryVolumeCapacity("/data").has_value());
  EXPECT_FALSE(QueryVolumeCapacity("/missing").has_value());
}

TEST(MountedVolumes, ParseMountInfoDecodesEscapesAndSkipsBadLines) {
  // The doubled backslash puts \040 into the text, the octal escape the kernel writes for a space.
  // The third line has its fields in place but is dropped, because its mount point does not start
  // with a slash.
  const auto entries = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "garbage\n"
      "1 2 3:4 / relative rw - ext4 /dev/x rw\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].device_number, "98:0");
  EXPECT_EQ(entries[0].root, "/mnt1");
  EXPECT_EQ(entries[0].mount_point, "/mnt/my disk");
  EXPECT_EQ(entries[0].fs_type, "ext3");
  EXPECT_EQ(entries[0].source, "/dev/root");
}

TEST(CdiLibrary, AbsentOnLinux) { EXPECT_EQ(LoadCdiLibrary(), nullptr); }

// The live machine: the disk holding / is found behind its volume, when / is
// on a block device at all (container roots on overlay are not).
TEST(MountedVolumesLive, RootVolumeHasItsDisk) {
  const std::vector<MountedVolume> volumes = ListMountedVolumes();
  const auto root =
      std::find_if(volumes.begin(), volumes.end(), [](const MountedVolume& v) { return v.mount_point == "/"; });
  if (root == volumes.end()) GTEST_SKIP() << "/ is not on a block device here";
  ASSERT_FALSE(root->disks.empty());
  const std::vector<BlockDevice> disks = ListBlockDevices();
  // The volume's disk name must match an entry of the disk list exactly, partition number already
  // removed.
  EXPECT_TRUE(std::any_of(disks.begin(), disks.end(), [&](const BlockDevice& d) { return d.name == root->disks[0]; }));
  EXPECT_TRUE(QueryVolumeCapacity("/")->total_bytes > 0);
}

}  // namespace
}  // namespace vantorix::platform
