#pragma once
// The machine's whole disks, as the storage I/O controls of the Windows
// platform describe them: identity texts, bus, size and media kind.
//
// Backed by SysPath("sys/block"): every entry with a device behind it is a
// disk, except optical and floppy drives and hidden NVMe paths. Loop, RAM,
// device-mapper and md devices have no device and are left out. All
// functions are thread-safe and never throw.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

enum class StorageBus { kUnknown, kSata, kNvme, kUsb, kScsi, kVirtio, kMmc };

// "SATA", "NVMe", "USB", "SCSI", "Virtio", "MMC"; empty for kUnknown.
std::string_view StorageBusName(StorageBus bus);

struct BlockDevice {
  std::string name;      // kernel name: "sda", "nvme0n1", "vda"
  std::string model;     // trimmed; empty when the device reports none
  std::string vendor;    // SCSI vendor text ("ATA" for SATA disks); may be empty
  std::string serial;    // empty when unknown
  std::string firmware;  // empty when unknown
  StorageBus bus = StorageBus::kUnknown;
  bool rotational = false;
  bool removable = false;
  std::uint64_t size_bytes = 0;
  std::uint32_t logical_block_bytes = 512;
  std::uint32_t physical_block_bytes = 512;
};

// Disks sorted by kernel name.
std::vector<BlockDevice> ListBlockDevices();

// A kernel device name that is safe to place after "/dev/": letters, digits,
// '.', '_' and '-', starting with a letter or digit, at most 32 characters,
// no "..". Device names from any outside source are checked with it before
// a path or a command line is built from them.
bool IsValidBlockDeviceName(std::string_view name);

// "/dev/<name>" for a valid name; empty otherwise.
std::string DeviceNodePath(std::string_view name);

}  // namespace vantorix::platform
