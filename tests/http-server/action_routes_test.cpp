// The alert, anomaly, service-stop and process-verification routes, through
// curl, over a real alerts table.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <json/json.h>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Core/che/che_engine.h"
#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"
#include "http-server/http_server_fixture.h"
#include "support/alternate_stack.h"
#include "support/parse_json.h"
#include "support/wait_until.h"

namespace vantorix::testing {
namespace {

namespace db = Vantorix::Database;
using namespace std::chrono_literals;

// Each test starts its own server and talks to it through curl, while the alerts table is written
// and read directly. That way a test can check both the answer of a route and its effect on the
// stored row.
class ActionRoutesTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    StartServer();
  }
  void TearDown() override {
    // The server goes first: it was given raw pointers to the bridges, which would dangle if a
    // bridge were freed while the server still runs.
    server_.reset();
    bridge_.reset();
    verifying_.reset();
    HttpServerTest::TearDown();
  }
  // The drain makes the row visible to the next request or Column call. The suppression cases call
  // this again and again with one id, which an upsert allows.
  void Insert(const std::string& id) {
    db::Alert alert;
    alert.alert_id = id;
    alert.timestamp = 1700000000;
    alert.component_type = "CPU";
    alert.component_id = "cpu0";
    alert.alert_type = db::AlertType::Anomaly;
    alert.severity = db::AlertSeverity::Critical;
    // Greek text, so that the list route shows whether UTF-8 survives the way through the database
    // and the JSON.
    alert.title = "Υψηλή θερμοκρασία";
    ASSERT_TRUE(db()->UpsertDecisionAlert(alert).success);
    ASSERT_TRUE(queue()->WaitForDrain(10000));
  }
  std::string Column(const std::string& id, const std::string& column) {
    db::DbRows rows;
    db()->QueryRows("SELECT " + column + " FROM alerts WHERE alert_id = '" + id + "'", rows);
    return rows.empty() || rows.front().empty() ? std::string("<none>") : rows.front().front();
  }
  // Get runs curl, and the extra arguments turn its request into a POST. An empty body adds no
  // data argument, so the request goes out without one.
  HttpAnswer Post(const std::string& path, const std::string& body = {}) {
    std::vector<std::string> extra = {"-X", "POST"};
    if (!body.empty()) extra.insert(extra.end(), {"--data-binary", body});
    return Get(path, extra);
  }

  // Two bridges, because the server still points at the first one until the second is set; reusing
  // one pointer would free a bridge in use.
  std::unique_ptr<service::GrpcBridge> bridge_;
  std::unique_ptr<service::GrpcBridge> verifying_;
};

