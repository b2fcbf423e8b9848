#pragma once
// The processor collector's pieces: the descriptive texts (caches, socket,
// process node, family/model/stepping, die size, power features) from the
// CPUID instruction, and the rules that apply the sensor program's
// processor and motherboard sensors to a record. CPUID is passed in so the
// texts can be checked against recorded register values.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/LHMService/integration/lhm_sensor_data.h"
#include "Core/hardware-monitoring/cpu_info.h"
#include "Platform/cpuid.h"

namespace vantorix::hardware {

using CpuidFunction = std::function<platform::CpuidRegisters(std::uint32_t leaf, std::uint32_t subleaf)>;

std::string FormatCacheSize(std::uint32_t kb);
void DetectCacheSizes(CpuInfo& info, const CpuidFunction& cpuid);
// registry_identifier: the processor key's Identifier ("" when unreadable).
std::string DetectSocket(const std::string& registry_identifier, const CpuidFunction& cpuid);
std::string DetectManufacturingProcess(const CpuInfo& info);
std::string DetectDieSize(const CpuInfo& info);
std::string FormatFamilyModelStepping(const CpuidFunction& cpuid);
void FillCpuDescriptors(CpuInfo& info, const std::string& registry_identifier, const CpuidFunction& cpuid);
// throttle / min_throttle_percent: the power capabilities (absent: false, 0).
void DetectPowerFeatures(CpuInfo& info, const CpuidFunction& cpuid, bool have_capabilities, bool throttle,
                         int min_throttle_percent);

// Applies the processor list, then the clock correction, then the processor
// fan from the motherboard list. info.cores, core_usages and
// core_frequencies hold the counter values beforehand.
void ApplyCpuSensors(CpuInfo& info, const std::vector<LHMSensorData>& cpu_sensors,
                     const std::vector<LHMSensorData>& motherboard_sensors);

}  // namespace vantorix::hardware
