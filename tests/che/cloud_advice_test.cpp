// The cloud advice client against a loopback stand-in for the endpoint: the
// request it sends, the cache, error statuses, malformed, oversized,
// truncated, slow and dead endpoints, and the checks on what a reply may set.

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_decision_advice.h"
#include "Core/che/cloud_request.h"
#include "support/che_db_test.h"
#include "support/cloud_stand_in.h"
#include "support/cpu_proposal.h"

namespace Vantorix::CHE {
namespace {

using vantorix::testing::CloudStandIn;

constexpr const char* kAdvicePath = "/functions/v1/advice";

// Builds clients whose surroundings are the fixture's own members, so a test steers them through
// top_ and clock_ and reads outcomes from results_. The callbacks hold a pointer to the fixture,
// so a client must not outlive it; the tests keep theirs as locals.
class CloudAdviceTest : public testing::CheDbTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, since the tests read the database it provides through
    // Scalar.
    CheDbTest::SetUp();
    ASSERT_TRUE(server_.Ready());
  }

  CloudAdviceClient MakeClient(std::string base = "") {
    CloudAdviceEnvironment environment;
    environment.activity = [] { return std::string("Gaming"); };
    // top_ is read when the client asks for it, not when the client is made, so a test may change
    // it at any time before the request.
    environment.top_process = [this] { return top_; };
    environment.record_result = [this](bool success, int ms, bool hit) { results_.emplace_back(success, ms, hit); };
    if (base.empty()) base = server_.BaseUrl();
    environment.base_url = [base] { return base; };
    return CloudAdviceClient(clock_, std::move(environment));
  }

  // The value is what separates one situation from another in these tests, so it alone is a
  // parameter; the other fields come from the shared CPU proposal.
  ProposedEvent Proposal(double value = 92.5) {
    ProposedEvent e = testing::CpuLoadProposal(clock_, 0.9, 2, "utilization_percent");
    e.value = value;
    return e;
  }

  // The defaults double as marks for outputs left alone: an empty text or a 0 after a call means
  // that the reply did not set that field.
  struct Advice {
    bool ok = false;
    std::string en;
    std::string el;
    double warn = 0;
    double crit = 0;
  };
  Advice Ask(CloudAdviceClient& client, const ProposedEvent& event) {
    Advice a;
    // The last four arguments are outputs. They are looked at even when the call returns false,
    // because some tests check what a refused reply left in them.
    a.ok = client.TryFetchCloudAdvice(event, a.en, a.el, a.warn, a.crit);
    return a;
  }

  ManualClock clock_;
  CloudStandIn server_;
  std::string top_ = "game.exe";
  // Success, milliseconds and cache hit of each reported result, in the order of the reports.
  std::vector<std::tuple<bool, int, bool>> results_;
};

// The body is JSON inside a JSON string, so quotes are escaped once and the Greek letters'
// backslashes twice.
constexpr const char* kGoodReply =
    R"({"status":200,"body":"{\"recommended_action_en\":\"Close the game\",)"
    R"(\"recommended_action_el\":\"\\u039a\\u03bb\\u03b5\\u03af\\u03c3\\u03c4\\u03b5\",\"cache_ttl_s\":900,)"
    R"(\"tuned_thresholds\":{\"warn\":80,\"crit\":95}}"})";

