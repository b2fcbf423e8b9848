// The settings, alert and service-stop routes on the running
// service, after its first-run submission.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>

#include "http-server/http_test_client.h"
#include "service-engine-e2e/service_sandbox.h"
#include "support/build_paths.h"
#include "support/parse_json.h"

namespace {

using vantorix::testing::ParseJson;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::Curl;
using vantorix::testing::HttpAnswer;
using vantorix::testing::InOrder;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

using vantorix::testing::kHttpPort;

// The running service, its HTTP server listening and its identity set.
int StartAndSubmitIdentity(ServiceSandbox& sandbox) {
  sandbox.InstallUi("ui-folder/dist");
  const int pid = sandbox.StartFromConsole();
  // EXPECT, since ASSERT needs a function returning void. A failed start is recorded here and the
  // pid still returned, so callers assert on it themselves.
  EXPECT_GT(pid, 0);
  // The form below needs a listening socket. The log is polled every 100 ms for up to 30 s, and
  // printed if the line doesn't come.
  EXPECT_TRUE(WaitUntil(
      [&] { return sandbox.Log("service_main").find("HTTP server listening on port 8123") != std::string::npos; }, 30s,
      100ms))
      << sandbox.Log("service_main");
  // curl's -d makes this a form-encoded POST, in which the plus stands for a space: "Jo Doe".
  const HttpAnswer identity = Curl(kHttpPort, "/first-run", {"-d", "company_name=Acme&user_full_name=Jo+Doe"});
  EXPECT_EQ(identity.status, 200) << identity.head << identity.body;
  return pid;
}

// extra is taken by value, so the appended options stay out of the caller's vector. curl reads a
// --data-binary argument starting with @ as a file name, so body must not begin with one.
HttpAnswer PostJson(const std::string& path, const std::string& body, std::vector<std::string> extra = {}) {
  extra.insert(extra.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  return Curl(kHttpPort, path, extra);
}

// One statement on the service's database, as another writer would run it.
bool Execute(const ServiceSandbox& sandbox, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing database fails here instead of being made as an empty
  // file.
  bool ok = sqlite3_open_v2(sandbox.Database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    // The service writes to the same file. Waiting up to 10 s for its lock keeps a brief overlap
    // from failing the statement with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Runs on failure too: a failed open can still leave a handle to release, and closing a null one
  // does nothing.
  sqlite3_close(db);
  return ok;
}

TEST(EngineRoutesE2e, SettingsAndAlertActionsChangeTheRunningService) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  const int pid = StartAndSubmitIdentity(sandbox);
  ASSERT_GT(pid, 0);

  // Settings: the two lines change and the answer is the settings document.
  const HttpAnswer changed = PostJson("/api/config", R"({"LANGUAGE":"el","CPU_TEMP_THRESHOLD":90})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const Json::Value document = ParseJson(changed.body);
  EXPECT_EQ(document["values"]["LANGUAGE"].asString(), "el");
  // asString also converts numbers, so this holds whether the 90 comes back as a number or as
  // text.
  EXPECT_EQ(document["values"]["CPU_TEMP_THRESHOLD"].asString(), "90");
  EXPECT_EQ(document["options"].size(), 11u);
  std::string config = sandbox.ConfigText();
  // The newlines on both sides pin the whole line: CPU_TEMP_THRESHOLD=900, or a longer key ending
  // in LANGUAGE, would not match.
  EXPECT_THAT(config, HasSubstr("\nLANGUAGE=el\n"));
  EXPECT_THAT(config, HasSubstr("\nCPU_TEMP_THRESHOLD=90\n"));
  // In turn: an unknown key, an object where a plain value belongs, a threshold of 500, and a
  // value whose JSON \n decodes to a line break, which written as it is would add an HTTP_PORT
  // line to the file.
  for (const char* body : {R"({"NOT_A_SETTING":"1"})", R"({"LANGUAGE":{"value":"en"}})",
                           R"({"CPU_TEMP_THRESHOLD":500})", R"({"LANGUAGE":"en\nHTTP_PORT=1"})"}) {
    EXPECT_EQ(PostJson("/api/config", body).status, 400) << body;
  }
  // The whole text is compared with the copy taken after the first change, so a refused post that
  // wrote even part of its change shows.
  EXPECT_EQ(sandbox.ConfigText(), config);
  // Two posts at once, of different keys: both land.
  std::thread first([] { EXPECT_EQ(PostJson("/api/config", R"({"GPU_TEMP_THRESHOLD":75})").status, 200); });
  std::thread second([] { EXPECT_EQ(PostJson("/api/config", R"({"DATE_FORMAT":"ymd"})").status, 200); });
  first.join();
  second.join();
  // Read after both joins, when both posts have been answered. If one had rewritten the file from
  // a copy read before the other's write, a line would be missing here.
  config = sandbox.ConfigText();
  EXPECT_THAT(config, HasSubstr("\nGPU_TEMP_THRESHOLD=75\n"));
  EXPECT_THAT(config, HasSubstr("\nDATE_FORMAT=ymd\n"));
  EXPECT_THAT(config, HasSubstr("\nLANGUAGE=el\n"));

  // Alert actions on a row of the service's alerts table.
  ASSERT_TRUE(Execute(sandbox,
                      "INSERT INTO alerts (alert_id, component_type, component_id, alert_type, severity, title) "
                      "VALUES ('e2e-alert', 'CPU', 'cpu0', 'anomaly', 'critical', 'CPU hot')"));
  const HttpAnswer suppressed = PostJson("/api/alerts/e2e-alert/suppress", R"({"days":3})");
  EXPECT_EQ(suppressed.status, 200) << suppressed.body;
  EXPECT_EQ(suppressed.body, R"({"success":true})");
  // Polled, because the answer may come before the row shows the change.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return sandbox.QueryInt("SELECT count(*) FROM alerts WHERE alert_id = 'e2e-alert' AND status = 'suppressed'") ==
               1;
      },
      20s, 100ms));
  const long long ahead = sandbox.QueryInt(
      "SELECT suppressed_until - CAST(strftime('%s','now') AS INTEGER) FROM alerts WHERE alert_id = 'e2e-alert'");
  // 3 days are 3 * 86400 = 259200 s. The 60 s either way cover the time between the post and this
  // query.
  EXPECT_LE(std::llabs(ahead - 259200), 60) << ahead;
  // The alert exists, so the 400 is about the action's name.
  const HttpAnswer unknown = PostJson("/api/alerts/e2e-alert/Dismiss", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"Unknown action"})");

  EXPECT_EQ(sandbox.Stop().exit_code, 0);
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));
}

