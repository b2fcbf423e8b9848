// The cloud exporter against a loopback stand-in of the cloud: the flush
// schedule on a fake clock (start-up, hourly across a daylight-saving change,
// early uploads within their limits), the rollup and signature bodies, what
// counts as delivered and confirmed, the machine summary and the probe, and
// the engine's state step that feeds it.

#include "Core/che/cloud_exporter.h"

#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/version.h>

#include "Core/che/che_engine.h"
#include "Core/che/cloud_machine_summary.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/config_manager.h"
#include "Platform/registry.h"
#include "support/che_db_test.h"
#include "support/cloud_stand_in.h"
#include "support/time_zone.h"
#include "support/wait_until.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;
using vantorix::testing::CloudStandIn;
using vantorix::testing::ScopedTimeZone;
using Request = CloudStandIn::Request;
using Database::DbValue;

// The POST uploads and the OPTIONS connectivity probe share this path, so a plain count of
// requests to it mixes the two; Posts() and Probes() separate them by method.
constexpr const char* kRollup = "/functions/v1/ingest-rollup";
constexpr const char* kSignatures = "/functions/v1/ingest-signatures";
constexpr const char* kOk = R"({"status":200,"body":"{\"ok\":true}"})";

// Takes the month as 1 to 12 and shifts it to the zero-based tm_mon. timegm reads the fields as
// UTC whatever TZ says, so expected times stay fixed while a test has a daylight-saving zone in
// force; mktime would shift them.
Clock::WallTime Utc(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}
std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute) {
  return std::chrono::duration_cast<std::chrono::seconds>(Utc(year, month, day, hour, minute).time_since_epoch())
      .count();
}

Json::Value Body(const Request& request) { return CloudStandIn::Parse(request.body); }

// The result covers the whole test so far, not just the time since the last call, so tests compare
// growing totals and index uploads by their order. The loop moves requests out of the vector that
// RequestsTo returned.
std::vector<Request> Posts(const CloudStandIn& server, const std::string& path) {
  std::vector<Request> out;
  for (Request& request : server.RequestsTo(path)) {
    if (request.method == "POST") out.push_back(std::move(request));
  }
  return out;
}
std::size_t Probes(const CloudStandIn& server) {
  std::size_t count = 0;
  // The comparison adds 1 for a probe and 0 for an upload.
  for (const Request& request : server.RequestsTo(kRollup)) count += request.method == "OPTIONS";
  return count;
}

// A signature array text of n usable objects (and one without a name).
std::string SignatureArray(int n) {
  // The nameless object goes first on purpose: an exporter that did not skip it would put it at
  // index 0, where the signature test expects proc0.exe.
  Json::Value array(Json::arrayValue);
  Json::Value nameless(Json::objectValue);
  nameless["avg_cpu_usage"] = 1.0;
  array.append(nameless);
  for (int i = 0; i < n; ++i) {
    Json::Value item(Json::objectValue);
    item["process_name"] = "proc" + std::to_string(i) + ".exe";
    item["avg_cpu_usage"] = 2.5;
    item["avg_gpu_usage"] = 1.0;
    item["avg_memory_mb"] = 300.0;
    item["avg_io_mbps"] = 4.0;
    item["avg_network_mbps"] = 0.5;
    item["execution_count"] = 7;
    array.append(item);
  }
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, array);
}

// ---- pure pieces

TEST(CloudExporterParts, PercentilesSelectWithoutInterpolation) {
  // The rank is k = floor((n - 1) * q) in sorted order, and the element there is returned as it
  // is. For {5,1,4,2,3} and q = 0.5, k = floor(4 * 0.5) = 2, giving 3. For {9,3}, k is 0 at both
  // quantiles, giving the smaller value. An empty list gives 0.
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  } cases[] = {
      {{}, 0.5, 0.0},
      {{7}, 0.5, 7},
      {{7}, 0.95, 7},
      {{9, 3}, 0.5, 3},
      {{9, 3}, 0.95, 3},  // k = floor(1 * 0.95) = 0
      {{5, 1, 4, 2, 3}, 0.5, 3},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(CloudExporter::Percentile(c.values, c.q), c.expected);
  std::vector<double> twenty;
  // Filled in descending order so the answer depends on ordering the values: k = floor(19 * 0.95)
  // = 18 is 19 in sorted order, but would be 2 in the order they were added.
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_DOUBLE_EQ(CloudExporter::Percentile(twenty, 0.95), 19);  // k = 18
}

TEST(CloudExporterParts, ConfirmationIsAParsedOkOrTheText) {
  // A parsed reply confirms through a top-level "ok" that is the boolean true. The string "true"
  // and an "ok" nested inside "data" do not count. The HTML case cannot be parsed, so it confirms
  // through the literal text "ok":true that it contains.
  EXPECT_TRUE(CloudExporter::ReplyConfirms(R"({"ok":true})"));
  EXPECT_TRUE(CloudExporter::ReplyConfirms(R"({"ok": true, "n": 2})"));
  EXPECT_TRUE(CloudExporter::ReplyConfirms(R"(<html>"ok":true</html>)"));
  EXPECT_FALSE(CloudExporter::ReplyConfirms(R"({"ok": false})"));
  EXPECT_FALSE(CloudExporter::ReplyConfirms(R"({"ok": "true"})"));
  EXPECT_FALSE(CloudExporter::ReplyConfirms(R"({"data": {"ok": true}})"));
  EXPECT_FALSE(CloudExporter::ReplyConfirms(""));
  // Nested past the reader's limit: no parsed answer and no exception; only
  // the text can still confirm.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_NO_THROW(EXPECT_FALSE(CloudExporter::ReplyConfirms(deep)));
  EXPECT_NO_THROW(EXPECT_TRUE(CloudExporter::ReplyConfirms(R"({"ok":true,"x":)" + deep + "}")));
}

