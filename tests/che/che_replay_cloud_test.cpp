// The real engine in che-replay against a loopback stand-in set as
// CLOUD_BASE_URL: advice for raised alarms into the alerts rows, failures
// counted in che_cloud_stats, and the priors fetch after start.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Platform/process_runner.h"
#include "support/build_paths.h"
#include "support/cloud_stand_in.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using vantorix::testing::CloudStandIn;

constexpr const char* kAdvicePath = "/functions/v1/advice";
constexpr const char* kPriorsPath = "/functions/v1/priors";

// Runs the replay tool as a child process, so the test and the engine meet only through files
// below root_ and over loopback HTTP. The server lives for the whole test, while root_ can be
// replaced in the middle of one.
class CheReplayCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be up before FreshRoot, which writes its address into the configuration. A
    // failed assertion here also keeps the test body from running.
    ASSERT_TRUE(server_.Ready());
    FreshRoot();
  }
  // A new platform root whose configuration names the stand-in.
  void FreshRoot() {
    // The assignment destroys the previous TempFolder, so paths taken from the old root must not
    // be used afterwards.
    root_ = std::make_unique<vantorix::testing::TempFolder>();
    const fs::path config = root_->path() / "ProgramData" / "Vantorix" / "config";
    fs::create_directories(config);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the child process reads it.
    std::ofstream(config / "vantorix.conf") << "CLOUD_BASE_URL=" << server_.BaseUrl() << "\n";
  }

  vantorix::platform::ProcessRunResult Replay(const std::string& script) {
    const fs::path file = root_->path() / "replay.jsonl";
    std::ofstream(file) << script;
    vantorix::platform::ProcessRunOptions options;
    options.time_limit = std::chrono::minutes(5);
    // Error output joins the normal output, so the run.output printed by a failed assertion holds
    // both.
    options.merge_stderr = true;
    return vantorix::platform::RunProcess(
        {std::string(VANTORIX_TEST_BIN_DIR) + "/che-replay", root_->path().string(), file.string()}, options);
  }

  // One value of the replay's database.
  std::string Query(const std::string& sql) {
    const auto db = root_->path() / "ProgramData" / "Vantorix" / "database" / "vantorix.db";
    const auto result = vantorix::platform::RunProcess({"sqlite3", db.string(), sql});
    // The sqlite3 shell ends its output with a newline. Only trailing newlines are cut; one inside
    // a value, as between the English and the Greek advice, stays.
    std::string out = result.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::unique_ptr<vantorix::testing::TempFolder> root_;
  CloudStandIn server_;
};

// Two alarms of one situation on two CPU instances, the culprit process named
// with a control byte.
const std::string kTwoAlarms =
    R"({"process":{"name":"game\u0001x.exe","cpu":95,"memory":100}})"
    "\n"
    R"({"proposal":{"component":"CPU","id":"CPU0","metric":"temperature","units":"C","value":97,)"
    R"("reference":85,"confidence":0.9,"severity":2,"summary":"CPU hot"}})"
    "\n"
    R"({"proposal":{"component":"CPU","id":"CPU1","metric":"temperature","units":"C","value":97,)"
    R"("reference":85,"confidence":0.9,"severity":2,"summary":"CPU hot"}})"
    "\n";

