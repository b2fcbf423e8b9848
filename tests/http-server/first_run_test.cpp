// The first-run gate, its page and its submission, and the route table on
// both sides of the gate.

#include <thread>

#include <gtest/gtest.h>

#include "http-server/http_server_fixture.h"

namespace vantorix::testing {
namespace {

// Drives a running server over loopback with curl, starting from a database whose names are still
// unset. Tests compare up to three results: the HTTP answer, the names in the machine_identity row
// and the IdentityInitialized registry value. Two tests feed lists of requests to ExpectRoutes,
// one before the names are saved and one after, to show which routes depend on them. The others
// cover refused names, a long body, a deleted row, a closed database and two submissions racing.
// StartServer has to come first in a test, since it sets the port that the requests use.
constexpr const char* kFirstRunRequired = R"({"error":"first_run_required","redirect":"/first-run"})";

TEST_F(HttpServerTest, FirstRunOpensTheGateOnceBothNamesAreSaved) {
  StartServer();
  // Until the names are saved, "/" gives the setup page with status 200, the same status as the
  // index later, so only the body tells them apart.
  HttpAnswer page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
  EXPECT_NE(page.body.find("<title>Vantorix - Setup</title>"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/first-run\""), std::string::npos);

  // An API path gets a JSON 403 naming /first-run as the redirect, not the HTML page.
  HttpAnswer network = Get("/api/network");
  EXPECT_EQ(network.status, 403);
  EXPECT_EQ(network.Header("Content-Type"), "application/json");
  EXPECT_EQ(network.body, kFirstRunRequired);
  // -1 means the value is absent: neither serving the page nor refusing a call may write it.
  EXPECT_EQ(RegistryFlag(), -1);

  // Covers both encodings of a blank, %20 in the company and + in the user name; both are stored
  // as plain spaces.
  HttpAnswer saved = SubmitIdentity("company_name=Acme%20Ltd&user_full_name=Jo+Doe");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"success":true})");
  // Written before the answer: no wait for the writer thread.
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Acme Ltd", "Jo Doe"}));
  EXPECT_EQ(RegistryFlag(), 1);

  // These names are valid too, so the 403 comes from the saved identity alone, and neither stored
  // name is overwritten.
  HttpAnswer again = SubmitIdentity("company_name=Other&user_full_name=Someone");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"error":"Identity already set"})");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Acme Ltd", "Jo Doe"}));

  HttpAnswer index = Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, Fixture("index.html"));
}

struct RouteCase {
  std::string method;
  std::string path;
  int status;
  std::string body;  // exact body, or "~text" for a body holding text
};

// Sends each case without a body, so POST cases expect the answer to an empty one, such as
// "Missing action". EXPECT does not return, so one failing case does not hide the rest.
void ExpectRoutes(int port, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    // --path-as-is keeps curl from rewriting dot segments, and -X sends the method exactly as
    // written, which the lower-case "options" case relies on.
    const HttpAnswer answer = Curl(port, c.path, {"--path-as-is", "-X", c.method});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << "\n" << answer.head;
    // With position 0, rfind looks only at the start of the string. "~ok" would search for "ok"
    // anywhere in the body, while the empty body of the 204 case takes the exact comparison.
    if (c.body.rfind('~', 0) == 0) {
      EXPECT_NE(answer.body.find(c.body.substr(1)), std::string::npos) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
    }
  }
}

constexpr const char* kUnavailable = R"({"error":"Service not available"})";
constexpr const char* kNotAllowedJson = R"({"error":"Method Not Allowed"})";