TEST(CloudExporterParts, LoggedRepliesAreCappedAndEscaped) {
  // The input has two newlines, a carriage return and a 0x01 byte, followed by enough filler to
  // pass the cap. The hex escape ends at the 't' of "two", since that is not a hex digit.
  const std::string logged = CloudExporter::LogSafeReply("line one\nline\x01two\r\n" + std::string(5000, 'x'));
  EXPECT_EQ(logged.find('\n'), std::string::npos);
  EXPECT_EQ(logged.find('\x01'), std::string::npos);
  EXPECT_NE(logged.find("line one\\u000aline\\u0001two"), std::string::npos);
  // If each of the four control bytes grows from one character to six, that adds 20 characters,
  // well inside the allowance of 64.
  EXPECT_LE(logged.size(), 1024u + 64u);  // escapes grow a 1 KiB cut a little
}

TEST(CloudExporterParts, VersionTextsAndUtf8Repair) {
  // The text is cut at the first '-' or '+', whichever comes earlier, and surrounding blanks are
  // trimmed. "1.0+x-y" shows the order matters: cutting at '-' alone would leave "1.0+x".
  const std::pair<const char*, const char*> versions[] = {
      {"", ""}, {"1.2.3-beta+45", "1.2.3"}, {"  \t2.0 \t", "2.0"}, {"3.1.0-rc1", "3.1.0"}, {"1.0+x-y", "1.0"}};
  for (const auto& [text, cleaned] : versions) EXPECT_EQ(CleanVersionText(text), cleaned) << text;
  // A lone 0xE9 is not valid UTF-8 and is read as the single-byte form of é, becoming C3 A9. Text
  // that is already valid must come back unchanged, or a second pass would encode it twice.
  EXPECT_EQ(EnsureUtf8("Caf\xE9"), "Caf\xC3\xA9");
  EXPECT_EQ(EnsureUtf8("Caf\xC3\xA9"), "Caf\xC3\xA9");
  EXPECT_EQ(EnsureUtf8(""), "");
  Json::Value value(Json::objectValue);
  value["i"] = 3;
  // 2 to the power 40 does not fit in 32 bits, so this checks that wide integers survive the
  // conversion to double.
  value["u"] = Json::UInt64(1) << 40;
  value["d"] = 2.5;
  value["s"] = "4";
  value["b"] = true;
  EXPECT_DOUBLE_EQ(GetJsonNumberMember(value, "i"), 3);
  EXPECT_DOUBLE_EQ(GetJsonNumberMember(value, "u"), 1099511627776.0);
  EXPECT_DOUBLE_EQ(GetJsonNumberMember(value, "d"), 2.5);
  // Nothing is coerced: a numeric string, a boolean, a missing member and a value that is not an
  // object each read as 0 instead of throwing.
  EXPECT_DOUBLE_EQ(GetJsonNumberMember(value, "s"), 0);
  EXPECT_DOUBLE_EQ(GetJsonNumberMember(value, "b"), 0);
  EXPECT_DOUBLE_EQ(GetJsonNumberMember(value, "missing"), 0);
  EXPECT_DOUBLE_EQ(GetJsonNumberMember(Json::Value(5), "i"), 0);
}

TEST(CloudExporterParts, LocalHourStartsKeepBothHoursOfAnAutumnChange) {
  // POSIX zone strings give the offset with its sign reversed: EET-2 is UTC+2. Summer time runs
  // from the last Sunday of March at 03:00 to the last Sunday of October at 04:00 local time.
  const ScopedTimeZone zone("EET-2EEST,M3.5.0/3,M10.5.0/4");
  // 2026-10-25: 04:00 EEST (01:00 UTC) becomes 03:00 EET.
  EXPECT_EQ(CloudExporter::LocalHourStart(UtcSeconds(2026, 10, 25, 0, 30)), UtcSeconds(2026, 10, 25, 0, 0));
  // 00:30 UTC and 01:30 UTC are both 03:30 on the local clock that morning, once in EEST and once
  // in EET. Their hour starts must differ by an hour, or samples from two real hours would share
  // one rollup.
  EXPECT_EQ(CloudExporter::LocalHourStart(UtcSeconds(2026, 10, 25, 1, 30)), UtcSeconds(2026, 10, 25, 1, 0));
  // Spring: 03:00 EET (01:00 UTC) becomes 04:00 EEST.
  EXPECT_EQ(CloudExporter::LocalHourStart(UtcSeconds(2026, 3, 29, 1, 10)), UtcSeconds(2026, 3, 29, 1, 0));
  // With an offset of 5:30 the local hour does not begin on a UTC hour: 10:45 UTC is 16:15 local,
  // and 16:00 local is 10:30 UTC.
  const ScopedTimeZone india("IST-5:30");
  EXPECT_EQ(CloudExporter::LocalHourStart(UtcSeconds(2026, 1, 1, 10, 45)), UtcSeconds(2026, 1, 1, 10, 30));
  // Still under the Indian zone, where 23:59 UTC is already 05:29 on 2 January. The day start must
  // stay at 1 January 00:00 UTC, as days here follow UTC and hours follow local time.
  EXPECT_EQ(CloudExporter::UtcDayStart(UtcSeconds(2026, 1, 1, 23, 59)), UtcSeconds(2026, 1, 1, 0, 0));
}

// ---- the machine summary from its sources

vantorix::service::HardwareComponentEntry Component(const std::string& type, const char* properties) {
  vantorix::service::HardwareComponentEntry entry;
  entry.component_type = type;
  entry.properties = CloudStandIn::Parse(properties);
  return entry;
}

// Leaves the snapshot, the hardware fallback and the component versions unset, so a summary built
// from this alone shows what happens when those sources are absent. "--" stands for a value that
// is not known.
MachineSummarySources Sources() {
  MachineSummarySources sources;
  sources.identity.computer_name = "desk";
  sources.identity.user_name = "--";
  sources.identity.company_name = "--";
  sources.identity.user_full_name = "";
  sources.identity.installation_date = 1700000000;
  sources.identity.total_runtime_hours = 12.5;
  return sources;
}

