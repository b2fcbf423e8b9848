// Who may change the running service over HTTP: as an unprivileged account
// (uid 65534) the changing routes answer 403 and change nothing; once that
// account is in the HTTP_ADMIN_GROUP group they work; root's always do.
// The suite runs as root; the group is made for the test and removed after.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "http-server/http_test_client.h"
#include "service-engine-e2e/service_sandbox.h"
#include "service-engine-e2e/temporary_group.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::Curl;
using vantorix::testing::CurlAs;
using vantorix::testing::HttpAnswer;
using vantorix::testing::kHttpPort;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::TemporaryGroup;
using vantorix::testing::WaitUntil;

// One running service is taken through three callers in turn: uid 65534 outside the group, the
// same uid as a member, then root. PostAs picks the account for each POST, and InsertAlert writes
// a row straight into the service's database so that a refused dismissal has something to leave
// alone. The steps share that service, its configuration text and that one alert, so their order
// matters, and root's stop has to be the last request.
constexpr std::uint32_t kNobody = 65534;

// Uid 0 means the test's own account, which is root only because the test asserts it first;
// another uid goes through CurlAs. An empty body adds no data option, so the POST carries none.
HttpAnswer PostAs(std::uint32_t uid, const std::string& path, const std::string& body = {}) {
  std::vector<std::string> extra = {"-X", "POST", "-H", "Content-Type: application/json"};
  if (!body.empty()) extra.insert(extra.end(), {"--data-binary", body});
  return uid == 0 ? Curl(kHttpPort, path, extra) : CurlAs(uid, kHttpPort, path, extra);
}

bool InsertAlert(const ServiceSandbox& sandbox, const std::string& id) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(sandbox.Database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    // The running service uses this database too, so a lock is waited for up to 10 s instead of
    // failing the insert at once.
    sqlite3_busy_timeout(db, 10000);
    const std::string sql =
        "INSERT INTO alerts (alert_id, component_type, component_id, alert_type, severity, title) VALUES ('" + id +
        "', 'CPU', 'cpu0', 'anomaly', 'critical', 'CPU hot')";
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Reached after a failed open too: SQLite can hand back a handle that still needs closing, and
  // closing a null one does nothing.
  sqlite3_close(db);
  return ok;
}

TEST(HttpAccessE2e, OnlyRootAndTheAdministratorGroupChangeTheService) {
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
  TemporaryGroup group;
  ASSERT_TRUE(group.Created());
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.AddConfig("LOG_LEVEL_HTTP_SERVER=INFO\nHTTP_ADMIN_GROUP=" + group.Name() + "\n");
  sandbox.InstallUi("ui-folder/dist");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return sandbox.Log("service_main").find("HTTP server listening on port 8123") != std::string::npos; }, 30s,
      100ms))
      << sandbox.Log("service_main");
  // Until the identity is submitted the first-run gate gives 403 as well, so the refusals below
  // would not show that the account was the reason.
  ASSERT_EQ(Curl(kHttpPort, "/first-run", {"-d", "company_name=Acme&user_full_name=Jo+Doe"}).status, 200);
  ASSERT_TRUE(InsertAlert(sandbox, "e2e-access"));
  // Taken after the set-up requests, so a later difference can only come from the refused calls.
  const std::string config = sandbox.ConfigText();

  // Unprivileged: refused, and nothing changes.
  const struct {
    const char* path;
    const char* body;
  } kChanging[] = {
      {"/api/config", R"({"ENABLE_ALERTS":false})"},
      {"/api/alerts/e2e-access/dismiss", ""},
      {"/api/update/check", ""},
      {"/api/update/apply", ""},
      {"/api/service/stop", ""},
  };
  for (const auto& c : kChanging) {
    const HttpAnswer answer = PostAs(kNobody, c.path, c.body);
    EXPECT_EQ(answer.status, 403) << c.path;
    EXPECT_EQ(answer.body, R"({"error":"Forbidden"})") << c.path;
  }
  EXPECT_EQ(sandbox.ConfigText(), config);
  EXPECT_EQ(sandbox.QueryInt("SELECT count(*) FROM alerts WHERE alert_id = 'e2e-access'"), 1);
  EXPECT_EQ(CurlAs(kNobody, kHttpPort, "/health").body, "ok");  // reading stays open, and the service runs
  EXPECT_EQ(CurlAs(kNobody, kHttpPort, "/api/config").status, 200);
  EXPECT_THAT(sandbox.Log("http_server"), HasSubstr("refused to uid 65534"));

  // A member of the administrator group: served.
  ASSERT_TRUE(group.AddMember("nobody"));
  // The service is not restarted after the group changes, so this 200 needs the new membership to
  // count for a process already running.
  const HttpAnswer member = PostAs(kNobody, "/api/config", R"({"LANGUAGE":"el"})");
  EXPECT_EQ(member.status, 200) << member.body;
  EXPECT_THAT(sandbox.ConfigText(), HasSubstr("\nLANGUAGE=el\n"));
  EXPECT_EQ(PostAs(kNobody, "/api/alerts/e2e-access/acknowledge").body, R"({"success":true})");

  // Root: served, down to the stop.
  EXPECT_EQ(PostAs(0, "/api/config", R"({"LANGUAGE":"en"})").status, 200);
  EXPECT_THAT(sandbox.ConfigText(), HasSubstr("\nLANGUAGE=en\n"));
  // 202 only accepts the stop; the process ends afterwards, hence the wait.
  EXPECT_EQ(PostAs(0, "/api/service/stop").status, 202);
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 60s));
}

}  // namespace
