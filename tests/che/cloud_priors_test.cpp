// The cloud priors client and the engine's cloud state: answers validated as a
// whole, applied only after a 2xx answer, the request it sends to a loopback
// stand-in, bounded waits on silent endpoints, and the engine's counters and
// known-process table.

#include "Core/che/cloud_priors.h"

#include <gtest/gtest.h>

#include "Core/che/adaptive_thresholds.h"
#include "Core/che/che_engine.h"
#include "Core/shared-utils/config_manager.h"
#include "support/che_db_test.h"
#include "support/cloud_stand_in.h"

namespace Vantorix::CHE {
namespace {

using vantorix::testing::CloudStandIn;

// The path without a query: replies are routed and requests looked up by it, although the recorded
// request path carries the query string as well.
constexpr const char* kPriorsPath = "/functions/v1/priors";
// Wall ticks are 100 ns long, so a lifetime in seconds is multiplied by this before it is added to
// a WallTicks value.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// One answer that exercises the lenient rules together: fractional numbers, a state name in the
// wrong case, a warn of 0, two spellings of one executable, and a process group whose name is no
// state. None of these may refuse the answer.
constexpr const char* kGoodAnswer =
    R"({"ttl_s":90.5,"thresholds":[)"
    R"({"component":"CPU","metric":"temperature","state":"Gaming","warn":82,"crit":91,"n":12.7},)"
    R"({"component":"GPU","metric":"temperature","state":"working","warn":0,"crit":95}],)"
    R"("known_processes":{"Gaming":[{"executable":"Game.EXE"},{"executable":"game.exe"}],)"
    R"("Conferencing":[{"executable":"zoom.exe"}],"Other":[{"executable":"x"}]}})";

TEST(CloudPriorsParse, AWholeAnswer) {
  CloudPriors priors;
  std::string error;
  ASSERT_TRUE(ParseCloudPriors(kGoodAnswer, priors, &error)) << error;
  // The fraction is dropped, not rounded up: 90.5 becomes 90, just as n 12.7 becomes 12 below.
  EXPECT_EQ(priors.ttl_s, 90);
  ASSERT_EQ(priors.thresholds.size(), 2u);
  EXPECT_EQ(priors.thresholds[0].state, SystemState::GAMING);
  EXPECT_EQ(priors.thresholds[0].samples, 12);
  EXPECT_EQ(priors.thresholds[1].state, SystemState::IDLE);  // "working" in lower case is no state name
  // Three groups go in and two come out: "Other" matches no state, so its group is skipped without
  // refusing the rest.
  EXPECT_EQ(priors.known_processes.size(), 2u);
  EXPECT_EQ(priors.known_processes.at(SystemState::GAMING).size(), 2u);  // the engine folds the spellings
  // The answer's "Conferencing" group is filed under STREAMING.
  EXPECT_EQ(priors.known_processes.count(SystemState::STREAMING), 1u);

  // The same object is parsed into again on purpose: the empty containers below show that a
  // successful parse replaces the earlier contents instead of merging with them. A missing ttl_s
  // gives one hour.
  ASSERT_TRUE(ParseCloudPriors("{}", priors));
  EXPECT_EQ(priors.ttl_s, 3600);
  EXPECT_TRUE(priors.thresholds.empty());
  EXPECT_TRUE(priors.known_processes.empty());
}

TEST(CloudPriorsParse, OneMalformedPartRefusesTheWholeAnswer) {
  // The answers go from wrong overall shape to wrong member types, then to values out of range: a
  // negative number, a crit of two million, a warn of 90 above a crit of 80. A wrong type is not
  // converted, so the text "80" is no number.
  const char* answers[] = {
      "",
      "not json",
      "[]",
      R"({"thresholds":{}})",
      R"({"thresholds":[1]})",
      R"({"thresholds":[{"component":"CPU","metric":"t","warn":"80"}]})",
      R"({"thresholds":[{"component":"CPU","metric":"t","crit":true}]})",
      R"({"thresholds":[{"component":"CPU","metric":"t","n":-1}]})",
      R"({"thresholds":[{"component":"CPU","metric":"t","warn":90,"crit":80}]})",
      R"({"thresholds":[{"component":"CPU","metric":"t","warn":-3}]})",
      R"({"thresholds":[{"component":"CPU","metric":"t","crit":2e6}]})",
      R"({"thresholds":[{"metric":"t","warn":1}]})",
      R"({"thresholds":[{"component":5,"metric":"t"}]})",
      R"({"thresholds":[{"component":"CPU","metric":"t","state":1}]})",
      R"({"ttl_s":"60"})",
      R"({"known_processes":[]})",
      R"({"known_processes":{"Idle":{"executable":"a"}}})",
      R"({"known_processes":{"Idle":[{"executable":7}]}})",
  };
  for (const char* answer : answers) {
    CloudPriors priors;
    // A value that parsing would not produce, so a parser that filled its output before finding
    // the bad part would be caught.
    priors.ttl_s = -42;
    EXPECT_FALSE(ParseCloudPriors(answer, priors)) << answer;
    EXPECT_EQ(priors.ttl_s, -42) << answer;  // untouched
  }
  // Names have a length limit too; 300 characters are beyond it.
  std::string long_name(300, 'c');
  CloudPriors priors;
  EXPECT_FALSE(ParseCloudPriors(R"({"thresholds":[{"component":")" + long_name + R"(","metric":"t"}]})", priors));
}

TEST(CloudEngineCounters, RecordsAndPriorsTable) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  engine->RecordCloudAdviceResult(true, 250, false);
  // A cache hit counts as a success as well, but adds 0 ms, so the total stays at 250.
  engine->RecordCloudAdviceResult(true, 0, true);
  auto c = engine->GetCloudCounters();
  EXPECT_EQ(c.advice_success, 2);
  EXPECT_EQ(c.advice_cache_hits, 1);
  EXPECT_EQ(c.advice_total_ms, 250);
  EXPECT_EQ(c.last_success_ms, clock.UnixMilliseconds());
  // Moves time on so that the failure stamp differs from the success stamp taken above.
  clock.Advance(std::chrono::seconds(1));
  // A failed export sets the shared last failure time but leaves the advice failure counter at 0.
  engine->RecordCloudExportResult(false);
  // The flush itself is counted even with nothing in it, and the negative sample count is taken as
  // 0 instead of lowering the total.
  engine->RecordRollupFlush(0, -5);
  engine->RecordCloudConnectivity(true);
  c = engine->GetCloudCounters();
  EXPECT_EQ(c.advice_failure, 0);
  EXPECT_EQ(c.last_failure_ms, clock.UnixMilliseconds());
  EXPECT_EQ(c.rollup_flushes, 1);
  EXPECT_EQ(c.rollup_states, 0);
  EXPECT_EQ(c.rollup_samples, 0);
  EXPECT_EQ(c.conn_last_ok_ms, clock.UnixMilliseconds());