TEST(CloudMachineSummary, IdentityMembersAndPlaceholders) {
  MachineSummarySources sources = Sources();
  sources.identity.installation_type = "new";
  const Json::Value summary = BuildMachineSummary(sources);
  EXPECT_EQ(summary["computer_name"].asString(), "desk");
  EXPECT_EQ(summary["user_name"].asString(), "--");  // kept, unlike the company
  EXPECT_FALSE(summary.isMember("company_name"));
  EXPECT_FALSE(summary.isMember("user_full_name"));
  // The identity here carries no last_seen value, so the member is left out rather than sent as
  // zero.
  EXPECT_FALSE(summary.isMember("last_seen"));
  EXPECT_EQ(summary["installation_date"].asInt64(), 1700000000);
  EXPECT_DOUBLE_EQ(summary["total_runtime_hours"].asDouble(), 12.5);
  EXPECT_EQ(summary["installation_type"].asString(), "new");
  EXPECT_FALSE(summary.isMember("component_versions"));
  // A non-empty updated_at takes precedence over the stored installation type, turning "new" into
  // "updated".
  sources.updated_at = "2026-01-01";
  EXPECT_EQ(BuildMachineSummary(sources)["installation_type"].asString(), "updated");
}

TEST(CloudMachineSummary, HardwareFromTheSnapshotWithTheStoredRowsFillingGaps) {
  MachineSummarySources sources = Sources();
  vantorix::service::HardwareSnapshot snapshot;
  snapshot.components = {
      Component("GPU", R"({"name":""})"),
      Component("GPU", R"({"name":"Radeon 7800"})"),
      Component("Memory", R"({"capacity_gb":16})"),
      Component("Memory", R"({"memory_capacity_gb":0,"capacity":16})"),
      Component("Disk", R"({"device_model":"WD Blue","type":"SSD"})"),
      Component("Disk", R"({"model":"Other","disk_type":"HDD"})"),
  };
  // A nameless GPU still counts towards gpu_count but is passed over as the primary model. A
  // memory_capacity_gb of 0 falls through to capacity, so the total is 16 + 16 = 32. The first
  // disk supplies the primary model and type, read from either spelling of the property names.
  sources.snapshot = snapshot;
  int fallbacks = 0;
  // The stored rows are consulted once, because the snapshot has no CPU. They fill that gap and
  // nothing else: the GPU model and count given here must not replace what the snapshot says.
  sources.hardware_fallback = [&] {
    ++fallbacks;
    HardwareSummary stored;
    stored.cpu_model = "Ryzen 7";
    stored.gpu_model = "not used";
    stored.gpu_count = 9;
    return stored;
  };
  const Json::Value summary = BuildMachineSummary(sources);
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(summary["gpu_model_primary"].asString(), "Radeon 7800");
  EXPECT_EQ(summary["gpu_count"].asInt(), 2);
  EXPECT_DOUBLE_EQ(summary["total_ram_gb"].asDouble(), 32);
  EXPECT_EQ(summary["disk_primary_model"].asString(), "WD Blue");
  EXPECT_EQ(summary["disk_primary_type"].asString(), "SSD");
  EXPECT_EQ(summary["disk_count"].asInt(), 2);
  EXPECT_EQ(summary["cpu_model"].asString(), "Ryzen 7");  // the one missing value
}

TEST(CloudMachineSummary, VersionsAndTheInstallerVersion) {
  MachineSummarySources sources = Sources();
  sources.component_versions = [] {
    Json::Value versions(Json::objectValue);
    // Each key is present with an empty text, meaning a component that was looked up but has no
    // version. That is a different answer from a key that is absent.
    for (const char* key : {"service", "desktop", "lhm", "updater", "smartctl", "jsoncpp"}) versions[key] = "";
    return versions;
  };
  Json::Value summary = BuildMachineSummary(sources);
  EXPECT_EQ(summary["component_versions"].size(), 6u);
  // With no installer version in the identity, the service's component version is used instead. An
  // empty text is carried over as an empty string, while a missing service version gives null.
  EXPECT_TRUE(summary["installer_version"].isString());
  EXPECT_EQ(summary["installer_version"].asString(), "");

  sources.component_versions = [] { return Json::Value(Json::objectValue); };
  summary = BuildMachineSummary(sources);
  EXPECT_TRUE(summary["installer_version"].isNull());
  EXPECT_TRUE(summary["component_versions"]["service"].isNull());
  EXPECT_TRUE(summary["component_versions"].isMember("service"));

  sources.identity.installer_version = "2.0.0";
  // A version source that throws must not cost the whole summary. The exception is contained,
  // component_versions is left out, and the installer version from the identity still goes
  // through.
  sources.component_versions = []() -> Json::Value { throw std::runtime_error("unreadable"); };
  summary = BuildMachineSummary(sources);
  EXPECT_EQ(summary["installer_version"].asString(), "2.0.0");
  EXPECT_FALSE(summary.isMember("component_versions"));
}

// ---- against the stand-in