// The method can decide the side of the gate: POST /api/alerts/7 reaches its handler and gets 400,
// while GET on the same path gets the gate's 403. Paths are decoded before routing, so
// /api%2Fnetwork is gated just like /api/network.
TEST_F(HttpServerTest, WithTheGateClosedOnlyTheFirstHalfAndTheGatesOwnPathsAnswer) {
  StartServer();
  ExpectRoutes(port_, {
                          // Above the gate: answered whatever the identity (without a
                          // bridge to the telemetry service, or not part of this build: 503).
                          {"GET", "/api/telemetry", 503, kUnavailable},
                          {"GET", "/api/telemetry?t=1", 503, kUnavailable},
                          {"GET", "/api%2Ftelemetry", 503, kUnavailable},
                          {"GET", "/api/config", 200, "~{\"sections\":["},
                          {"GET", "/api/app/version", 200, "~{\"version\":\""},
                          {"POST", "/api/alerts/7", 400, R"({"error":"Missing action"})"},
                          {"GET", "/api/processes/cpuX", 503, kUnavailable},
                          {"GET", "/api/che/decision-records%3Ftier=alarm", 200, "~{\"pipelineEnabled\":"},
                          {"POST", "/api/version", 200, "~{\"desktop\":{\"installed\":"},
                          {"GET", "/api/update/check", 405, kNotAllowedJson},
                          {"DELETE", "/api/config", 405, kNotAllowedJson},
                          // The gate.
                          {"GET", "/api/network", 403, kFirstRunRequired},
                          {"GET", "/api%2Fnetwork", 403, kFirstRunRequired},
                          {"POST", "/api/alerts", 200, "~{\"alerts\":["},
                          {"GET", "/api/alerts/7", 403, kFirstRunRequired},
                          {"GET", "/api/stream", 403, kFirstRunRequired},
                          {"GET", "/api/processes/", 403, kFirstRunRequired},
                          {"POST", "/", 403, R"({"error":"first_run_required"})"},
                          {"PUT", "/first-run", 405, kNotAllowedJson},
                          {"GET", "/first-run", 200,
                           "~<title>Vantorix - Setup</title>"},  // the built-in page, not the web root's
                          {"GET", "/health", 200, "ok"},
                          {"GET", "/Vantorix.png", 200, "~<title>Vantorix - Setup</title>"},
                          {"GET", "/index.html", 200, "~<title>Vantorix - Setup</title>"},
                          // The preflight comes before the gate; the lower-case word is no method at all.
                          {"OPTIONS", "/api/network", 204, ""},
                          {"options", "/", 501, "Not Implemented"},
                      });
}

// With the names saved, /api/network gets past the gate and its 403 becomes a 503. An unknown path
// gives the index to GET but a 405 to POST, and that 405 is plain text, unlike the JSON one of PUT
// /first-run while the gate is closed.
TEST_F(HttpServerTest, WithTheGateOpenTheSecondHalfTheStaticFilesAndTheLast405Answer) {
  StartServer();
  CompleteFirstRun();
  ExpectRoutes(port_,
               {
                   {"GET", "/api/network", 503, kUnavailable},
                   {"GET", "/health", 200, "ok"},
                   {"GET", "/first-run", 200, Fixture("first-run.html")},
                   {"POST", "/first-run", 403, R"({"error":"Identity already set"})"},
                   {"PUT", "/first-run", 405, "Method Not Allowed"},
                   {"GET", "/api/set-view", 405, "Method Not Allowed"},
                   {"POST", "/api/set-view", 400, R"({"error":"Missing view"})"},
                   {"GET", "/api/alerts/7", 200, Fixture("index.html")},  // no alert action: the static files' index
                   {"GET", "/api/not-a-route", 200, Fixture("index.html")},
                   {"POST", "/api/not-a-route", 405, "Method Not Allowed"},
                   {"DELETE", "/settings", 405, "Method Not Allowed"},
               });
  // The page was served from this file just before, so the 403 shows that the file is looked up
  // again for each request and that the route answers by itself once it is gone.
  std::filesystem::remove(ui_ / "first-run.html");
  ExpectRoutes(port_, {{"GET", "/first-run", 403, "Identity already initialized"}});
}

