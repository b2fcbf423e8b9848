/*
 * Pins the layout of the compiled protobuf schemas by reading their descriptors: file names and
 * packages, message order, field counts, field declaration order, enum values and map types. Small
 * helpers flatten a descriptor into a plain vector, so a single comparison covers both the
 * contents and their order. The tests share no mutable state and can run in either order or alone.
 * An intended schema change has to be mirrored in the expected lists here, often in two places,
 * since a new field alters both its message's count and its sequence of numbers.
 */
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "proto/hardware_service.pb.h"
#include "proto/telemetry.pb.h"
#include "proto/update_manifest.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Lists top-level messages by short name, in the order the .proto declares them. Nested types are
// left out, including the entry types protobuf generates for map fields, so TelemetrySnapshot
// appears here without the entry type of its data_sources map.
std::vector<std::string> MessageNames(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.push_back(file->message_type(i)->name());
  }
  return names;
}

// field(i) goes by position in the .proto, not by field number, so the result is unsorted wherever
// the schema declares numbers out of order.
std::vector<int> DeclaredNumbers(const Descriptor* message) {
  std::vector<int> numbers;
  for (int i = 0; i < message->field_count(); ++i) {
    numbers.push_back(message->field(i)->number());
  }
  return numbers;
}

// Both ends are included: Range(84, 86) gives 84, 85, 86. It is empty when from is greater than
// to.
std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

TEST(SchemaLayout, FilesPackagesAndMessageOrder) {
  // A file descriptor is reached through a message declared in it. Its name is the path protoc saw
  // relative to its import root, so changing that root changes the name even if the schema stays
  // the same.
  const auto* telemetry = vantorix::TelemetrySnapshot::descriptor()->file();
  EXPECT_EQ(telemetry->name(), "telemetry.proto");
  EXPECT_EQ(telemetry->package(), "vantorix");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(MessageNames(telemetry), (std::vector<std::string>{"CpuTelemetry",
                                                               "MemoryModuleInfo",
                                                               "RamTelemetry",
                                                               "GpuTelemetry",
                                                               "FanCurve",
                                                               "FanControlCapabilities",
                                                               "FanSpeed",
                                                               "SmartAttribute",
                                                               "StorageTelemetry",
                                                               "TemperatureHistoryEntry",
                                                               "VRMSensor",
                                                               "ControlSensor",
                                                               "ClockSensor",
                                                               "DataSensor",
                                                               "LoadSensor",
                                                               "MotherboardFanSensor",
                                                               "VoltageSensor",
                                                               "RGBStatus",
                                                               "MSIFeatures",
                                                               "BatteryInfo",
                                                               "MotherboardTelemetry",
                                                               "NetworkTelemetry",
                                                               "ProcessMetrics",
                                                               "TelemetrySnapshot",
                                                               "HardwareComponent",
                                                               "HardwareInventory"}));
  EXPECT_EQ(telemetry->enum_type_count(), 0);
  EXPECT_EQ(telemetry->service_count(), 0);

  const auto* service = vantorix::HealthCheckResponse::descriptor()->file();
  EXPECT_EQ(service->name(), "hardware_service.proto");
  EXPECT_EQ(service->package(), "vantorix");
  std::vector<std::string> expected = {"StreamTelemetryRequest",
                                       "GetHardwareInventoryRequest",
                                       "GetHardwareInventoryResponse",
                                       "GetHistoricalTelemetryRequest",
                                       "GetHistoricalTelemetryResponse",
                                       "HealthCheckRequest",
                                       "HealthCheckResponse"};
  // Adds a request and a response per view, in that order. With the seven names above and the five
  // below, the list comes to 22.
  for (const char* view : {"Cpu", "Memory", "Gpu", "Disk", "Network"}) {
    expected.push_back(std::string("Get") + view + "ProcessesRequest");
    expected.push_back(std::string("Get") + view + "ProcessesResponse");
  }
  for (const char* name : {"SetActiveViewRequest", "SetActiveViewResponse", "ListDecisionRecordsRequest",
                           "DecisionRecord", "ListDecisionRecordsResponse"}) {
    expected.push_back(name);
  }
  EXPECT_EQ(MessageNames(service), expected);
  const auto* status = vantorix::HealthCheckResponse::ServingStatus_descriptor();
  ASSERT_EQ(status->value_count(), 3);
  // The number is what travels on the wire, so it is pinned along with the name.
  EXPECT_EQ(status->FindValueByName("NOT_SERVING")->number(), 2);

  const auto* manifest = vantorix::update::Manifest::descriptor()->file();
  EXPECT_EQ(manifest->package(), "vantorix.update");
  // Counts imports: the manifest schema stands on its own and does not pull in the telemetry
  // schema.
  EXPECT_EQ(manifest->dependency_count(), 0);
  EXPECT_EQ(MessageNames(manifest), (std::vector<std::string>{"InstallSpec", "Component", "Manifest"}));
  const auto* names = vantorix::update::ComponentName_descriptor();
  // Must be an ASSERT: value(7) below indexes by position and would run past the end of a shorter
  // enum.
  ASSERT_EQ(names->value_count(), 8);
  EXPECT_EQ(names->value(7)->name(), "UPDATER");
  EXPECT_EQ(names->value(7)->number(), 7);
}

