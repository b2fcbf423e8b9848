#pragma once

// Forward declarations of the generated message classes, for headers that only
// pass messages by pointer or reference. Include the generated .pb.h files
// (proto/telemetry.pb.h, proto/hardware_service.pb.h,
// proto/update_manifest.pb.h) only in .cpp files that touch fields.

namespace vantorix {
class CpuTelemetry;
class MemoryModuleInfo;
class RamTelemetry;
class GpuTelemetry;
class FanCurve;
class FanControlCapabilities;
class FanSpeed;
class SmartAttribute;
class StorageTelemetry;
class TemperatureHistoryEntry;
class VRMSensor;
class ControlSensor;
class ClockSensor;
class DataSensor;
class LoadSensor;
class MotherboardFanSensor;
class VoltageSensor;
class RGBStatus;
class MSIFeatures;
class BatteryInfo;
class MotherboardTelemetry;
class NetworkTelemetry;
class ProcessMetrics;
class TelemetrySnapshot;
class HardwareComponent;
class HardwareInventory;
class StreamTelemetryRequest;
class GetHardwareInventoryRequest;
class GetHardwareInventoryResponse;
class GetHistoricalTelemetryRequest;
class GetHistoricalTelemetryResponse;
class HealthCheckRequest;
class HealthCheckResponse;
class GetCpuProcessesRequest;
class GetCpuProcessesResponse;
class GetMemoryProcessesRequest;
class GetMemoryProcessesResponse;
class GetGpuProcessesRequest;
class GetGpuProcessesResponse;
class GetDiskProcessesRequest;
class GetDiskProcessesResponse;
class GetNetworkProcessesRequest;
class GetNetworkProcessesResponse;
class SetActiveViewRequest;
class SetActiveViewResponse;
class ListDecisionRecordsRequest;
class DecisionRecord;
class ListDecisionRecordsResponse;
}  // namespace vantorix

namespace vantorix::update {
// As generated: an enumeration of fixed type, so it can be declared here.
enum ComponentName : int;
class InstallSpec;
class Component;
class Manifest;
}  // namespace vantorix::update