TEST_F(CheReplayCloudTest, AlarmsTakeTheCloudsAdviceOncePerSituation) {
  server_.Route(kAdvicePath,
                {R"({"status":200,"body":"{\"recommended_action_en\":\"Clean the fan\",)"
                 R"(\"recommended_action_el\":\"\\u039a\\u03b1\\u03b8\\u03b1\\u03c1\\u03af\\u03c3\\u03c4\\u03b5\",)"
                 R"(\"cache_ttl_s\":900}"})"});
  const auto run = Replay(kTwoAlarms);
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const auto requests = server_.RequestsTo(kAdvicePath);
  ASSERT_EQ(requests.size(), 1u);  // the second alarm's situation was cached
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Vantorix/CHE-Client");
  const Json::Value body = CloudStandIn::Parse(requests[0].body);
  ASSERT_TRUE(body.isObject()) << requests[0].body;
  EXPECT_EQ(body["top_processes"][0]["name"].asString(), "game\x01x.exe");
  EXPECT_EQ(body["component"].asString(), "CPU");

  EXPECT_EQ(Query("SELECT COUNT(*) FROM alerts WHERE tier = 'alarm'"), "2");
  const std::string expected =
      "Clean the fan\n\xCE\x9A\xCE\xB1\xCE\xB8\xCE\xB1\xCF\x81\xCE\xAF\xCF\x83\xCF\x84\xCE\xB5";
  // DISTINCT folds the two alarms into one line, so the comparison also fails if either row kept a
  // different action.
  EXPECT_EQ(Query("SELECT DISTINCT recommended_action FROM alerts"), expected);
  // The cached answer counts as a success as well as a hit: one fetched plus one cached gives 2
  // successes, 0 failures, 1 hit.
  EXPECT_EQ(Query("SELECT advice_success || ',' || advice_failure || ',' || advice_cache_hits FROM che_cloud_stats"),
            "2,0,1");
}

TEST_F(CheReplayCloudTest, AnErrorReplyKeepsTheLocalActionAndCountsAFailure) {
  // The body would be valid advice under a 200, so only the status can keep its text out of the
  // alert.
  server_.Route(kAdvicePath, {R"({"status":500,"body":"{\"recommended_action_en\":\"error page text\"}"})"});
  // The script is cut just before the newline in front of the CPU1 proposal, which leaves the
  // process line and one alarm, and so one request.
  const auto run =
      Replay(kTwoAlarms.substr(0, kTwoAlarms.find("\n{\"proposal\":{\"component\":\"CPU\",\"id\":\"CPU1\"")));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_EQ(server_.RequestsTo(kAdvicePath).size(), 1u);
  const std::string action = Query("SELECT recommended_action FROM alerts");
  EXPECT_FALSE(action.empty());
  EXPECT_EQ(action.find("error page text"), std::string::npos);
  EXPECT_EQ(Query("SELECT advice_success || ',' || advice_failure FROM che_cloud_stats"), "0,1");
}

// The clock's advance triggers the fetch, so it has to come before the step that awaits it.
const std::string kPriorsAfterStart = "{\"advance_ms\":2000}\n{\"await_priors\":1}\n";

TEST_F(CheReplayCloudTest, PriorsAreFetchedAfterStartAndAppliedOnlyWhenWhole) {
  struct Case {
    const char* name;
    std::string reply;
    bool applied;
  };
  const std::string good =
      R"({"thresholds":[{"component":"CPU","metric":"temperature","state":"Gaming","warn":82,"crit":91,"n":40}],)"
      R"("known_processes":{"Gaming":[{"executable":"game.exe"}]},"ttl_s":3600})";
  // The first element equals the good reply's threshold and only the second is malformed, its warn
  // being a string. Applying the reply element by element would store the 82 and give a count of 1
  // instead of 0.
  const std::string one_bad =
      R"({"thresholds":[{"component":"CPU","metric":"temperature","state":"Gaming","warn":82,"crit":91},)"
      R"({"component":"GPU","metric":"temperature","warn":"hot"}]})";
  // valueToQuotedString turns the reply into a JSON string literal, quotes included, so it can
  // stand as the script's body value.
  const Case cases[] = {
      {"good", std::string(R"({"status":200,"body":)") + Json::valueToQuotedString(good.c_str()) + "}", true},
      {"error status", std::string(R"({"status":500,"body":)") + Json::valueToQuotedString(good.c_str()) + "}", false},
      {"one malformed element",
       std::string(R"({"status":200,"body":)") + Json::valueToQuotedString(one_bad.c_str()) + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty database: the 82 stored by the good case would otherwise still be
    // counted in the two that must store nothing.
    FreshRoot();
    server_.Route(kPriorsPath, {c.reply});
    // The server stays the same over the cases and keeps its request list, so the new fetch is
    // measured against the count before the run.
    const std::size_t before = server_.RequestsTo(kPriorsPath).size();
    const auto run = Replay(kPriorsAfterStart);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const auto requests = server_.RequestsTo(kPriorsPath);
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "GET");
    // rfind with position 0 matches only at the start, so this checks a prefix; the rest of the
    // bucket key depends on the machine.
    EXPECT_EQ(request.path.rfind("/functions/v1/priors?bucket_key=cpu_", 0), 0u) << request.path;
    EXPECT_NE(request.path.find("&days=7&top=20"), std::string::npos) << request.path;
    EXPECT_EQ(request.headers.at("accept"), "application/json");
    EXPECT_EQ(request.headers.at("user-agent"), "Vantorix/PriorsFetcher");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM che_adaptive_thresholds WHERE component_type = 'CPU' AND metric_name = "
                    "'temperature' AND warning_threshold = 82"),
              c.applied ? "1" : "0");
  }
}

TEST_F(CheReplayCloudTest, ASilentPriorsEndpointDoesNotHoldTheEngineUp) {
  server_.Route(kPriorsPath, {R"({"hang":true})"});
  const auto run = Replay(kPriorsAfterStart);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Shows that the fetch really reached the silent endpoint, so the normal exit above was not owed
  // to a fetch that never started.
  EXPECT_EQ(server_.RequestsTo(kPriorsPath).size(), 1u);
}

}  // namespace