TEST(EngineRoutesE2e, AVerdictThroughTheFeedbackRouteIsStoredAgainstItsAlert) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  const int pid = StartAndSubmitIdentity(sandbox);
  ASSERT_GT(pid, 0);
  // Verdicts are stored once the engine holds the database.
  ASSERT_TRUE(WaitUntil(
      [&] { return sandbox.Log("service_main").find("[CHE] CHE Engine started successfully") != std::string::npos; },
      60s, 100ms))
      << sandbox.Log("service_main");
  // The feedback post carries just the alert's id and the verdict. The CPU component and the
  // cpu_usage metric expected in the stored row are those of this alert, the metric standing in
  // its technical_details.
  ASSERT_TRUE(Execute(sandbox,
                      "INSERT INTO alerts (alert_id, component_type, component_id, alert_type, severity, title, "
                      "technical_details) VALUES ('e2e-alarm', 'CPU', 'GLOBAL', 'anomaly', 'critical', 'CPU usage "
                      "high', 'metric=cpu_usage, value=95, reference=85')"));
  const HttpAnswer answer =
      PostJson("/api/che/anomaly-feedback", R"({"anomalyId":"e2e-alarm","feedback":"incorrect"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"status":"accepted"})");
  // The verdict's row, and the row of its analysis, which had one verdict
  // and so proposes nothing.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Equality with 1 also fails on a verdict stored twice. The second count is not filtered
        // by alert, so an additional analysis row with no adjustments would fail it too.
        return sandbox.QueryInt(
                   "SELECT COUNT(*) FROM feedback_learning WHERE alert_id = 'e2e-alarm' AND "
                   "feedback_type = 0 AND component_type = 'CPU' AND metric_name = 'cpu_usage'") == 1 &&
               sandbox.QueryInt(
                   "SELECT COUNT(*) FROM feedback_learning WHERE outcome_id IS NOT NULL AND "
                   "adjustment_count = 0") == 1;
      },
      20s, 100ms))
      << sandbox.Log("database");
  const long long age = sandbox.QueryInt(
      "SELECT CAST(strftime('%s','now') AS INTEGER) - timestamp FROM feedback_learning WHERE alert_id = 'e2e-alarm'");
  EXPECT_LE(std::llabs(age), 60) << age;  // wall-clock seconds

  EXPECT_EQ(sandbox.Stop().exit_code, 0);
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));
}

TEST(EngineRoutesE2e, TheStopRouteStopsTheServiceThroughItsNormalSequence) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  const int pid = StartAndSubmitIdentity(sandbox);
  ASSERT_GT(pid, 0);

  // curl sends a GET when no method is given. This request and the next must leave the service
  // running, so they come before the real stop.
  const HttpAnswer get = Curl(kHttpPort, "/api/service/stop");
  EXPECT_EQ(get.status, 405);
  const HttpAnswer foreign = Curl(kHttpPort, "/api/service/stop", {"-X", "POST", "-H", "Origin: http://example.com"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Curl(kHttpPort, "/health").body, "ok");  // still running
  EXPECT_THAT(sandbox.Run(std::filesystem::path(VANTORIX_BIN_DIR) / "vantorix-sc", {"query", "VantorixService"}).output,
              HasSubstr("RUNNING"));

  // The same POST without an Origin header is accepted. 202 says the stop was taken on, not that
  // it is finished, hence the wait for the process below.
  const HttpAnswer stop = Curl(kHttpPort, "/api/service/stop", {"-X", "POST"});
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, R"({"ok":true})");
  // This test never calls sandbox.Stop(), so the exit is the route's doing.
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 60s));
  // Read once the process is gone, when its log can no longer grow.
  EXPECT_TRUE(InOrder(sandbox.Log("service_main"), {"Stopping HTTP server...", "StopServices completed."}));
  EXPECT_THAT(sandbox.Run(std::filesystem::path(VANTORIX_BIN_DIR) / "vantorix-sc", {"query", "VantorixService"}).output,
              HasSubstr("STOPPED"));
}

}  // namespace
