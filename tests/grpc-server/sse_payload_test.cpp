// The telemetry event document: one golden text per view from a fixture
// snapshot, hostile values that must still give valid JSON, and the envelope
// with the active view's process list.

#include <cmath>
#include <memory>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/sse_broadcaster.h"
#include "Bridge/browser/grpc-server/sse_telemetry_json.h"
#include "Core/shared-utils/logger.h"
#include "grpc-server/service_fixture.h"
#include "proto/telemetry.pb.h"
#include "support/fixture_file.h"
#include "support/parse_json.h"

namespace vantorix::testing {
namespace {

// Debian's libprotobuf is not built with ThreadSanitizer, and its text-format
// parser of map fields runs the headers' map code, whose layout differs under
// it: the parse crashes there. These tests are single-threaded text builders,
// so the ThreadSanitizer pass has nothing to find in them.
#if defined(__SANITIZE_THREAD__)
#define SKIP_TEXT_FORMAT_MAPS_UNDER_TSAN() \
  GTEST_SKIP() << "text-format map parsing crashes in the uninstrumented libprotobuf"
#else
// Expands to an expression that does nothing, so the semicolon after the macro is valid in both
// builds.
#define SKIP_TEXT_FORMAT_MAPS_UNDER_TSAN() (void)0
#endif

TelemetrySnapshot LoadSnapshot(const std::string& name) {
  TelemetrySnapshot snapshot;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failed parse the test goes on, with the fixture's name in the
  // failure message.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(ReadFixture("sse/" + name), &snapshot)) << name;
  return snapshot;
}

// Strips line ends from a golden file's tail, since the built document has none; other trailing
// whitespace still counts as a difference.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(SsePayloadTest, EachViewWritesItsSectionsAsTheGoldenDocument) {
  SKIP_TEXT_FORMAT_MAPS_UNDER_TSAN();
  const TelemetrySnapshot snapshot = LoadSnapshot("snapshot.textproto");
  // Relies on the view numbers running without gaps from dashboard to motherboard. A view added
  // between them needs a golden file under the name that ActiveViewName returns for it.
  for (std::int32_t view = service::kViewDashboard; view <= service::kViewMotherboard; ++view) {
    const std::string name = service::ActiveViewName(view);
    const std::string json = service::BuildTelemetryJson(snapshot, view);
    EXPECT_EQ(json, Trimmed(ReadFixture("sse/golden/" + name + ".json"))) << name;
    // Equality alone would accept a golden file that is itself malformed, so the text is parsed as
    // well.
    EXPECT_TRUE(ParseJson(json).isObject()) << name;
  }
  // A number that is no view gives an empty object, not an error.
  EXPECT_EQ(service::BuildTelemetryJson(snapshot, 99), "{}");
}

TEST(SsePayloadTest, EmptySnapshotsGiveTheShortestDocuments) {
  const TelemetrySnapshot empty;
  EXPECT_EQ(service::BuildTelemetryJson(empty, service::kViewNetwork), "{}");
  EXPECT_EQ(service::BuildTelemetryJson(empty, service::kViewDisk), "{}");
  const Json::Value dashboard = ParseJson(service::BuildTelemetryJson(empty, service::kViewDashboard));
  // The parser returns member names sorted, so this checks which sections exist, not the order
  // they were written in. The dashboard keeps these three even without data, while network and
  // disk shrink to an empty object.
  EXPECT_EQ(dashboard.getMemberNames(), (std::vector<std::string>{"cpu", "ram", "storageSummary"}));
  EXPECT_EQ(dashboard["storageSummary"]["totalCapacityGB"].asInt(), 0);
}

TEST(SsePayloadTest, HostileValuesStillGiveValidJsonWithTheirTextIntact) {
  SKIP_TEXT_FORMAT_MAPS_UNDER_TSAN();
  const TelemetrySnapshot snapshot = LoadSnapshot("hostile.textproto");
  for (std::int32_t view = service::kViewDashboard; view <= service::kViewMotherboard; ++view) {
    // Parsing each view first shows that no value breaks the document; the checks after it show
    // that the values also survive.
    EXPECT_TRUE(ParseJson(service::BuildTelemetryJson(snapshot, view)).isObject()) << view;
  }
  const Json::Value cpu = ParseJson(service::BuildTelemetryJson(snapshot, service::kViewCpu));
  EXPECT_EQ(cpu["cpu"]["utilizationPercent"].asDouble(), 0.0);  // NaN is written as 0
  EXPECT_FALSE(cpu["cpu"].isMember("powerWatts"));              // NaN is not > 0
  EXPECT_FALSE(cpu["cpu"].isMember("temperatureCelsius"));
  // A NaN core is kept as 0 and not dropped, so the cores after it keep their index.
  EXPECT_EQ(cpu["cpu"]["coreUsages"][0].asDouble(), 0.0);
  const Json::Value network = ParseJson(service::BuildTelemetryJson(snapshot, service::kViewNetwork));
  // Control characters, quotes and backslashes must come back exactly as they were, which means
  // they are escaped, not removed.
  EXPECT_EQ(network["networkAdapters"][0]["adapterName"].asString(), "bad\001name\n");
  EXPECT_EQ(network["networkAdapters"][0]["model"].asString(), "say \"hi\" \\ there");
  EXPECT_EQ(network["networkAdapters"][0]["adapterId"].asString(), "eth\"0");
  const Json::Value dashboard = ParseJson(service::BuildTelemetryJson(snapshot, service::kViewDashboard));
  // Here the map key holds a quote and a control character, so keys need the same escaping as
  // values.
  EXPECT_EQ(dashboard["dataSources"]["storage_\"key\x02"].asString(), "v\"al");
  const Json::Value disk = ParseJson(service::BuildTelemetryJson(snapshot, service::kViewDisk));
  EXPECT_EQ(disk["storageDevices"][0]["model"].asString(), "Quote \"SSD\"");
}

class SseEnvelopeTest : public ::testing::Test {
 protected:
  // A member, so the temporary root is in place before the test body creates its service and is
  // removed only after that service is gone.
  TestRoots roots_;
};

TEST_F(SseEnvelopeTest, TheListViewsCarryTheirProcessListAndTheOthersNone) {
  auto service = MakeService();
  SKIP_TEXT_FORMAT_MAPS_UNDER_TSAN();
  const TelemetrySnapshot snapshot = LoadSnapshot("snapshot.textproto");
  // A null list marks a view whose envelope holds the sensors and nothing else.
  struct Case {
    const char* view;
    const char* list;
  } cases[] = {{"cpu", "cpuProcesses"},         {"gpu", "gpuProcesses"}, {"memory", "memoryProcesses"},
               {"network", "networkProcesses"}, {"dashboard", nullptr},  {"disk", nullptr},
               {"motherboard", nullptr}};
  for (const Case& c : cases) {
    // The active view is state kept in the service, and BuildUpdateJson takes it from there, so it
    // must be set before each build.
    service->SetActiveView(c.view);
    const std::string text = service::SSEBroadcaster::BuildUpdateJson(*service, snapshot);
    const Json::Value envelope = ParseJson(text);
    ASSERT_TRUE(envelope.isObject()) << c.view;
    // rfind with position 0 tests for a prefix. It needs the raw text, as the parsed object does
    // not keep the written order.
    EXPECT_EQ(text.rfind("{\"sensors\":{", 0), 0u) << c.view;
    if (c.list == nullptr) {
      EXPECT_EQ(envelope.size(), 1u) << c.view;
      continue;
    }
    // Exactly the sensors and one list, so a list belonging to another view would be caught.
    EXPECT_EQ(envelope.size(), 2u) << c.view;
    EXPECT_TRUE(envelope[c.list]["processes"].isArray()) << c.view;
    // A string here, whereas the alert list writes its timestampMs as a number.
    EXPECT_TRUE(envelope[c.list]["timestampMs"].isString()) << c.view;
  }
}

}  // namespace
}  // namespace vantorix::testing