TEST_F(ActionRoutesTest, AlertActionsFollowThePathAndTheSuppressionDays) {
  // Ahead of the first-run gate: no identity is needed.
  Insert("a1");
  const HttpAnswer list = Get("/api/alerts");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(ParseJson(list.body)["alerts"][0]["title"].asString(), "Υψηλή θερμοκρασία");

  EXPECT_EQ(Post("/api/alerts/a1/acknowledge").body, R"({"success":true})");
  EXPECT_EQ(Column("a1", "status"), "acknowledged");

  // days is read leniently. A number loses its fraction (2.5 gives 2), a text counts by its
  // leading digits ("10 weeks" gives 10), and a missing, unreadable or far too large value falls
  // back to 7. A value that was read but lies outside 1 to 3650 is refused, so 0, -2 and 3651 give
  // 400 and not the default.
  struct Case {
    const char* body;
    long long days;  // 0: refused
  } cases[] = {
      {R"({"days":3})", 3},
      {R"({"days":"3"})", 3},
      {R"({"days":2.5})", 2},
      {R"({"days":"10 weeks"})", 10},
      {R"({"days":"x"})", 7},
      {R"({"days":99999999999})", 7},
      {R"({})", 7},
      {"", 7},
      {R"({"days":"","other":12})", 12},
      {R"({"days":3650})", 3650},
      {R"({"days":-2})", 0},
      {R"({"days":0})", 0},
      {R"({"days":3651})", 0},
  };
  for (const Case& c : cases) {
    // The alert has to exist, because an unknown id is answered with 404 whatever the days are.
    Insert("s1");
    const HttpAnswer answer = Post("/api/alerts/s1/suppress", c.body);
    if (c.days == 0) {
      EXPECT_EQ(answer.status, 400) << c.body;
      EXPECT_EQ(answer.body, R"({"error":"Days must be between 1 and 3650"})") << c.body;
      continue;
    }
    EXPECT_EQ(answer.body, R"({"success":true})") << c.body;
    EXPECT_EQ(Column("s1", "status"), "suppressed") << c.body;
    // Both figures are whole seconds since 1970, and the present time is asked of SQLite. For 3
    // days the span should be about 3 * 86400 = 259200.
    const long long span =
        std::stoll(Column("s1", "suppressed_until")) - std::stoll(Column("s1", "strftime('%s','now')"));
    // suppressed_until is now + days; the two clock readings lie seconds apart at most.
    EXPECT_LE(std::llabs(span - c.days * 86400), 60) << c.body;
  }

  // The action is matched with its exact case, and a further path segment makes it unknown. The
  // rows send no body, so the suppress row has the valid default of 7 days and its 404 is due to
  // the id alone. The row that succeeds must stay last, because it deletes a1.
  struct PathCase {
    const char* path;
    int status;
    const char* body;
  } paths[] = {
      {"/api/alerts/a1", 400, R"({"error":"Missing action"})"},
      {"/api/alerts/a1/Dismiss", 400, R"({"error":"Unknown action"})"},
      {"/api/alerts/a1/dismiss/x", 400, R"({"error":"Unknown action"})"},
      // An empty id or one that names no alert changes nothing, and says so.
      {"/api/alerts//dismiss", 404, R"({"error":"Alert not found"})"},
      {"/api/alerts/none/dismiss", 404, R"({"error":"Alert not found"})"},
      {"/api/alerts/none/acknowledge", 404, R"({"error":"Alert not found"})"},
      {"/api/alerts/none/suppress", 404, R"({"error":"Alert not found"})"},
      {"/api/alerts/a1/dismiss", 200, R"({"success":true})"},
  };
  for (const PathCase& c : paths) {
    // Before the one dismissal that succeeds, a1 must still have the status set by the acknowledge
    // call above: the refused paths have not touched it.
    if (std::string(c.path) == "/api/alerts/a1/dismiss") {
      EXPECT_EQ(Column("a1", "status"), "acknowledged");
    }
    const HttpAnswer answer = Post(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
  EXPECT_EQ(Column("a1", "status"), "<none>");  // dismissed alerts are deleted
}

TEST_F(ActionRoutesTest, TheAnomalyRoutesServeWhatTheEngineHolds) {
  // The engine is one object for the whole process and may hold entries from other tests. The
  // checks therefore look for an id of their own and for the newest history entry, and do not
  // count entries.
  Vantorix::CHE::CHEEngine& engine = Vantorix::CHE::CHEEngine::GetInstance();
  Vantorix::CHE::CHEEngine::PotentialAnomaly potential;
  potential.anomaly_id = "CHE_route_probe";
  potential.source = "BOTTLENECK_ANALYZER";
  potential.component_type = "Disk";
  potential.component_id = "/";
  // The quotes must come back intact, which they do only if the route escapes them in its JSON.
  potential.description = "Disk queue length elevated: 12 \"sda\"";
  potential.score = 0.3;
  potential.confidence = 0.7;
  potential.timestamp = 1700000123;
  potential.signals = {"queue_length"};
  engine.StorePotentialAnomaly(potential);
  Vantorix::CHE::CHEEngine::ComponentBaseline baseline;
  // With this baseline the value 99.5 lies (99.5 - 20) / 5 = 15.9 deviations above the mean.
  baseline.mean = 20;
  baseline.std_dev = 5;
  engine.RecordAnomaly("CPU:Overall:utilization_percent", 99.5, baseline, "WORKING");

  const HttpAnswer potentials = Get("/api/che/potential-anomalies");
  EXPECT_EQ(potentials.status, 200);
  const Json::Value listed = ParseJson(potentials.body);
  ASSERT_TRUE(listed["potential"].isArray()) << potentials.body;
  bool found = false;
  for (const Json::Value& item : listed["potential"]) {
    if (item["anomaly_id"].asString() != "CHE_route_probe") continue;
    found = true;
    EXPECT_EQ(item["component_type"].asString(), "Disk");
    EXPECT_EQ(item["description"].asString(), "Disk queue length elevated: 12 \"sda\"");
    EXPECT_DOUBLE_EQ(item["score"].asDouble(), 0.3);
    EXPECT_EQ(item["timestamp"].asInt64(), 1700000123);
    EXPECT_EQ(item["signals"][0].asString(), "queue_length");
  }
  EXPECT_TRUE(found) << potentials.body;

  const Json::Value history = ParseJson(Get("/api/che/anomaly-history").body);
  ASSERT_TRUE(history["anomalies"].isArray());
  ASSERT_FALSE(history["anomalies"].empty());
  // The newest anomaly is expected at the end of the list. The check for an empty list has to come
  // first, because size() is unsigned and 0 - 1 would wrap around.
  const Json::Value& last = history["anomalies"][history["anomalies"].size() - 1];
  EXPECT_EQ(last["key"].asString(), "CPU:Overall:utilization_percent");
  EXPECT_EQ(last["component"].asString(), "CPU");
  // The key is split at its colons, and metric is the second part, "Overall", not the last one.
  EXPECT_EQ(last["metric"].asString(), "Overall");
  EXPECT_DOUBLE_EQ(last["value"].asDouble(), 99.5);
  EXPECT_DOUBLE_EQ(last["baseline_mean"].asDouble(), 20);
  EXPECT_EQ(last["context"].asString(), "WORKING");

  // This test stores no anomaly called CHE_1; the answer depends on both members being present in
  // the body.
  EXPECT_EQ(Post("/api/che/resolve-anomaly", R"({"anomalyId":"CHE_1","resolution":"fixed"})").body,
            R"({"status":"success","message":"Anomaly marked as resolved"})");
  const HttpAnswer missing = Post("/api/che/resolve-anomaly", R"({"anomalyId":"CHE_1"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"Missing anomalyId or resolution"})");
}

TEST_F(ActionRoutesTest, AnomalyFeedbackNeedsAnIdAndAVerdict) {
  struct FeedbackCase {
    const char* body;
    int status;
    const char* answer;
  };
  // An empty id counts as a missing one, and an empty body as an object without members, so all of
  // these get the same 400.
  const FeedbackCase cases[] = {
      {R"({"anomalyId":"CHE_1","feedback":"incorrect"})", 200, R"({"status":"accepted"})"},
      // Any other verdict counts as right, the case-changed word among them.
      {R"({"anomalyId":"CHE_1","feedback":"Incorrect"})", 200, R"({"status":"accepted"})"},
      {R"({"anomalyId":"CHE_1"})", 400, R"({"error":"Missing anomalyId or feedback"})"},
      {R"({"anomalyId":"","feedback":"correct"})", 400, R"({"error":"Missing anomalyId or feedback"})"},
      {"", 400, R"({"error":"Missing anomalyId or feedback"})"},
  };
  for (const FeedbackCase& c : cases) {
    const HttpAnswer answer = Post("/api/che/anomaly-feedback", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
}

TEST_F(ActionRoutesTest, TheStopRouteAnswersFirstAndThenRequestsTheStop) {
  // Unlike the alert routes, this one is used with the first run completed.
  CompleteFirstRun();
  // The callback runs on another thread and may outlast the test body, so it shares ownership of
  // the counter.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Without the host's request the route cannot stop anything.
  EXPECT_EQ(Post("/api/service/stop").status, 503);
  server_->SetServiceStopRequest([calls] { ++*calls; });
  const HttpAnswer get = Get("/api/service/stop");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method Not Allowed");
  // A POST that names a foreign site as its Origin is refused before the callback is reached.
  EXPECT_EQ(Get("/api/service/stop", {"-X", "POST", "-H", "Origin: http://example.com"}).status, 403);
  const HttpAnswer stop = Post("/api/service/stop");
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, R"({"ok":true})");
  // 202 only says that the stop was accepted. The callback may run after the answer has arrived,
  // so the count has to be polled.
  EXPECT_TRUE(WaitUntil([&] { return calls->load() > 0; }, 20s));
  // Exactly one call shows that the GET and the foreign POST did not request a stop.
  EXPECT_EQ(calls->load(), 1);
}

// The stop runs on a detached thread of the route's: a stack overflow there
// must still leave its crash record, so it has an alternate signal stack.
TEST_F(ActionRoutesTest, TheStopThreadHasItsAlternateSignalStack) {
  CompleteFirstRun();
  // -1 means that the callback has not run yet, so the wait below can tell that from a finished
  // check that found no stack.
  auto answer = std::make_shared<std::atomic<int>>(-1);
  // An alternate signal stack belongs to a single thread, so the question has to be asked inside
  // the callback, on the thread that runs the stop.
  server_->SetServiceStopRequest([answer] { answer->store(CurrentThreadHasAlternateStack() ? 1 : 0); });
  ASSERT_EQ(Post("/api/service/stop").status, 202);
  ASSERT_TRUE(WaitUntil([&] { return answer->load() >= 0; }, 20s));
  EXPECT_EQ(answer->load(), 1);
}

TEST_F(ActionRoutesTest, ProcessVerificationChecksTheBodyThenAsksTheVerifier) {
  CompleteFirstRun();
  // There is no bridge yet. The body and the name are checked before the bridge is looked for, so
  // only the valid request further down gets as far as the 503.
  EXPECT_EQ(Post("/api/verify-process").body, R"({"error":"Invalid request body"})");
  const HttpAnswer unnamed = Post("/api/verify-process", R"({"file_path":"x"})");
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(unnamed.body, R"({"error":"Missing process_name"})");
  const std::string valid = R"({"process_name":"explorer.exe","file_path":"C:\\Windows\\explorer.exe"})";
  EXPECT_EQ(Post("/api/verify-process", valid).status, 503);

  bridge_ = service::GrpcBridgeImpl::Create();
  server_->SetGrpcBridge(bridge_.get());
  // With a bridge but no verifier the request itself succeeds: the status is 200 and the error is
  // in the bridge's text.
  const HttpAnswer unset = Post("/api/verify-process", valid);
  EXPECT_EQ(unset.status, 200);
  EXPECT_EQ(unset.body, R"({"error":"Process verifier not set"})");
  // A bridge is filled before it is handed over.
  verifying_ = service::GrpcBridgeImpl::Create();
  // The lambda joins name and path without escaping them. The single backslashes in the body
  // expected below show that the route decodes the request's JSON and passes the verifier's text
  // on unchanged.
  verifying_->SetProcessVerifier([](const std::string& name, const std::string& path) -> std::string {
    if (name == "bad") throw std::runtime_error("no \"verdict\"");
    return R"({"name":")" + name + R"(","path":")" + path + "\"}";
  });
  server_->SetGrpcBridge(verifying_.get());
  EXPECT_EQ(Post("/api/verify-process", valid).body, R"({"name":"explorer.exe","path":"C:\Windows\explorer.exe"})");
  // The file path may be left out: with the name alone the verifier is still called. Its exception
  // becomes a 500 whose JSON carries the message, quotes included.
  const HttpAnswer thrown = Post("/api/verify-process", R"({"process_name":"bad"})");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(ParseJson(thrown.body)["error"].asString(), "no \"verdict\"");
}

// Every route that changes the service, from an unprivileged account and from
// root. The unprivileged client reads what it likes and changes nothing.
TEST_F(ActionRoutesTest, OnlyAnAdministratorChangesTheService) {
  // The requests made as this account are the unprivileged side. The plain Post calls stand for
  // root, so the test itself has to run as root.
  constexpr std::uint32_t kNobody = 65534;
  CompleteFirstRun();
  Insert("g1");
  auto stops = std::make_shared<std::atomic<int>>(0);
  // The callback only counts, so the server stays up for the requests that follow.
  server_->SetServiceStopRequest([stops] { ++*stops; });
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } changing[] = {
      {"POST", "/api/service/stop", ""},
      {"POST", "/api/config", R"({"ENABLE_ALERTS":false})"},
      {"POST", "/api/update/check", ""},
      {"POST", "/api/update/apply", ""},
      {"POST", "/api/alerts/g1/acknowledge", ""},
      {"POST", "/api/alerts/g1/dismiss", ""},
      {"POST", "/api/alerts/g1/suppress", R"({"days":3})"},
      {"POST", "/api/che/anomaly-feedback", R"({"anomalyId":"a","feedback":"incorrect"})"},
      {"POST", "/api/che/resolve-anomaly", R"({"anomalyId":"a","resolution":"fixed"})"},
      {"POST", "/api/set-view", R"({"view":"network"})"},
      {"GET", "/api/refresh-disks", ""},
      {"POST", "/api/refresh-disks", ""},
      {"POST", "/first-run", "company_name=X&user_full_name=Y"},
  };
  // The same paths and bodies would be acceptable from root, so the 403 here is due to the account
  // alone.
  for (const Case& c : changing) {
    std::vector<std::string> extra = {"-X", c.method};
    if (*c.body != '\0') extra.insert(extra.end(), {"--data-binary", c.body});
    const HttpAnswer answer = CurlAs(kNobody, port_, c.path, extra);
    EXPECT_EQ(answer.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, R"({"error":"Forbidden"})") << c.method << " " << c.path;
  }
  // The refusals came before any effect: the alert is untouched, no view is set and no stop was
  // requested.
  EXPECT_EQ(Column("g1", "status"), "active");
  EXPECT_EQ(server_->GetActiveView(), "");
  EXPECT_EQ(stops->load(), 0);

  // Reading stays open to every account, and so do the methods a route
  // refuses anyway.
  EXPECT_EQ(CurlAs(kNobody, port_, "/health").status, 200);
  EXPECT_EQ(CurlAs(kNobody, port_, "/api/alerts").status, 200);
  // The method is checked before the account, so a GET on this route gives 405 here too, not 403.
  EXPECT_EQ(CurlAs(kNobody, port_, "/api/service/stop").status, 405);

  // Root is served.
  EXPECT_EQ(Post("/api/set-view", R"({"view":"network"})").status, 200);
  EXPECT_EQ(server_->GetActiveView(), "network");
  EXPECT_EQ(Post("/api/alerts/g1/acknowledge").body, R"({"success":true})");
  EXPECT_EQ(Post("/api/service/stop").status, 202);
  EXPECT_TRUE(WaitUntil([&] { return stops->load() > 0; }, 20s));
}

}  // namespace
}  // namespace vantorix::testing