TEST_F(CloudAdviceTest, AGoodReplyIsDecodedCachedAndCounted) {
  server_.Route(kAdvicePath, {kGoodReply});
  CloudAdviceClient client = MakeClient();
  const Advice first = Ask(client, Proposal(92.47));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.en, "Close the game");
  EXPECT_EQ(first.el, "\xCE\x9A\xCE\xBB\xCE\xB5\xCE\xAF\xCF\x83\xCF\x84\xCE\xB5");  // Κλείστε, decoded
  EXPECT_EQ(first.warn, 80);
  EXPECT_EQ(first.crit, 95);

  const auto requests = server_.RequestsTo(kAdvicePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Vantorix/CHE-Client");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json; charset=utf-8");
  const Json::Value body = CloudStandIn::Parse(requests[0].body);
  ASSERT_TRUE(body.isObject()) << requests[0].body;
  EXPECT_EQ(body["version"].asString(), "1.0");
  // The request identifies the machine by the value stored in the database, so both must be the
  // same string.
  EXPECT_EQ(body["machine_hash"].asString(), Scalar("SELECT machine_id FROM machine_identity"));
  EXPECT_EQ(body["bucket_key"].asString(), "cpu_unk_gpu_unk_unk");  // no inventory stored
  EXPECT_EQ(body["timestamp_ms"].asInt64(), clock_.UnixMilliseconds());
  EXPECT_EQ(body["state"].asString(), "Gaming");
  EXPECT_EQ(body["component"].asString(), "CPU");
  EXPECT_EQ(body["metric"].asString(), "cpu_usage");
  // The request carries the exact reading; only the cache treats nearby values as equal.
  EXPECT_EQ(body["value"].asDouble(), 92.47);
  EXPECT_EQ(body["baseline"].asDouble(), 85);
  EXPECT_EQ(body["persistence_s"].asInt(), 60);
  EXPECT_EQ(body["top_processes"][0]["name"].asString(), "game.exe");
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(std::get<0>(results_[0]));
  EXPECT_FALSE(std::get<2>(results_[0]));

  // 92.47 and 92.41 are one situation to 0.1: the cache answers.
  const Advice cached = Ask(client, Proposal(92.41));
  EXPECT_TRUE(cached.ok);
  EXPECT_EQ(cached.en, "Close the game");
  EXPECT_EQ(cached.crit, 95);
  EXPECT_EQ(server_.RequestsTo(kAdvicePath).size(), 1u);
  // A hit is reported as a success that took 0 ms, with the hit flag set.
  EXPECT_EQ(results_.back(), std::make_tuple(true, 0, true));
  EXPECT_EQ(client.GetCounters().cache_hits, 1);

  // 92.5 is another situation.
  EXPECT_TRUE(Ask(client, Proposal(92.5)).ok);
  // The key cuts the value to one decimal: 92.47 and 92.41 both give 92.4, while 92.5 stays 92.5.
  // Rounding would put 92.47 together with 92.5 and no second request would be sent.
  EXPECT_EQ(server_.RequestsTo(kAdvicePath).size(), 2u);
}

