/*
 * Pins the JSON that MessageToJson writes for the telemetry and service messages. Fields at zero
 * and empty lists are printed, while a sub-message that was never created is left out; the value
 * forms are checked one by one. Only the empty snapshot is compared as a whole: the other tests
 * search for fragments, so they do not depend on the rest of the text.
 */
#include "proto/message_json.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "proto/hardware_service.pb.h"
#include "proto/telemetry.pb.h"

namespace {

// A failed conversion is recorded with its error text but does not end the test, since ASSERT
// cannot be used in a function that returns a value.
std::string Json(const google::protobuf::Message& message) {
  std::string json;
  std::string error;
  EXPECT_TRUE(vantorix::MessageToJson(message, &json, &error)) << error;
  return json;
}

TEST(MessageJson, EmptySnapshotPrintsListsAndMapButNoAbsentParts) {
  vantorix::TelemetrySnapshot snapshot;
  EXPECT_EQ(Json(snapshot),
            R"({"gpus":[],"storageDevices":[],"networkAdapters":[],"topProcesses":[],"dataSources":{}})");
}

TEST(MessageJson, CreatedButEmptyPartIsPrintedWithAllItsFields) {
  vantorix::TelemetrySnapshot snapshot;
  // Calling the mutable accessor is enough to make the part present, though no field in it is set.
  snapshot.mutable_cpu();
  const std::string json = Json(snapshot);
  EXPECT_NE(json.find(R"("cpu":{"utilizationPercent":0,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("coreUsages":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("turboBoostEnabled":false)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("turboBoostStatus":"")"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"ram\""), std::string::npos) << json;
}

TEST(MessageJson, ValueForms) {
  struct Case {
    const char* name;
    std::function<std::string()> render;
    std::string expected_fragment;
  };
  // 64-bit integers are quoted, as the protobuf JSON mapping lays down, because readers that hold
  // numbers as doubles lose exactness above 2^53. 32-bit ones fit and stay bare.
  const std::vector<Case> cases = {
      {"uint64 quoted",
       [] {
         vantorix::RamTelemetry ram;
         ram.set_total_mb(16384);
         return Json(ram);
       },
       R"("totalMb":"16384")"},
      {"negative int64 quoted",
       [] {
         vantorix::RamTelemetry ram;
         ram.set_cached_mb(-5);
         return Json(ram);
       },
       R"("cachedMb":"-5")"},
      {"uint32 as number",
       [] {
         vantorix::CpuTelemetry cpu;
         cpu.set_fan_rpm(1200);
         return Json(cpu);
       },
       R"("fanRpm":1200)"},
      {"enum by name",
       [] {
         vantorix::HealthCheckResponse reply;
         reply.set_status(vantorix::HealthCheckResponse::SERVING);
         return Json(reply);
       },
       R"({"status":"SERVING","version":"","uptimeSeconds":"0"})"},
      {"enum zero by name", [] { return Json(vantorix::HealthCheckResponse()); }, R"("status":"UNKNOWN")"},
      {"digits in names stay", [] { return Json(vantorix::StorageTelemetry()); }, R"("timeAbove60cMinutes":0)"},
      {"map entry by key",
       [] {
         // The second write to the same key replaces the first, so a single entry must come out.
         vantorix::TelemetrySnapshot snapshot;
         (*snapshot.mutable_data_sources())["CPU"] = "LHM";
         (*snapshot.mutable_data_sources())["CPU"] = "Direct";
         return Json(snapshot);
       },
       R"("dataSources":{"CPU":"Direct"})"},
      {"timestamp RFC 3339",
       [] {
         vantorix::HardwareInventory inventory;
         // 1700000000 s is 19675 whole days and 80000 s, which is 22:13:20; with no nanoseconds
         // set, no fraction is printed.
         inventory.mutable_timestamp()->set_seconds(1700000000);
         return Json(inventory);
       },
       R"("timestamp":"2023-11-14T22:13:20Z")"},
      {"rgb present, msi absent",
       [] {
         vantorix::MotherboardTelemetry board;
         board.mutable_rgb_status();
         return Json(board);
       },
       R"("rgbStatus":{"isSupported":false,"isEnabled":false,"mode":"","color":"","brightnessPercent":0,"speedPercent":0,"availableModes":[]})"},
  };
  for (const auto& c : cases) {
    const std::string json = c.render();
    EXPECT_NE(json.find(c.expected_fragment), std::string::npos) << c.name << ": " << json;
  }
}

TEST(MessageJson, AbsentSubMessagesAreLeftOut) {
  vantorix::MotherboardTelemetry board;
  board.mutable_rgb_status();
  auto* fan = board.add_enhanced_fans();
  // The rule holds inside list elements too: this fan is present and named, yet its curve was
  // never created.
  fan->set_name("CPU Fan");
  const std::string json = Json(board);
  EXPECT_EQ(json.find("msiFeatures"), std::string::npos) << json;
  EXPECT_EQ(json.find("currentCurve"), std::string::npos) << json;
}

TEST(MessageJson, EveryStorageFieldIsNamedEvenWhenZero) {
  vantorix::StorageTelemetry storage;
  const std::string json = Json(storage);
  const auto* descriptor = vantorix::StorageTelemetry::descriptor();
  // Walking the descriptor covers fields added later without a change here. The quotes and colon
  // around the name keep it from matching inside a longer one.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    EXPECT_NE(json.find("\"" + descriptor->field(i)->json_name() + "\":"), std::string::npos)
        << descriptor->field(i)->name();
  }
}

}  // namespace