class CloudExporterTest : public testing::CheDbTest {
 protected:
  void SetUp() override {
    CheDbTest::SetUp();
    ASSERT_TRUE(server_.Ready());
    config_.CLOUD_BASE_URL = server_.BaseUrl();
    // An hour between probes keeps them rare in tests that are not about them; the probe test
    // shortens this to 10 s.
    config_.CLOUD_CONNECTIVITY_CHECK_INTERVAL_S = 3600;
    Publish();
    server_.Route(kRollup, {kOk});
    server_.Route(kSignatures, {kOk});
    // The method prefix gives OPTIONS its own reply, so tests can reroute POST replies without
    // changing the probe. The 405 is deliberate: an answer of any status shows that the endpoint
    // is reachable.
    server_.Route(std::string("OPTIONS ") + kRollup, {R"({"status":405,"body":""})"});
  }
  // The exporter goes before the engine because its signature callback reads engine_. The base
  // fixture is torn down last, after the users of the database are gone. The configuration is a
  // process-wide singleton, so it is reset to defaults to keep this test's address from reaching
  // the next one.
  void TearDown() override {
    exporter_.reset();
    engine_.reset();
    ConfigManager::GetInstance().PublishForTesting(ServiceConfig{});
    CheDbTest::TearDown();
  }
  // config_ is a private copy, so a change to it has no effect until this is called.
  void Publish() { ConfigManager::GetInstance().PublishForTesting(config_); }
  // The exporter on the test's clock, reporting to an engine that is not
  // running (its counters are what the test reads).
  CloudExporter& Exporter() {
    // Both objects are built on first use so a test can replace clock_ or change the configuration
    // beforehand. They are handed *clock_ itself and follow its later changes, so clock_ must not
    // be replaced once either exists.
    if (!engine_) engine_ = CHEEngine::CreateForTesting(*clock_);
    if (!exporter_) {
      exporter_ = std::make_unique<CloudExporter>(*clock_);
      exporter_->ReportTo(engine_->SharedCloudCounters(),
                          [this] { return engine_->GetBehavioralSignaturesJson(CloudExporter::kMaxSignatures); });
    }
    return *exporter_;
  }
  // Tests read the server's requests and the counters straight after this call, without waiting:
  // the probe, the rollup and the signature upload that a sample sets off are finished when
  // AddSample returns.
  void Sample(double cpu = 40.0, const std::string& state = "Working") {
    Exporter().AddSample(cpu, 10.0, 55.0, 3.0, 1.5, 60.0, 50.0, state);
  }
  // Database writes may go through the queue, so a test waits here before reading rows that such a
  // write changes.
  void Drain() { ASSERT_TRUE(queue()->WaitForDrain(20000)); }

  // Local time equals UTC unless a test nests another zone, which keeps expected hour starts easy
  // to read. Member order matters too: clock_ is declared before engine_ and exporter_, so it
  // outlives them.
  ScopedTimeZone zone_{"UTC0"};
  CloudStandIn server_;
  ServiceConfig config_;
  std::unique_ptr<ManualClock> clock_ = std::make_unique<ManualClock>(Utc(2026, 6, 10, 10, 0));
  std::unique_ptr<CHEEngine> engine_;
  std::unique_ptr<CloudExporter> exporter_;
};

TEST_F(CloudExporterTest, TheFirstSampleIsFlushedWithTheSummaryAndTheNextWaitsForTheHour) {
  Sample(42.0);
  const auto rollups = Posts(server_, kRollup);
  ASSERT_EQ(rollups.size(), 1u);
  EXPECT_EQ(rollups[0].headers.at("user-agent"), "Vantorix/CHE-Exporter");
  EXPECT_NE(rollups[0].headers.at("content-type").find("application/json"), std::string::npos);
  const Json::Value body = Body(rollups[0]);
  EXPECT_EQ(body["sample_count"].asUInt64(), 1u);
  EXPECT_EQ(body["state"].asString(), "Working");
  // ts_hour is the start of the hour in milliseconds, whereas UtcSeconds and HourStart() work in
  // seconds.
  EXPECT_EQ(body["ts_hour"].asInt64(), UtcSeconds(2026, 6, 10, 10, 0) * 1000);
  EXPECT_DOUBLE_EQ(body["cpu_p50"].asDouble(), 42.0);
  EXPECT_DOUBLE_EQ(body["cpu_p95"].asDouble(), 42.0);
  // AddSample takes no separate read and write or up and down figures, so each pair of members
  // carries the same number.
  EXPECT_EQ(body["disk_r_mb_p95"], body["disk_w_mb_p95"]);
  EXPECT_EQ(body["net_up_mb_p95"], body["net_dn_mb_p95"]);
  EXPECT_FALSE(body.isMember("gpu_temp_c_p95"));
  EXPECT_TRUE(std::regex_match(body["bucket_key"].asString(), std::regex("cpu_[a-z0-9_]+_gpu_[a-z0-9_]+_[a-z0-9_]+")));
  EXPECT_EQ(body["machine_hash"].asString(), Scalar("SELECT machine_id FROM machine_identity"));
  ASSERT_TRUE(body["machine"].isObject());
  EXPECT_EQ(body["machine"]["component_versions"]["service"].asString(), VANTORIX_VERSION);
  EXPECT_EQ(body["machine"]["component_versions"]["jsoncpp"].asString(), JSONCPP_VERSION_STRING);
  EXPECT_EQ(body["machine"]["component_versions"]["desktop"].asString(), "");
  EXPECT_TRUE(Exporter().StartupFlushDone());
  EXPECT_FALSE(Exporter().MachineSummaryPending());
  EXPECT_EQ(engine_->GetCloudCounters().rollup_flushes, 1);
  EXPECT_EQ(Exporter().SampleCount("Working"), 0u);

  // 10:10 is still in the hour of the start-up flush, so this sample is held rather than sent.
  clock_->Advance(10min);
  Sample();
  EXPECT_EQ(Posts(server_, kRollup).size(), 1u);
  EXPECT_EQ(Exporter().SampleCount("Working"), 1u);
}

