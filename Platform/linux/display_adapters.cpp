/*
 * Builds a list of graphics adapters from the numbered card entries under sysfs. For each card the
 * PCI ids are read first, since the display name and provider derive from them, with names looked
 * up in the PCI id database through a process-wide cache. Driver, memory, load, clock and link
 * values are then added one by one. A card without a device folder or readable ids is left out,
 * while a missing optional value just leaves its field unset.
 */
#include "Platform/display_adapters.h"

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using linux_backend::ReadInt;
using linux_backend::ReadLine;

std::optional<std::uint16_t> ReadHexId(const fs::path& file) {
  const auto line = ReadLine(file);
  if (!line) return std::nullopt;
  std::string_view text = *line;
  // from_chars does not accept a 0x prefix even in base 16, so "0x10de" is parsed as "10de".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be hexadecimal and fit 16 bits; trailing characters reject the id.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string ShortVendor(std::uint16_t vendor) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA";
    case 0x1002:
      return "AMD";
    case 0x8086:
      return "Intel";
    default:
      return {};
  }
}

std::string Provider(std::uint16_t vendor, const std::string& pci_vendor_name) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA";
    case 0x1002:
      return "Advanced Micro Devices, Inc.";
    case 0x8086:
      return "Intel Corporation";
    default:
      return pci_vendor_name.empty() ? "Unknown" : pci_vendor_name;
  }
}

// Vendor and device names from the PCI id database, when installed.
void ScanPciIds(std::uint16_t vendor, std::uint16_t device, std::string* vendor_name, std::string* device_name) {
  for (const char* file : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    std::ifstream in(SysPath(file));
    // The second location is tried when the first cannot be opened. The first database that opens
    // is the only one searched, even if it lacks the device.
    if (!in) continue;
    char vendor_hex[8];
    char device_hex[8];
    // Four lower-case digits with leading zeros, the form the database uses, so the ids can be
    // compared as text.
    std::snprintf(vendor_hex, sizeof(vendor_hex), "%04x", vendor);
    std::snprintf(device_hex, sizeof(device_hex), "%04x", device);
    std::string line;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // Vendor lines start in the first column and their devices follow indented. The next
        // unindented line after the match therefore ends the search, leaving the device name
        // empty.
        if (in_vendor) return;
        if (line.compare(0, 4, vendor_hex) == 0 && line.size() > 6) {
          in_vendor = true;
          *vendor_name = linux_backend::Trim(line.substr(4));
        }
        continue;
      }
      // One tab marks a device and two mark a subsystem, which must not be mistaken for a device
      // with the same digits.
      if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device_hex) == 0) {
        *device_name = linux_backend::Trim(line.substr(5));
        return;
      }
    }
    return;
  }
}

// The database is large; each adapter is looked up once per process.
void LookUpPciIds(std::uint16_t vendor, std::uint16_t device, std::string* vendor_name, std::string* device_name) {
  static std::mutex mutex;  // guards cache
  static std::map<std::uint32_t, std::pair<std::string, std::string>> cache;
  // Vendor in the high half, device in the low half: 0x10de and 0x2503 give 0x10de2503.
  const std::uint32_t key = (static_cast<std::uint32_t>(vendor) << 16) | device;
  // Held during the scan too, so threads asking for the same adapter do not both read the file.
  // Ids that were not found are cached as empty names and are not searched again.
  std::lock_guard lock(mutex);
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::pair<std::string, std::string> names;
    ScanPciIds(vendor, device, &names.first, &names.second);
    it = cache.emplace(key, std::move(names)).first;
  }
  *vendor_name = it->second.first;
  *device_name = it->second.second;
}

// "GA106 [GeForce RTX 3060]" -> "NVIDIA GeForce RTX 3060".
std::string AdapterName(std::uint16_t vendor, std::uint16_t device, const std::string& device_name) {
  const std::string brand = ShortVendor(vendor);
  std::string model = device_name;
  const auto open = model.rfind('[');
  const auto close = model.rfind(']');
  // Takes the text in the last pair of brackets, the marketing name; an empty "[]" keeps the full
  // name.
  if (open != std::string::npos && close != std::string::npos && close > open + 1) {
    model = model.substr(open + 1, close - open - 1);
  }
  // With no database name the ids stand in: "NVIDIA Graphics [10de:2503]", or "GPU [1234:1111]"
  // for a vendor without a short name.
  if (model.empty()) {
    char ids[16];
    std::snprintf(ids, sizeof(ids), "%04x:%04x", vendor, device);
    return (brand.empty() ? std::string("GPU") : brand + " Graphics") + " [" + ids + "]";
  }
  // A model that already contains the brand does not get it twice.
  if (brand.empty() || model.find(brand) != std::string::npos) return model;
  return brand + " " + model;
}

