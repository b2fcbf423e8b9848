#pragma once
// Memory modules from the platform's memory-module class, read once when
// the hardware monitor is built, and the decoding of module makers.
// Thread safety: one detector is used by one thread; the static functions
// are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/memory_info.h"

namespace vantorix::platform {
struct PhysicalMemoryRecord;
}

namespace vantorix::hardware {

class WMIMemoryDetector {
 public:
  WMIMemoryDetector() = default;
  ~WMIMemoryDetector() { Cleanup(); }
  WMIMemoryDetector(const WMIMemoryDetector&) = delete;
  WMIMemoryDetector& operator=(const WMIMemoryDetector&) = delete;

  bool Initialize();
  // One record per module, in enumeration order; empty when the class is
  // not available.
  std::vector<MemoryModuleInfo> DetectMemoryModules();
  // Fills the module-derived fields; false (record untouched) without modules.
  bool FillMemoryInfo(MemoryInfo& info);
  void Cleanup() { connected_ = false; }

  // One module record from one class object.
  static MemoryModuleInfo BuildModule(const platform::PhysicalMemoryRecord& record, std::int32_t module_number);

  static std::string FormatSpeed(std::uint32_t mhz);
  static std::string MemoryTypeToString(std::uint16_t value);
  static std::string SmbiosMemoryTypeToString(std::uint16_t value);
  static std::string FormFactorToString(std::uint16_t value);

  // Maker decoding.
  static std::string ResolveManufacturerDisplayName(const std::string& raw);
  static std::string DecodeJedecManufacturer(const std::string& code);
  static std::string DetectBrandFromPartNumber(const std::string& part_number);
  // The three-stage rule for one module (raw maker text and part number,
  // both trimmed, "Unknown" when absent).
  static std::string ResolveManufacturer(const std::string& raw, const std::string& part_number);

 private:
  bool connected_ = false;
};

}  // namespace vantorix::hardware