TEST(SchemaLayout, FieldCounts) {
  // Names are relative to the vantorix package, so "update.Component" is looked up as
  // "vantorix.update.Component". Counts are of declared fields, not the highest number:
  // StorageTelemetry has 96 fields with numbers up to 97, because 87 is unassigned.
  const std::vector<std::pair<std::string, int>> counts = {
      {"CpuTelemetry", 16},
      {"MemoryModuleInfo", 15},
      {"RamTelemetry", 22},
      {"GpuTelemetry", 27},
      {"FanCurve", 4},
      {"FanControlCapabilities", 7},
      {"FanSpeed", 9},
      {"SmartAttribute", 8},
      {"StorageTelemetry", 96},
      {"TemperatureHistoryEntry", 3},
      {"VRMSensor", 6},
      {"ControlSensor", 7},
      {"ClockSensor", 6},
      {"DataSensor", 6},
      {"LoadSensor", 6},
      {"MotherboardFanSensor", 12},
      {"VoltageSensor", 8},
      {"RGBStatus", 7},
      {"MSIFeatures", 9},
      {"BatteryInfo", 14},
      {"MotherboardTelemetry", 33},
      {"NetworkTelemetry", 39},
      {"ProcessMetrics", 22},
      {"TelemetrySnapshot", 9},
      {"HardwareComponent", 5},
      {"HardwareInventory", 2},
      {"DecisionRecord", 13},
      {"HealthCheckResponse", 3},
      {"update.Component", 7},
      {"update.InstallSpec", 5},
      {"update.Manifest", 3},
  };
  for (const auto& [name, count] : counts) {
    const auto* message = DescriptorPool::generated_pool()->FindMessageTypeByName("vantorix." + name);
    // Stops at a missing message, because the next line dereferences the pointer. A wrong count
    // merely records a failure and the loop goes on.
    ASSERT_NE(message, nullptr) << name;
    EXPECT_EQ(message->field_count(), count) << name;
  }
}

TEST(SchemaLayout, DeclarationOrderOfOutOfOrderMessages) {
  // 21 stands where 7 would be, 24 and 25 come before 15, and 22 and 23 close the message. Moving
  // a declaration leaves its number alone but changes this sequence.
  EXPECT_EQ(DeclaredNumbers(vantorix::GpuTelemetry::descriptor()),
            (std::vector<int>{1,  2,  3,  4,  5,  6,  21, 8,  9,  10, 11, 12, 13, 14,
                              24, 25, 15, 16, 17, 18, 19, 20, 26, 27, 28, 22, 23}));
  EXPECT_EQ(DeclaredNumbers(vantorix::FanSpeed::descriptor()), (std::vector<int>{1, 2, 3, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(DeclaredNumbers(vantorix::MotherboardFanSensor::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14}));

  // Built from runs in declaration order: 90 directly follows 12, 84 to 86 sit between 38 and 39,
  // and 87 is absent. The runs add up to the 96 fields expected in FieldCounts.
  std::vector<int> storage = Range(1, 12);
  storage.push_back(90);
  for (int n : Range(13, 38)) storage.push_back(n);
  for (int n : Range(84, 86)) storage.push_back(n);
  for (int n : Range(39, 83)) storage.push_back(n);
  for (int n : {88, 89}) storage.push_back(n);
  for (int n : Range(91, 97)) storage.push_back(n);
  EXPECT_EQ(DeclaredNumbers(vantorix::StorageTelemetry::descriptor()), storage);

  // 12 is absent and 21 stands between 16 and 17: 11 + 9 + 13 numbers make the 33 fields of
  // FieldCounts.
  std::vector<int> board = Range(1, 11);
  for (int n : {13, 14, 15, 16, 21, 17, 18, 19, 20}) board.push_back(n);
  for (int n : Range(22, 34)) board.push_back(n);
  EXPECT_EQ(DeclaredNumbers(vantorix::MotherboardTelemetry::descriptor()), board);
}

TEST(SchemaLayout, MapsAreStringToString) {
  for (const auto* field : {vantorix::TelemetrySnapshot::descriptor()->FindFieldByName("data_sources"),
                            vantorix::HardwareComponent::descriptor()->FindFieldByName("properties")}) {
    ASSERT_NE(field, nullptr);
    // On the wire a map is a repeated message of a generated entry type. Its key and value can be
    // asked for only once the field is known to be a map, hence the ASSERT.
    ASSERT_TRUE(field->is_map());
    EXPECT_EQ(field->message_type()->map_key()->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(field->message_type()->map_value()->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
  }
}

}  // namespace
