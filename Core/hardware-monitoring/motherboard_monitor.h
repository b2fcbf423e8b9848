#pragma once
// The motherboard read: identity, board temperatures, voltage, fan, control
// and temperature sensors, fan capabilities and batteries, combined from the
// hardware-sensor program's motherboard and battery lists, the firmware's
// identity tables and, when the sensor program gave nothing, the platform's
// thermal-zone, temperature-probe and fan classes.
//
// Thread safety: reads may run concurrently (telemetry and inventory). The
// process-wide caches (announced hardware names, board identity, the vendor
// check) are each guarded by their own mutex.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/LHMService/integration/lhm_sensor_data.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Platform/wmi_classes.h"

namespace vantorix::hardware {

// The facade's collector; a null Impl gives the default record.
MotherboardInfo GetMotherboardInfoFromMonitor(HardwareMonitor::Impl* impl);

// What one read draws on (the facade fills it from its Impl).
struct MotherboardReadInputs {
  bool has_sensor_client = false;                // a sensor-program client exists
  std::shared_ptr<const AllSensorData> sensors;  // its last lists; null = none
  std::atomic<bool>* dcm_available = nullptr;    // the vendor-provider flag to maintain
};
MotherboardInfo ReadMotherboardInfo(const MotherboardReadInputs& inputs);

// The nominal voltage of a rail from its name, else from the measured volts.
double ResolveNominalVoltage(const LHMSensorData& sensor, double measured_volts);
// "CPU", "Case", "Radiator" or "Chipset" from the fan's name.
std::string ClassifyFanType(const MotherboardFanInfo& fan);

// --- identity ---
// One property of the first instance of a ROOT\CIMV2 class, or "Unknown".
std::string QueryWMIProperty(const std::string& wmi_class, const std::string& property);
// A value of the BIOS registry key as text, or "Unknown".
std::string ReadBiosRegistryValue(const std::string& value_name);
// A month-first date with slashes in day-first order; any other text
// (malformed ones included) unchanged.
std::string FormatBiosDate(const std::string& date);
// Fills the identity strings of a record being built.
void FillMotherboardIdentity(MotherboardInfo& info, bool has_sensor_client, const AllSensorData& sensors);

// --- sensor fallbacks and the vendor provider ---
using WmiQuery = std::function<platform::WmiQueryResult(std::string_view wmi_namespace, std::string_view wmi_class)>;
bool IsDellSystem();
// The vendor provider step; true when it added fans or temperatures.
bool RunDellProviderStep(std::vector<MotherboardFanInfo>& fans, std::vector<TemperatureSensorInfo>& temperatures,
                         std::vector<VoltageSensorInfo>& voltages, const WmiQuery& query);
void CollectDcimSensors(const std::vector<platform::WmiObject>& rows, std::vector<MotherboardFanInfo>& fans,
                        std::vector<TemperatureSensorInfo>& temperatures, std::vector<VoltageSensorInfo>& voltages);
// Thermal zones, temperature probes and fans, for a read whose sensor
// program gave no voltages, fans or temperatures.
void RunWmiSensorFallbacks(std::vector<MotherboardFanInfo>& fans, std::vector<TemperatureSensorInfo>& temperatures,
                           std::vector<VoltageSensorInfo>& voltages, MotherboardInfo& info, const WmiQuery& query);

// Property readers of instrumentation objects; no value gives the smallest
// int64, NaN or "".
std::string GetWmiStringProperty(const platform::WmiObject& object, std::string_view name);
std::int64_t GetWmiInt64Property(const platform::WmiObject& object, std::string_view name);
double GetWmiDoubleProperty(const platform::WmiObject& object, std::string_view name);

// Forgets the process-wide caches, so the next read starts afresh (tests
// that switch machines).
void ResetMotherboardCaches();

}  // namespace vantorix::hardware