TEST_F(CloudAdviceTest, TheLifetimeEndsTheCacheEntryAndStaleEntriesAreDropped) {
  server_.Route(kAdvicePath, {R"({"status":200,"body":"{\"recommended_action_en\":\"A\",\"cache_ttl_s\":60}"})"});
  CloudAdviceClient client = MakeClient();
  const Advice only_english = Ask(client, Proposal());
  EXPECT_TRUE(only_english.ok);
  // One language is enough for advice; the missing Greek text leaves its output empty.
  EXPECT_EQ(only_english.el, "");
  EXPECT_EQ(only_english.warn, 0);
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(Ask(client, Proposal()).ok);
  EXPECT_EQ(server_.RequestsTo(kAdvicePath).size(), 1u);
  // 59 s after the store the entry still answered; at exactly 60 s it no longer does, so the
  // lifetime's end is exclusive.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Ask(client, Proposal()).ok);
  EXPECT_EQ(server_.RequestsTo(kAdvicePath).size(), 2u);

  // A lifetime of 0 stores an entry that is already stale; the next store drops it.
  server_.Route(kAdvicePath, {R"({"status":200,"body":"{\"recommended_action_en\":\"B\",\"cache_ttl_s\":0}"})"});
  // The entry for 10 is stale once stored and goes when 20 is stored; 20 goes in the same way when
  // 30 is stored. The entry refetched above for 92.5 is still within its 60 s, so it and 30
  // remain.
  for (double v : {10.0, 20.0, 30.0}) EXPECT_TRUE(Ask(client, Proposal(v)).ok);
  EXPECT_EQ(client.CacheSize(), 2u);  // the live 60 s entry and the newest stale one
}

TEST_F(CloudAdviceTest, TheCacheHoldsAtMostItsCap) {
  server_.Route(kAdvicePath, {R"({"status":200,"body":"{\"recommended_action_en\":\"C\"}"})"});
  CloudAdviceClient client = MakeClient();
  const std::size_t cap = CloudAdviceClient::kMaxCacheEntries;
  // Whole numbers differ in the cache key, so each call stores an entry of its own, ten more than
  // fit. The clock stands still, so it is the cap and not expiry that removes the surplus.
  for (std::size_t i = 0; i < cap + 10; ++i) ASSERT_TRUE(Ask(client, Proposal(static_cast<double>(i))).ok) << i;
  EXPECT_EQ(client.CacheSize(), cap);
}

TEST_F(CloudAdviceTest, AProcessNameWithAControlByteStillGivesValidJson) {
  server_.Route(kAdvicePath, {kGoodReply});
  // A control byte, a quote and a backslash each need escaping in JSON. The hex escape ends at the
  // n, which is no hex digit.
  top_ = std::string("evil\x01name\"\\");
  CloudAdviceClient client = MakeClient();
  EXPECT_TRUE(Ask(client, Proposal()).ok);
  const auto requests = server_.RequestsTo(kAdvicePath);
  ASSERT_EQ(requests.size(), 1u);
  const Json::Value body = CloudStandIn::Parse(requests[0].body);
  ASSERT_TRUE(body.isObject()) << requests[0].body;
  // The body has to parse and also give back the same bytes: escaping must not drop or replace any
  // of them.
  EXPECT_EQ(body["top_processes"][0]["name"].asString(), top_);
}

TEST_F(CloudAdviceTest, FailuresKeepTheOutputsAndAreCounted) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // The 500 reply carries well-formed advice, so its status alone must refuse it. The oversized
  // reply is complete and has status 200, but its text is 1,100,000 bytes long.
  const Case cases[] = {
      {"error status", R"({"status":500,"body":"{\"recommended_action_en\":\"from an error page\"}"})"},
      {"not found", R"({"status":404,"body":"nothing"})"},
      {"empty body", R"({"status":200,"body":""})"},
      {"truncated", R"({"status":200,"truncate":true,"body":"{\"recommended_action_en\":\"half of it\"}"})"},
      {"oversized", R"({"status":200,"body":"{\"recommended_action_en\":\")" + std::string(1100000, 'x') + "\"}\"}"},
  };
  for (const Case& c : cases) {
    server_.Route(kAdvicePath, {c.reply});
    // results_ belongs to the fixture and would carry over from the previous case, while the
    // counters and the cache start afresh with each new client.
    results_.clear();
    CloudAdviceClient client = MakeClient();
    Advice advice;
    // The call is made directly instead of through Ask, which starts with empty texts; "local"
    // shows whether a failure overwrites the action already in place.
    advice.en = "local";
    advice.ok = client.TryFetchCloudAdvice(Proposal(), advice.en, advice.el, advice.warn, advice.crit);
    EXPECT_FALSE(advice.ok) << c.name;
    EXPECT_EQ(advice.en, "local") << c.name;
    // This counter takes in failures of every kind tested here, error statuses and bad bodies
    // included, not only expired waits.
    EXPECT_EQ(client.GetCounters().timeouts, 1) << c.name;
    EXPECT_EQ(client.CacheSize(), 0u) << c.name;
    ASSERT_EQ(results_.size(), 1u) << c.name;
    EXPECT_EQ(results_[0], std::make_tuple(false, 0, false)) << c.name;
  }
}

TEST_F(CloudAdviceTest, AReplyWithoutTextsIsNoAdviceAndNoFailure) {
  server_.Route(kAdvicePath, {R"({"status":200,"body":"{\"something\":\"else\",\"warn\":70}"})"});
  CloudAdviceClient client = MakeClient();
  const Advice advice = Ask(client, Proposal());
  EXPECT_FALSE(advice.ok);
  // The figure is handed out although the call returns false, so a caller must go by the return
  // value and not by whether an output changed.
  EXPECT_EQ(advice.warn, 70);
  EXPECT_EQ(client.GetCounters().calls, 1);
  EXPECT_EQ(client.GetCounters().timeouts, 0);
  // A reply without texts counts as a call but is reported neither as success nor as failure, and
  // it is not cached, so the same question would be sent again.
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(client.CacheSize(), 0u);
}

TEST_F(CloudAdviceTest, WhatAReplyMaySetIsChecked) {
  struct Case {
    const char* name;
    const char* body;  // the reply's body, JSON-escaped for the script
    const char* english;
    double warn;
    double crit;
  };
  // A warn at the top level is taken, but the crit of 99 beside it is not and stays 0. Figures out
  // of range or given as strings leave 0 without spoiling the text. From the control bytes case
  // the bell and the carriage return are dropped and the newline is kept. The last body is no JSON
  // at all, yet its fields are still found by scanning the text.
  const Case cases[] = {
      {"warn at the top, no tuned thresholds", R"({\"recommended_action_en\":\"a\",\"warn\":12.5,\"crit\":99})", "a",
       12.5, 0},
      {"out of range figures", R"({\"recommended_action_en\":\"b\",\"tuned_thresholds\":{\"warn\":1e9,\"crit\":-4}})",
       "b", 0, 0},
      {"figures of the wrong type", R"({\"recommended_action_en\":\"c\",\"tuned_thresholds\":{\"warn\":\"80\"}})", "c",
       0, 0},
      {"control bytes", R"({\"recommended_action_en\":\"d\\u0007e\\r\\nf\"})", "de\nf", 0, 0},
      {"not JSON: the scanners", R"(x \"recommended_action_en\": \"plain\" \"warn\":7)", "plain", 7, 0},
  };
  for (const Case& c : cases) {
    // The case's body is already escaped for the script, so it is placed between the quotes as it
    // stands.
    server_.Route(kAdvicePath, {std::string(R"({"status":200,"body":")") + c.body + "\"}"});
    CloudAdviceClient client = MakeClient();
    const Advice advice = Ask(client, Proposal());
    EXPECT_TRUE(advice.ok) << c.name;
    EXPECT_EQ(advice.en, c.english) << c.name;
    EXPECT_EQ(advice.warn, c.warn) << c.name;
    EXPECT_EQ(advice.crit, c.crit) << c.name;
  }
  std::string long_text(5000, 'y');
  server_.Route(kAdvicePath, {R"({"status":200,"body":"{\"recommended_action_en\":\")" + long_text + R"(\"}"})"});
  CloudAdviceClient client = MakeClient();
  // A text over the limit is cut to it, not refused. The letters are one byte each, so the cut
  // leaves exactly the maximum.
  EXPECT_EQ(Ask(client, Proposal()).en.size(), kMaxReplyTextBytes);
}

TEST_F(CloudAdviceTest, ASilentOrDeadEndpointReleasesTheCallerWithinTheTimeOuts) {
  server_.Route(kAdvicePath, {R"({"hang":true})"});
  CloudAdviceClient silent = MakeClient();
  // Real time is measured here, since the fixture's manual clock does not move during the wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Ask(silent, Proposal()).ok);
  // Bounded by the client's own time-outs (3.2 s), never by the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(silent.GetCounters().timeouts, 1);

  // Nothing is expected to listen on port 1, so this covers the failed connection, where the
  // silent endpoint above covers a connection without an answer. Both raise the same counter.
  CloudAdviceClient dead = MakeClient("http://127.0.0.1:1");
  EXPECT_FALSE(Ask(dead, Proposal()).ok);
  EXPECT_EQ(dead.GetCounters().timeouts, 1);
}

TEST_F(CloudAdviceTest, NoEndpointMeansNoRequestAndNoCount) {
  CloudAdviceEnvironment environment;
  // Only the address is supplied and it is empty; the other callbacks stay unset. The client has
  // to give up before it counts a call.
  environment.base_url = [] { return std::string(); };
  CloudAdviceClient client(clock_, std::move(environment));
  EXPECT_FALSE(Ask(client, Proposal()).ok);
  EXPECT_EQ(client.GetCounters().calls, 0);
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace Vantorix::CHE