  // The clock stands still from here on, so the three expiry times below are all measured from
  // this one value.
  const std::int64_t now = WallTicks(clock);
  // A lifetime of 0 means the default of 3600 s. Names are lower-cased and lose their ".exe", so
  // both Chrome spellings become "chrome"; a bare ".exe" is kept whole, since stripping it would
  // leave nothing, and the 300-character name is dropped.
  engine->ApplyCloudProcessPriors(0,
                                  {{SystemState::GAMING, {"Chrome.EXE", "chrome.exe", ".exe", std::string(300, 'x')}},
                                   {SystemState::IDLE, {"svc.exe"}}});
  auto known = engine->KnownProcesses();
  EXPECT_EQ(known.at(SystemState::GAMING), (std::unordered_set<std::string>{"chrome", ".exe"}));
  EXPECT_EQ(engine->PriorsValidUntil(), now + 3600 * kTicksPerSecond);
  engine->ApplyCloudProcessPriors(7200, {{SystemState::WORKING, {"code"}}});
  known = engine->KnownProcesses();
  EXPECT_EQ(known.size(), 1u);  // the whole table was replaced
  EXPECT_EQ(engine->PriorsValidUntil(), now + 7200 * kTicksPerSecond);
  // An empty table is applied like any other and clears the known processes, while the huge
  // lifetime is cut to the engine's maximum.
  engine->ApplyCloudProcessPriors(1'000'000'000, {});
  EXPECT_TRUE(engine->KnownProcesses().empty());
  EXPECT_EQ(engine->PriorsValidUntil(), now + CHEEngine::kMaxPriorsTtlSeconds * kTicksPerSecond);
}

// Runs the real fetch against a loopback server. The fetch takes no address as an argument, so the
// fixture steers it through the process-wide configuration and must put that back afterwards.
class CloudPriorsFetchTest : public testing::CheDbTest {
 protected:
  void SetUp() override {
    CheDbTest::SetUp();
    ASSERT_TRUE(server_.Ready());
    ServiceConfig config;
    config.CLOUD_BASE_URL = server_.BaseUrl();
    ConfigManager::GetInstance().PublishForTesting(config);
    engine_ = CHEEngine::CreateForTesting(clock_);
  }
  void TearDown() override {
    // The configuration outlives this fixture; without the reset, later tests in the same process
    // would still point at a server that is gone.
    ConfigManager::GetInstance().PublishForTesting(ServiceConfig{});
    // Released before the base class tears down, the reverse of the order in SetUp.
    engine_.reset();
    CheDbTest::TearDown();
  }
  // The table's CPU temperature set while gaming.
  ThresholdSet CpuGaming() { return thresholds_.GetThreshold("CPU", "temperature", SystemState::GAMING); }

