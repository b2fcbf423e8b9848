/*
 * Lists the disks under sys/block with their identity, transport and sizes, sorted by name. Each
 * directory entry passes a name check and a disk check before its attributes are read; the
 * transport is then derived from the device's name, vendor and sysfs path. Missing attributes
 * don't drop a device: its fields stay empty or take a default. The name check also guards the
 * building of /dev paths.
 */
#include "Platform/block_devices.h"

#include <algorithm>
#include <system_error>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"
#include "Platform/safe_file.h"
#include "Platform/utf8.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

// Negative values count as unreadable, so the cast can't turn -1 into a huge number.
std::optional<std::uint64_t> ReadUnsigned(const fs::path& path) {
  const std::optional<std::int64_t> value = linux_backend::ReadInt(path);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// The transport shows in the device's place in the sysfs tree
// (.../usb1/1-2/..., .../nvme/nvme0/..., .../virtio1/..., .../ata3/...).
StorageBus DetectBus(const fs::path& entry, const std::string& name, const std::string& vendor) {
  // Matched below the system root, so the root's own path never counts.
  std::error_code error;
  const fs::path root = fs::weakly_canonical(SystemRoot(), error);
  const fs::path resolved = fs::weakly_canonical(entry, error);
  // The leading slash lets a pattern such as "/usb" match the first path component too.
  const std::string where = "/" + (error ? entry : resolved.lexically_relative(root)).generic_string();
  // The first match wins, so the order matters. USB comes first because a disk in a USB enclosure
  // also has an sd name and may report the vendor "ATA".
  if (where.find("/usb") != std::string::npos) return StorageBus::kUsb;
  if (name.starts_with("nvme") || where.find("/nvme") != std::string::npos) return StorageBus::kNvme;
  // The path alone is enough: a disk named sda below .../virtio1/... is reported as Virtio, not
  // SCSI.
  if (name.starts_with("vd") || where.find("/virtio") != std::string::npos) return StorageBus::kVirtio;
  if (name.starts_with("mmcblk") || where.find("/mmc") != std::string::npos) return StorageBus::kMmc;
  if (vendor == "ATA" || where.find("/ata") != std::string::npos) return StorageBus::kSata;
  // SATA and USB disks carry sd names as well, so this test can only come after theirs.
  if (name.starts_with("sd")) return StorageBus::kScsi;
  return StorageBus::kUnknown;
}

// SCSI VPD page 0x80 (unit serial number): a 4-byte header whose bytes 2-3
// give the length of the ASCII serial that follows.
std::string SerialFromVpdPage80(const fs::path& path) {
  const std::optional<std::string> page = ReadRegularFileText(path, 4096);
  // A page too short for its header, or one with another page code, gives no serial.
  if (!page || page->size() < 4 || static_cast<unsigned char>((*page)[1]) != 0x80) return {};
  const std::size_t length = (static_cast<unsigned char>((*page)[2]) << 8) | static_cast<unsigned char>((*page)[3]);
  // The stated length is cut to the bytes present: 0x00 0x14 announces 20 characters, but a page
  // of 16 bytes yields only 12.
  std::string serial = page->substr(4, std::min(length, page->size() - 4));
  // Control characters go before the spaces are trimmed, so a trailing NUL can't shield the
  // padding in front of it.
  serial.erase(std::remove_if(serial.begin(), serial.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
               serial.end());
  const std::size_t first = serial.find_first_not_of(' ');
  // A serial made up of spaces counts as none.
  if (first == std::string::npos) return {};
  return serial.substr(first, serial.find_last_not_of(' ') - first + 1);
}

bool IsDisk(const fs::path& entry, const std::string& name) {
  if (name.starts_with("sr") || name.starts_with("fd")) return false;  // optical and floppy drives
  std::error_code error;
  // Virtual devices such as loop0 have no "device" entry and are left out here.
  if (!fs::exists(entry / "device", error)) return false;
  // Only the exact text "1" hides a disk.
  return linux_backend::ReadTrimmedText(entry / "hidden") != "1";
}

BlockDevice ReadDevice(const fs::path& entry, const std::string& name) {
  BlockDevice device;
  device.name = name;
  const fs::path dev = entry / "device";
  device.model = linux_backend::ReadTrimmedText(dev / "model");
  device.vendor = linux_backend::ReadTrimmedText(dev / "vendor");
  // The serial is tried in three places, and the first one that isn't empty wins: the device's own
  // attribute, the block entry's attribute, then the raw VPD page.
  device.serial = linux_backend::ReadTrimmedText(dev / "serial");
  if (device.serial.empty()) device.serial = linux_backend::ReadTrimmedText(entry / "serial");
  if (device.serial.empty()) device.serial = SerialFromVpdPage80(dev / "vpd_pg80");
  device.firmware = linux_backend::ReadTrimmedText(dev / "firmware_rev");
  if (device.firmware.empty()) device.firmware = linux_backend::ReadTrimmedText(dev / "rev");
  // Needs device.vendor, which must therefore be read before this call.
  device.bus = DetectBus(entry, name, device.vendor);
  device.rotational = ReadUnsigned(entry / "queue" / "rotational").value_or(0) != 0;
  device.removable = ReadUnsigned(entry / "removable").value_or(0) != 0;
  // A size of 2048 is 1048576 bytes, even on a disk with 4096-byte logical blocks.
  device.size_bytes = ReadUnsigned(entry / "size").value_or(0) * 512;  // always 512-byte units
  device.logical_block_bytes =
      static_cast<std::uint32_t>(ReadUnsigned(entry / "queue" / "logical_block_size").value_or(512));
  device.physical_block_bytes =
      static_cast<std::uint32_t>(ReadUnsigned(entry / "queue" / "physical_block_size").value_or(512));
  // Comes last, so it covers whichever source supplied the serial and the firmware revision.
  for (std::string* text : {&device.model, &device.vendor, &device.serial, &device.firmware}) {
    *text = SanitizeUtf8(*text);  // written by device firmware
  }
  return device;
}

}  // namespace

// An unknown bus gives an empty view. The switch has no default, so compilers can warn when an
// enumerator is left out.
std::string_view StorageBusName(StorageBus bus) {
  switch (bus) {
    case StorageBus::kSata:
      return "SATA";
    case StorageBus::kNvme:
      return "NVMe";
    case StorageBus::kUsb:
      return "USB";
    case StorageBus::kScsi:
      return "SCSI";
    case StorageBus::kVirtio:
      return "Virtio";
    case StorageBus::kMmc:
      return "MMC";
    case StorageBus::kUnknown:
      break;
  }
  return {};
}

std::vector<BlockDevice> ListBlockDevices() {
  std::vector<BlockDevice> devices;
  try {
    const fs::path root = SysPath("sys/block");
    std::error_code error;
    // The error_code overloads end the loop on a failed open or step; the entries read until then
    // are kept.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!IsValidBlockDeviceName(name) || !IsDisk(it->path(), name)) continue;
      devices.push_back(ReadDevice(it->path(), name));
    }
  } catch (const std::exception&) {
    // An allocation failure or an odd tree: report what was read.
  }
  // Directory order is arbitrary. The comparison is by plain text, so "sdaa" comes before "sdb".
  std::sort(devices.begin(), devices.end(), [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return devices;
}

// Accepts one path component of 1 to 32 characters that starts with a letter or digit. A slash or
// ".." is refused, so a name can't lead out of the folder it is appended to. Names containing '!'
// fail as well, so such devices are missing from the list.
bool IsValidBlockDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.find("..") != std::string_view::npos) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// "sda" becomes "/dev/sda"; an invalid name gives an empty string, which callers must check for.
// The node's existence isn't tested.
std::string DeviceNodePath(std::string_view name) {
  if (!IsValidBlockDeviceName(name)) return {};
  return "/dev/" + std::string(name);
}

}  // namespace vantorix::platform