TEST_F(CloudExporterTest, HourlyFlushesAcrossADaylightSavingChange) {
  // Nested over the fixture's UTC0. The local clock shows hour 3 both before and after the change,
  // so a schedule that compared hour numbers would miss the new hour; comparing hour starts does
  // not.
  const ScopedTimeZone zone("EET-2EEST,M3.5.0/3,M10.5.0/4");
  clock_ = std::make_unique<ManualClock>(Utc(2026, 10, 25, 0, 10));  // 03:10 EEST
  Sample(10.0);                                                      // the start-up flush
  clock_->Advance(10min);
  Sample(20.0, "Gaming");
  Sample(30.0, "Gaming");
  ASSERT_EQ(Posts(server_, kRollup).size(), 1u);
  clock_->Advance(45min);  // 04:05 EEST is 03:05 EET: a new local hour
  // The sample that notices the new hour goes with the hour that ended.
  Sample(40.0, "Gaming");
  auto rollups = Posts(server_, kRollup);
  ASSERT_EQ(rollups.size(), 2u);
  Json::Value body = Body(rollups[1]);
  EXPECT_EQ(body["state"].asString(), "Gaming");
  EXPECT_EQ(body["ts_hour"].asInt64(), UtcSeconds(2026, 10, 25, 0, 0) * 1000);
  EXPECT_EQ(body["sample_count"].asUInt64(), 3u);
  // The samples are 20, 30 and 40. The ranks are floor(2 * 0.5) = 1 and floor(2 * 0.95) =
  // floor(1.9) = 1, so both percentiles are 30. The start-up sample of 10 was already sent and
  // plays no part.
  EXPECT_DOUBLE_EQ(body["cpu_p50"].asDouble(), 30.0);
  EXPECT_DOUBLE_EQ(body["cpu_p95"].asDouble(), 30.0);
  EXPECT_EQ(Exporter().HourStart(), UtcSeconds(2026, 10, 25, 1, 0));
  EXPECT_EQ(Exporter().SampleCount("Gaming"), 0u);

  // A failed hourly upload still drops the hour's samples.
  server_.Route(kRollup, {R"({"status":502,"body":"bad gateway"})"});
  // Taken at 01:05 UTC and held. The next sample, at 02:05, triggers the upload, which is labelled
  // with the hour that ended, 01:00.
  Sample(50.0);
  clock_->Advance(1h);
  Sample(60.0);
  rollups = Posts(server_, kRollup);
  ASSERT_EQ(rollups.size(), 3u);
  EXPECT_EQ(Body(rollups[2])["ts_hour"].asInt64(), UtcSeconds(2026, 10, 25, 1, 0) * 1000);
  EXPECT_EQ(Exporter().SampleCount("Working"), 0u);
  // The start-up flush and the first hourly one count. The upload answered with 502 reached the
  // server as a third POST but is not a flush.
  EXPECT_EQ(engine_->GetCloudCounters().rollup_flushes, 2);
}

TEST_F(CloudExporterTest, AWallClockSetBackStartsNoHourlyFlush) {
  Sample();
  Sample();
  // The hour start moves back from 10:00 to 08:00. A flush needs a later hour, not merely a
  // different one, so the second and third samples stay held.
  clock_->SetWall(Utc(2026, 6, 10, 8, 30));
  Sample();
  EXPECT_EQ(Posts(server_, kRollup).size(), 1u);
  EXPECT_EQ(Exporter().SampleCount("Working"), 2u);
}

