#pragma once
// Graphics adapters of the kernel's DRM layer (SysPath("sys/class/drm")),
// in place of the display-adapter device class: names, the driver and its
// version, and the figures the driver exposes. A machine without a GPU has
// no adapter. Figures the driver does not give stay empty.
// Thread safety: stateless.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorix::platform {

struct DisplayAdapter {
  int card = 0;                  // cardN
  std::filesystem::path device;  // resolved device folder (matches a hwmon chip's device)
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::string name;            // "AMD Radeon RX 6800", "Intel UHD Graphics 770", ...
  std::string provider;        // "NVIDIA", "Advanced Micro Devices, Inc.", "Intel Corporation", ...
  std::string driver;          // kernel driver (amdgpu, i915, nouveau, ...), empty when none bound
  std::string driver_version;  // the module's version, else the kernel release
  bool boot_vga = false;
  std::optional<std::uint64_t> vram_total_bytes;
  std::optional<std::uint64_t> vram_used_bytes;
  std::optional<double> busy_percent;  // engine load
  std::optional<double> memory_busy_percent;
  std::optional<double> core_clock_mhz;  // drivers that report it outside hwmon (i915)
  std::optional<int> link_width;         // PCI Express lanes
  std::optional<int> link_generation;    // PCI Express generation
};

std::vector<DisplayAdapter> ReadDisplayAdapters();

}  // namespace vantorix::platform