  // Declared first because thresholds_ is constructed from it, and members are built in
  // declaration order.
  ManualClock clock_;
  CloudStandIn server_;
  AdaptiveThresholdManager thresholds_{clock_};
  std::unique_ptr<CHEEngine> engine_;
};

TEST_F(CloudPriorsFetchTest, AGoodAnswerIsAppliedAndTheRequestIsAsSpecified) {
  server_.Route(kPriorsPath, {std::string(R"({"status":200,"body":)") + Json::valueToQuotedString(kGoodAnswer) + "}"});
  // The manual clock does not advance during the real network exchange, which allows an exact
  // comparison of the expiry time below.
  const std::int64_t now = WallTicks(clock_);
  ASSERT_TRUE(FetchCloudPriors(&thresholds_, engine_.get()));

  const auto requests = server_.RequestsTo(kPriorsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // With no hardware snapshot stored, each part of the bucket key falls back to "unk".
  EXPECT_EQ(requests[0].path, "/functions/v1/priors?bucket_key=cpu_unk_gpu_unk_unk&days=7&top=20");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Vantorix/PriorsFetcher");

  const ThresholdSet cpu = CpuGaming();
  EXPECT_EQ(cpu.warning_threshold, 82);
  EXPECT_EQ(cpu.critical_threshold, 91);
  EXPECT_EQ(cpu.samples, 12);
  // The GPU entry's state "working" was not recognised, so its threshold is found under IDLE.
  EXPECT_EQ(thresholds_.GetThreshold("GPU", "temperature", SystemState::IDLE).critical_threshold, 95);
  const auto known = engine_->KnownProcesses();
  // The parser passes on both spellings; the engine reduces them to one name.
  EXPECT_EQ(known.at(SystemState::GAMING), (std::unordered_set<std::string>{"game"}));
  EXPECT_EQ(known.at(SystemState::STREAMING), (std::unordered_set<std::string>{"zoom"}));
  EXPECT_EQ(engine_->PriorsValidUntil(), now + 90 * kTicksPerSecond);
}

TEST_F(CloudPriorsFetchTest, ErrorsAndMalformedAnswersApplyNothing) {
  // Gives the engine a table and an expiry that differ from an empty start, so that any partial
  // application would show.
  engine_->ApplyCloudProcessPriors(600, {{SystemState::IDLE, {"kept"}}});
  const std::int64_t valid_until = engine_->PriorsValidUntil();
  const ThresholdSet before = CpuGaming();
  // The first threshold and the process list are valid and only the second threshold is bad, which
  // would expose code that applies entries as it reads them.
  const std::string malformed =
      R"({"ttl_s":60,"thresholds":[{"component":"CPU","metric":"temperature","state":"Gaming","warn":70},)"
      R"({"component":"CPU","metric":"load","warn":"high"}],"known_processes":{"Idle":[{"executable":"new"}]}})";
  // In turn: an error status with a readable body, the malformed answer, a body cut short in
  // transfer, well-formed JSON made too large by 1,100,000 letters of padding, an array instead of
  // an object, and a page that is not JSON.
  const std::string replies[] = {
      R"({"status":500,"body":"{\"ttl_s\":60}"})",
      std::string(R"({"status":200,"body":)") + Json::valueToQuotedString(malformed.c_str()) + "}",
      R"({"status":200,"truncate":true,"body":"{\"ttl_s\":60,\"known_processes\":{}}"})",
      R"({"status":200,"body":"{\"ttl_s\":60,\"pad\":\")" + std::string(1100000, 'p') + "\\\"}\"}",
      R"({"status":200,"body":"[]"})",
      R"({"status":200,"body":"<html>busy</html>"})",
  };
  for (const std::string& reply : replies) {
    server_.Route(kPriorsPath, {reply});
    // The message is cut to 80 characters because one reply is over a megabyte long.
    EXPECT_FALSE(FetchCloudPriors(&thresholds_, engine_.get())) << reply.substr(0, 80);
    EXPECT_EQ(engine_->KnownProcesses().at(SystemState::IDLE), (std::unordered_set<std::string>{"kept"}));
    EXPECT_EQ(engine_->PriorsValidUntil(), valid_until);
    EXPECT_EQ(CpuGaming().warning_threshold, before.warning_threshold);
  }
  EXPECT_EQ(thresholds_.RejectedPriorCount(), 0);  // nothing even reached the table
}

TEST_F(CloudPriorsFetchTest, ASilentOrDeadEndpointReleasesTheFetch) {
  server_.Route(kPriorsPath, {R"({"hang":true})"});
  // Real time is measured here, since the fixture's manual clock would show no waiting at all.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FetchCloudPriors(&thresholds_, engine_.get()));
  // Bounded by the client's 6 s total time-out, far below "never".
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  ServiceConfig config;
  // Port 1 on loopback normally has no listener, so the connection is refused instead of left
  // waiting.
  config.CLOUD_BASE_URL = "http://127.0.0.1:1";
  ConfigManager::GetInstance().PublishForTesting(config);
  EXPECT_FALSE(FetchCloudPriors(&thresholds_, engine_.get()));
  // A null table or engine is answered with false, not dereferenced.
  EXPECT_FALSE(FetchCloudPriors(nullptr, engine_.get()));
  EXPECT_FALSE(FetchCloudPriors(&thresholds_, nullptr));
}

}  // namespace
}  // namespace Vantorix::CHE