// "16.0 GT/s PCIe" -> 4.
std::optional<int> LinkGeneration(const std::string& speed) {
  double gts = 0;
  // Parsing stops at the blank after the number, so the unit is ignored; text such as "Unknown"
  // has no number and gives nullopt.
  const auto [ptr, ec] = std::from_chars(speed.data(), speed.data() + speed.size(), gts);
  if (ec != std::errc() || gts <= 0) return std::nullopt;
  // The bounds lie between the nominal rates 2.5, 5, 8, 16, 32 and 64 GT/s, so small rounding in
  // the text does not change the generation.
  if (gts < 3) return 1;
  if (gts < 6) return 2;
  if (gts < 10) return 3;
  if (gts < 20) return 4;
  if (gts < 40) return 5;
  return 6;
}

std::string KernelRelease() { return ReadLine(SysPath("proc/sys/kernel/osrelease")).value_or(""); }

}  // namespace

std::vector<DisplayAdapter> ReadDisplayAdapters() {
  std::vector<DisplayAdapter> adapters;
  for (const auto& [number, path] : linux_backend::NumberedEntries(SysPath("sys/class/drm"), "card")) {
    std::error_code ec;
    // Resolves the card's device link to the real PCI folder, which is also what the caller
    // receives.
    const fs::path device = fs::canonical(path / "device", ec);
    if (ec) continue;
    const auto vendor = ReadHexId(device / "vendor");
    const auto id = ReadHexId(device / "device");
    if (!vendor || !id) continue;
    DisplayAdapter a;
    a.card = number;
    a.device = device;
    a.vendor_id = *vendor;
    a.device_id = *id;
    std::string vendor_name;
    std::string device_name;
    LookUpPciIds(*vendor, *id, &vendor_name, &device_name);
    a.name = AdapterName(*vendor, *id, device_name);
    a.provider = Provider(*vendor, vendor_name);
    // The link's target ends in the driver's name; a device with no driver bound has no such link.
    const fs::path driver = fs::read_symlink(device / "driver", ec);
    if (!ec) a.driver = driver.filename().string();
    if (!a.driver.empty()) {
      a.driver_version = ReadLine(SysPath("sys/module/" + a.driver + "/version")).value_or("");
    }
    // Not every module exposes a version file; the kernel release then identifies the driver
    // build.
    if (a.driver_version.empty()) a.driver_version = KernelRelease();
    a.boot_vga = ReadInt(device / "boot_vga").value_or(0) == 1;
    if (auto v = ReadInt(device / "mem_info_vram_total"); v && *v >= 0)
      a.vram_total_bytes = static_cast<std::uint64_t>(*v);
    if (auto v = ReadInt(device / "mem_info_vram_used"); v && *v >= 0)
      a.vram_used_bytes = static_cast<std::uint64_t>(*v);
    if (auto v = ReadInt(device / "gpu_busy_percent")) a.busy_percent = static_cast<double>(*v);
    if (auto v = ReadInt(device / "mem_busy_percent")) a.memory_busy_percent = static_cast<double>(*v);
    // The actual frequency is preferred; the second file is used when the first is missing or
    // reads zero. Both lie in the card's folder, not the device's.
    for (const char* file : {"gt_act_freq_mhz", "gt_cur_freq_mhz"}) {
      if (auto v = ReadInt(path / file); v && *v > 0) {
        a.core_clock_mhz = static_cast<double>(*v);
        break;
      }
    }
    if (auto v = ReadInt(device / "current_link_width"); v && *v > 0) a.link_width = static_cast<int>(*v);
    if (auto v = ReadLine(device / "current_link_speed")) a.link_generation = LinkGeneration(*v);
    adapters.push_back(std::move(a));
  }
  return adapters;
}

}  // namespace vantorix::platform