// One server takes all the refused bodies in turn, which works only because a refusal saves
// nothing; otherwise the valid submission at the end would get 403. The company is judged first:
// 201 characters there with an empty user name give "Value too long", not "Empty value".
TEST_F(HttpServerTest, NamesAreNormalisedAndCheckedCompanyFirst) {
  StartServer();
  const std::string long_name(201, 'x');
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } refused[] = {
      {"company_name=%20%20&user_full_name=Jo", 400, R"({"error":"Empty value"})"},
      {"company_name=Acme", 400, R"({"error":"Empty value"})"},
      {"xcompany_name=Acme&user_full_name=Jo", 400, R"({"error":"Empty value"})"},  // exact names only
      {"company_name=" + long_name + "&user_full_name=", 400, R"({"error":"Value too long"})"},
      {"company_name=Acme&user_full_name=" + long_name, 400, R"({"error":"Value too long"})"},
      {R"({"company_name":"Acme","user_full_name":null})", 400, R"({"error":"Empty value"})"},
      {R"({"company_name":"Acme",)", 400, R"({"error":"Empty value"})"},  // no JSON document
      // What would read as unset, or hide in a terminal, is refused, not
      // answered as saved while the gate stays closed.
      {"company_name=--&user_full_name=--", 400, R"({"error":"Name needs a letter or digit"})"},
      {"company_name=Acme&user_full_name=%E2%80%8B", 400, R"({"error":"Name needs a letter or digit"})"},
      {"company_name=%00&user_full_name=Jo", 400, R"({"error":"Invalid characters"})"},
      {"company_name=Acme&user_full_name=Jo%1B%07", 400, R"({"error":"Invalid characters"})"},
  };
  for (const auto& c : refused) {
    const HttpAnswer answer = SubmitIdentity(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"--", "--"}));
  EXPECT_EQ(RegistryFlag(), -1);

  // A JSON body: escapes decoded, blanks collapsed, a quote kept intact.
  const HttpAnswer saved = Curl(port_, "/first-run",
                                {"-H", "Content-Type: application/json", "-d",
                                 R"({"user_full_name":"  Jo \t  O'Brien ","company_name":"Acme \"Q\" \u00c9"})"});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Acme \"Q\" \xC3\x89", "Jo O'Brien"}));
}

TEST_F(HttpServerTest, ABodyLongerThanOneReadIsTakenWhole) {
  StartServer();
  // 6 KB of padding before the names: well past any single small read.
  const std::string body = "pad=" + std::string(6000, 'p') + "&company_name=Big&user_full_name=Body";
  // The names sit behind 6000 bytes of padding, so parsing only the start of the body would find
  // neither and give 400. The unknown pad field is ignored.
  const HttpAnswer answer = SubmitIdentity(body);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Big", "Body"}));
}

TEST_F(HttpServerTest, NoIdentityRowIsAFailureAndSetsNoRegistryValue) {
  StartServer();
  ASSERT_TRUE(db()->ExecuteSQL("DELETE FROM machine_identity").success);
  // Without a row the gate is open (a missing identity never locks the UI).
  EXPECT_EQ(Get("/").body, Fixture("index.html"));
  const HttpAnswer answer = SubmitIdentity("company_name=Acme&user_full_name=Jo");
  // A missing row is a failed save, not an "already set" 403, and the registry value must not
  // claim an identity that was never stored.
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"Failed to persist identity"})");
  EXPECT_EQ(RegistryFlag(), -1);
}

TEST_F(HttpServerTest, ADatabaseFaultLeavesTheGateOpen) {
  StartServer();
  ASSERT_TRUE(db()->Shutdown().success);
  EXPECT_EQ(Get("/").body, Fixture("index.html"));
  // The 503 is what this route gives behind an open gate; a closed one would give 403.
  EXPECT_EQ(Get("/api/network").status, 503);
}

TEST_F(HttpServerTest, OfTwoSubmissionsAtOnceExactlyOneIsSaved) {
  StartServer();
  HttpAnswer first;
  HttpAnswer second;
  // Each thread writes only its own answer, and both are read after the joins, so no lock is
  // needed.
  std::thread a([&] { first = SubmitIdentity("company_name=First&user_full_name=One"); });
  std::thread b([&] { second = SubmitIdentity("company_name=Second&user_full_name=Two"); });
  a.join();
  b.join();
  // Adds two booleans, so 1 means exactly one success. It is an ASSERT because the choice of loser
  // and winner below depends on it.
  ASSERT_EQ((first.status == 200) + (second.status == 200), 1) << first.body << " / " << second.body;
  const HttpAnswer& loser = first.status == 200 ? second : first;
  EXPECT_EQ(loser.status, 403);
  EXPECT_EQ(loser.body, R"({"error":"Identity already set"})");
  const std::vector<std::string> winner =
      first.status == 200 ? std::vector<std::string>{"First", "One"} : std::vector<std::string>{"Second", "Two"};
  // Both names must come from the same submission; a mix such as "First" with "Two" fails here.
  EXPECT_EQ(StoredNames(), winner);
}

}  // namespace
}  // namespace vantorix::testing