TEST_F(CloudExporterTest, EarlyUploadsStayWithinTheDailyAndIntervalLimits) {
  // The loop below steps 61 s, just past this interval, so the daily limit is what stops the
  // fourth request.
  config_.OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S = 60;
  Publish();
  Sample();  // the start-up flush
  for (int i = 0; i < 4; ++i) {
    clock_->Advance(61s);
    Exporter().RequestOpportunisticFlush();
    Sample();
  }
  // One start-up flush plus three early uploads make four.
  EXPECT_EQ(Posts(server_, kRollup).size(), 4u);  // the fourth of the day is refused
  EXPECT_EQ(Exporter().OpportunisticSentToday(), 3);
  // The last accepted upload was in the third pass, one step of 61 s before the refused one. A
  // refusal does not move the time from which the interval is measured.
  EXPECT_EQ(Exporter().OpportunisticLastMs(), clock_->UnixMilliseconds() - 61'000);
  EXPECT_EQ(Exporter().SampleCount("Working"), 1u);  // the refused request's sample waits

  // The next UTC day counts afresh; a request within the interval is refused.
  clock_->SetWall(Utc(2026, 6, 11, 0, 30));
  Sample();  // an hourly flush into the new hour
  Exporter().RequestOpportunisticFlush();
  Sample();
  EXPECT_EQ(Exporter().OpportunisticSentToday(), 1);
  // The clock has not moved since the upload just made, so the 60 s interval refuses this request
  // although the daily count is only 1.
  Exporter().RequestOpportunisticFlush();
  Sample();
  EXPECT_EQ(Exporter().OpportunisticSentToday(), 1);
  EXPECT_EQ(Exporter().SampleCount("Working"), 1u);

  // Disabled: nothing is sent and the request is not remembered.
  config_.OPPORTUNISTIC_EXPORT_ENABLE = false;
  Publish();
  // Two minutes clears the 60 s interval, so after re-enabling, a remembered request would be sent
  // by the last sample. The three held samples are the earlier refused one, the one taken while
  // disabled and the one after it.
  clock_->Advance(2min);
  Exporter().RequestOpportunisticFlush();
  Sample();
  config_.OPPORTUNISTIC_EXPORT_ENABLE = true;
  Publish();
  Sample();
  EXPECT_EQ(Exporter().OpportunisticSentToday(), 1);
  EXPECT_EQ(Exporter().SampleCount("Working"), 3u);
}

TEST_F(CloudExporterTest, AFailedEarlyUploadKeepsItsSamplesAndCounters) {
  config_.OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S = 60;
  Publish();
  Sample();
  // The body claims success but the status is 503; the status decides, so this is a failed
  // delivery.
  server_.Route(kRollup, {R"({"status":503,"body":"{\"ok\":true}"})"});
  clock_->Advance(61s);
  Exporter().RequestOpportunisticFlush();
  Sample();
  EXPECT_EQ(Posts(server_, kRollup).size(), 2u);
  // A failure uses up neither the daily allowance nor the interval, and the sample stays for a
  // later upload. This differs from an hourly flush, whose samples are dropped even when the
  // upload fails.
  EXPECT_EQ(Exporter().OpportunisticSentToday(), 0);
  EXPECT_EQ(Exporter().OpportunisticLastMs(), 0);
  EXPECT_EQ(Exporter().SampleCount("Working"), 1u);
  EXPECT_EQ(engine_->GetCloudCounters().rollup_flushes, 1);
}

TEST_F(CloudExporterTest, AnErrorReplyIsAFailureAndTheSummaryComesAgain) {
  // The body contains the very text that would confirm a reply, so this checks that an error
  // status is judged before the body.
  server_.Route(kRollup, {R"({"status":502,"body":"<html>\"ok\":true</html>"})"});
  Sample();
  auto counters = engine_->GetCloudCounters();
  EXPECT_EQ(counters.last_failure_ms, clock_->UnixMilliseconds());
  EXPECT_EQ(counters.last_success_ms, 0);
  EXPECT_EQ(counters.rollup_flushes, 0);
  EXPECT_TRUE(Exporter().MachineSummaryPending());
  EXPECT_TRUE(Posts(server_, kSignatures).empty());

  server_.Route(kRollup, {kOk});
  clock_->Advance(1h);
  Sample();  // an hourly flush of this one sample: the start-up one was dropped
  auto rollups = Posts(server_, kRollup);
  ASSERT_EQ(rollups.size(), 2u);
  // The machine summary stays pending until a rollup carrying it is delivered, so it rides along
  // again here. The third rollup goes without it.
  EXPECT_TRUE(Body(rollups[1])["machine"].isObject());
  EXPECT_FALSE(Exporter().MachineSummaryPending());
  EXPECT_EQ(engine_->GetCloudCounters().last_success_ms, clock_->UnixMilliseconds());
  Sample();
  clock_->Advance(1h);
  Sample();
  rollups = Posts(server_, kRollup);
  ASSERT_EQ(rollups.size(), 3u);
  EXPECT_FALSE(Body(rollups[2]).isMember("machine"));
}

TEST_F(CloudExporterTest, SignaturesFollowAConfirmedRollupAndAreNotResentUnchangedWithinSixHours) {
  // The space after the colon means the compact text "ok":true is absent, so confirmation has to
  // come from parsing the reply.
  server_.Route(kSignatures, {R"({"status":200,"body":"{\"ok\": true}"})"});
  Exporter().SetSignatureSource([] { return SignatureArray(30); });
  Sample();
  auto signatures = Posts(server_, kSignatures);
  ASSERT_EQ(signatures.size(), 1u);
  EXPECT_EQ(signatures[0].headers.at("user-agent"), "Vantorix/CHE-Exporter");
  const Json::Value body = Body(signatures[0]);
  ASSERT_TRUE(body.isArray());
  // The source offers 31 entries: the nameless one is skipped and the 30 usable ones are cut to
  // 20, in source order, ending at proc19.exe.
  ASSERT_EQ(body.size(), 20u);
  const Json::Value& first = body[0];
  EXPECT_EQ(first["executable"].asString(), "proc0.exe");
  EXPECT_EQ(first["state"].asString(), "Working");
  EXPECT_EQ(first["bucket_key"], Body(Posts(server_, kRollup)[0])["bucket_key"]);
  // The source holds averages, and these are placed in the percentile members as they are:
  // avg_cpu_usage becomes cpu_p95 and avg_memory_mb becomes mem_mb_p50. execution_count becomes
  // support_count, and the duration, which the source lacks, is sent as 0.
  EXPECT_DOUBLE_EQ(first["cpu_p95"].asDouble(), 2.5);
  EXPECT_DOUBLE_EQ(first["mem_mb_p50"].asDouble(), 300.0);
  EXPECT_EQ(first["support_count"].asInt(), 7);
  EXPECT_DOUBLE_EQ(first["median_duration_s"].asDouble(), 0.0);
  EXPECT_EQ(body[19]["executable"].asString(), "proc19.exe");

  // In each pass the first sample notices the new hour and triggers the rollup; the second is held
  // for the next one. The rollups total 1 + 6 = 7.
  for (int hour = 1; hour <= 6; ++hour) {
    clock_->Advance(1h);
    Sample();
    Sample();
  }
  // Five hourly rollups with the same body unsent; the sixth hour after the
  // confirmed upload sends it again.
  EXPECT_EQ(Posts(server_, kRollup).size(), 7u);
  // The limit is inclusive: at exactly six hours after the confirmed upload the unchanged body
  // goes out again.
  EXPECT_EQ(Posts(server_, kSignatures).size(), 2u);
}

TEST_F(CloudExporterTest, UnconfirmedSignaturesAreSentAgainAtTheNextRollup) {
  // Status 200 alone is not enough: without "ok" being true the body is not remembered as sent, so
  // each of the three rollups is followed by the same signatures.
  server_.Route(kSignatures, {R"({"status":200,"body":"{\"ok\":false}"})"});
  Exporter().SetSignatureSource([] { return SignatureArray(2); });
  Sample();
  clock_->Advance(1h);
  Sample();
  Sample();
  clock_->Advance(1h);
  Sample();
  EXPECT_EQ(Posts(server_, kSignatures).size(), 3u);
  EXPECT_EQ(Body(Posts(server_, kSignatures)[0]).size(), 2u);
}

TEST_F(CloudExporterTest, TheProbeRunsOncePerIntervalAndAnyAnswerIsReachable) {
  config_.CLOUD_CONNECTIVITY_CHECK_INTERVAL_S = 10;
  Publish();
  // Samples fall at 0, 3, ... 27 s. With a 10 s interval the probe after 0 s is due at 10 and runs
  // with the sample at 12; the next is due at 22 and runs at 24. The clock ends at 30 s, so the
  // last good probe lies 6 s back.
  for (int i = 0; i < 10; ++i) {
    Sample();
    clock_->Advance(3s);
  }
  EXPECT_EQ(Probes(server_), 3u);  // at 0, 12 and 24 s
  EXPECT_EQ(engine_->GetCloudCounters().conn_last_ok_ms, clock_->UnixMilliseconds() - 6000);
  const Json::Value status = CloudStandIn::Parse(engine_->GetCloudStatusJson());
  EXPECT_TRUE(status["cloud_ok"].asBool());
  for (const Request& request : server_.RequestsTo(kRollup)) {
    if (request.method == "OPTIONS") {
      EXPECT_EQ(request.headers.at("user-agent"), "Vantorix/1.0");
    }
  }
}

TEST_F(CloudExporterTest, AnEndpointThatIsNotThereIsUnreachableAndTheRollupFails) {
  // A port that was just free: nothing listens there.
  std::string base;
  {
    // Constructed for its address alone; leaving the scope closes it, so later connections to that
    // address should be refused.
    CloudStandIn gone;
    ASSERT_TRUE(gone.Ready());
    base = gone.BaseUrl();
  }
  config_.CLOUD_BASE_URL = base;
  config_.CLOUD_CONNECTIVITY_TIMEOUT_MS = 250;
  Publish();
  Sample();
  const auto counters = engine_->GetCloudCounters();
  EXPECT_EQ(counters.conn_last_ok_ms, 0);
  EXPECT_EQ(counters.conn_last_err_ms, clock_->UnixMilliseconds());
  EXPECT_EQ(counters.last_failure_ms, clock_->UnixMilliseconds());
  // Start-up gets one attempt. Failing does not leave it open, so the next try follows the normal
  // schedule, while the summary stays pending for whichever rollup gets through.
  EXPECT_TRUE(Exporter().StartupFlushDone());
  EXPECT_TRUE(Exporter().MachineSummaryPending());
}

TEST_F(CloudExporterTest, TheSummaryRefreshesLastSeenWithoutCreditingRunningTime) {
  // Real time, not the fixture's frozen clock, so the session inserted below looks active with a
  // heartbeat 50 s ago. That is the situation in which running time could be credited by mistake.
  const std::int64_t now = SystemClock().UnixSeconds();
  ASSERT_TRUE(
      db()->ExecuteBound("INSERT INTO machine_sessions (start_time, is_active, last_heartbeat) VALUES (?, 1, ?)",
                         {now - 500, now - 50})
          .success);
  // 5 is a value that any real timestamp exceeds, and 2.25 is exact in binary, so the comparison
  // of its text below is reliable.
  ASSERT_TRUE(db()->ExecuteSQL("UPDATE machine_identity SET last_seen = 5, total_runtime_hours = 2.25").success);
  for (int i = 0; i < 20; ++i) Sample();
  Drain();
  EXPECT_EQ(Rows("SELECT last_seen > 5, total_runtime_hours FROM machine_identity")[0],
            (std::vector<std::string>{"1", "2.25"}));
}

TEST_F(CloudExporterTest, IdentityTextsAreRepairedAndASnapshotChangeSendsTheSummaryAgain) {
  // The cast stores the raw bytes of "Caf" followed by 0xE9, which is not valid UTF-8, in a text
  // column. The empty installer_version makes the summary fall back to the service version set in
  // the registry below.
  ASSERT_TRUE(db()->ExecuteSQL("UPDATE machine_identity SET computer_name = CAST(X'436166E9' AS TEXT), "
                               "company_name = 'Acme', installer_version = ''")
                  .success);
  vantorix::platform::RegistryKey components;
  ASSERT_EQ(vantorix::platform::RegistryKey::Create("SOFTWARE\\Vantorix\\Components", &components), 0);
  ASSERT_EQ(components.SetString("Service", "3.1.0-rc1"), 0);
  // The return value tells whether the summary was rebuilt: true the first time, then false while
  // the snapshot it was built from is unchanged.
  ASSERT_TRUE(Exporter().RefreshMachineSummary());
  Json::Value summary = CloudStandIn::Parse(Exporter().MachineSummaryJson());
  EXPECT_EQ(summary["computer_name"].asString(), "Caf\xC3\xA9");
  EXPECT_EQ(summary["company_name"].asString(), "Acme");
  EXPECT_EQ(summary["component_versions"]["service"].asString(), "3.1.0");
  EXPECT_EQ(summary["installer_version"].asString(), "3.1.0");
  EXPECT_FALSE(Exporter().RefreshMachineSummary());  // same (absent) snapshot

  // A stored snapshot changes the key: a flush within the hour follows.
  Sample();  // start-up
  Sample();
  ASSERT_EQ(Posts(server_, kRollup).size(), 1u);
  const std::string machine = Scalar("SELECT machine_id FROM machine_identity");
  ASSERT_TRUE(db()->ExecuteBound("INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, "
                                 "snapshot_hash, change_detected) VALUES ('s1', ?, 1, 'h1', 1)",
                                 {DbValue(machine)})
                  .success);
  ASSERT_TRUE(db()->ExecuteSQL("INSERT INTO hardware_components (snapshot_id, component_type, model, "
                               "properties) VALUES ('s1', 'CPU', 'Ryzen 9 7950X', '{\"name\":\"Ryzen 9 7950X\"}')")
                  .success);
  // This sample finds the new snapshot, rebuilds the summary and flushes at once instead of
  // waiting for the hour. The upload holds two samples, this one and the one held before the
  // insert.
  Sample();
  const auto rollups = Posts(server_, kRollup);
  ASSERT_EQ(rollups.size(), 2u);
  const Json::Value body = Body(rollups[1]);
  EXPECT_EQ(body["sample_count"].asUInt64(), 2u);
  EXPECT_EQ(body["machine"]["cpu_model"].asString(), "Ryzen 9 7950X");
  // rfind with position 0 can match only at the start, so this is a prefix test. The CPU part is
  // lower-cased, joined with underscores and loses the trailing X of 7950X.
  EXPECT_EQ(body["bucket_key"].asString().rfind("cpu_ryzen_9_7950_gpu_", 0), 0u);
  EXPECT_EQ(Exporter().SampleCount("Working"), 0u);
}

TEST_F(CloudExporterTest, StoredComponentsFillTheHardwareSummary) {
  EXPECT_EQ(LoadHardwareSummary().gpu_count, 0);
  const std::string machine = Scalar("SELECT machine_id FROM machine_identity");
  // ?1 appears in both rows, so one bound machine id serves the two snapshots.
  ASSERT_TRUE(db()->ExecuteBound("INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, snapshot_hash) "
                                 "VALUES ('a', ?1, 'ha'), ('b', ?1, 'hb')",
                                 {DbValue(machine)})
                  .success);
  // The parts are spread over both snapshots: the GPU and memory exist only in 'a', while each
  // snapshot has a CPU and a disk. The summary must therefore draw on more than one snapshot; the
  // disk count of 2 spans both, and 'b' supplies the CPU and the primary disk.
  ASSERT_TRUE(db()->ExecuteSQL("INSERT INTO hardware_components (snapshot_id, component_type, component_index, "
                               "model, memory_capacity_gb, disk_type) VALUES "
                               "('a', 'CPU', 0, 'Old CPU', NULL, NULL), ('b', 'CPU', 0, 'New CPU', NULL, NULL), "
                               "('a', 'GPU', 0, 'GPU A', NULL, NULL), ('a', 'Memory', 0, NULL, 31.5, NULL), "
                               "('a', 'Disk', 1, 'Second', NULL, 'HDD'), ('b', 'Disk', 0, 'First', NULL, 'NVMe')")
                  .success);
  const HardwareSummary summary = LoadHardwareSummary();
  EXPECT_EQ(summary.cpu_model, "New CPU");
  EXPECT_EQ(summary.gpu_model, "GPU A");
  EXPECT_EQ(summary.gpu_count, 1);
  EXPECT_DOUBLE_EQ(summary.memory_gb, 31.5);
  EXPECT_EQ(summary.disk_count, 2);
  EXPECT_EQ(summary.disk_model, "First");
  EXPECT_EQ(summary.disk_type, "NVMe");
}

TEST_F(CloudExporterTest, NoIdentityRowSendsAnUnknownMachineWithoutASummary) {
  // Without this row there is no machine id and nothing to summarise. The rollup is still sent,
  // with "m_unknown" as the hash and "unk" in each part of the bucket key.
  ASSERT_TRUE(db()->ExecuteSQL("DELETE FROM machine_identity").success);
  Sample();
  const auto rollups = Posts(server_, kRollup);
  ASSERT_EQ(rollups.size(), 1u);
  const Json::Value body = Body(rollups[0]);
  EXPECT_EQ(body["machine_hash"].asString(), "m_unknown");
  EXPECT_FALSE(body.isMember("machine"));
  EXPECT_EQ(body["bucket_key"].asString(), "cpu_unk_gpu_unk_unk");
}

// ---- the engine's state step

TEST_F(CloudExporterTest, TheEnginesStateStepFeedsTheExporterAndCountsTheFlush) {
  // This test runs an engine with its own clock and exporter; the fixture's exporter is not
  // created. The uploads still reach server_ because the address comes from the published
  // configuration. The clock is declared first so that it outlives the engine.
  ManualClock clock(Utc(2026, 6, 10, 10, 0));
  auto engine = CHEEngine::CreateForTesting(clock);
  ASSERT_TRUE(engine->Initialize(nullptr, db()));
  Drain();
  ASSERT_TRUE(engine->Start());
  for (int i = 0; i < 10; ++i) {
    CHEEngine::TelemetryBatch batch;
    batch.metrics = {{"CPU", "Overall", "utilization_percent", 30.0 + i},
                     {"Memory", "Overall", "utilization_percent", 45.0},
                     {"Disk", "C", "read_speed", 2.0},
                     {"Disk", "C", "write_speed", 6.0}};
    engine->ProcessTelemetryBatch(batch);
  }
  ASSERT_TRUE(engine->WaitUntilDrained(120s));
  // The flush happens on the engine's side, not inside a call made here, so the counter is polled
  // until it shows one flush before the requests are read.
  ASSERT_TRUE(vantorix::testing::WaitUntil([&] { return engine->GetCloudCounters().rollup_flushes == 1; }, 60s));
  const auto rollups = Posts(server_, kRollup);
  ASSERT_EQ(rollups.size(), 1u);
  const Json::Value body = Body(rollups[0]);
  EXPECT_EQ(body["sample_count"].asUInt64(), 1u);
  // Ten batches carry CPU values from 30 to 39 but yield one sample, holding the latest value, 30
  // + 9 = 39, rather than the mean of 34.5.
  EXPECT_DOUBLE_EQ(body["cpu_p50"].asDouble(), 39.0);
  EXPECT_DOUBLE_EQ(body["ram_p50"].asDouble(), 45.0);
  // The batch has 2.0 read and 6.0 write. The sample's single disk figure is 6.0, neither the read
  // speed nor the sum of 8.0, and it is reported under the read member as well.
  EXPECT_DOUBLE_EQ(body["disk_r_mb_p95"].asDouble(), 6.0);
  EXPECT_EQ(body["state"].asString(), engine->GetCurrentActivity());
  EXPECT_EQ(body["machine"]["component_versions"]["service"].asString(), VANTORIX_VERSION);
  // The counters are stored in the database too, with the one flush and its one sample.
  EXPECT_EQ(Scalar("SELECT rollup_flushes FROM che_cloud_stats"), "1");
  EXPECT_EQ(Scalar("SELECT rollup_samples FROM che_cloud_stats"), "1");
  engine->Stop();
}

}  // namespace
}  // namespace Vantorix::CHE
