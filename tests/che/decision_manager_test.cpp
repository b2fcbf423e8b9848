// The decision manager in memory (no database): tracks, tiers, hysteresis,
// cooling, the bottleneck window, expiry and the getters, on a fake clock;
// and the ids it gives new tracks.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_decision_manager.h"
#include "Core/che/state_metrics.h"
#include "support/cpu_proposal.h"
#include "support/wall_tick_steps.h"

namespace Vantorix::CHE {
namespace {

using std::chrono::seconds;

// One second in wall ticks of 100 ns.
constexpr std::int64_t kSecond = 10'000'000;

// One submission of a case: at a time (seconds from the start), for the
// case's one key unless `other_key`, and what it must answer.
struct Step {
  // Counted from the start of the case, not from the step before.
  std::int64_t at_s = 0;
  double confidence = 0.0;
  std::int32_t severity = 0;
  const char* kind = "che_anomaly";
  // The default value is half its reference, well below a limit; the two matter to the bottleneck
  // cases, which set their own.
  double value = 50.0;
  double reference = 100.0;
  bool approved = false;
  DecisionTier tier = DecisionTier::none;
  bool tier_changed = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr auto kNone = DecisionTier::none;
constexpr auto kWarn = DecisionTier::early_warning;
constexpr auto kAlarm = DecisionTier::alarm;

// Builds an anomaly step from its input and the expected answer. Severity comes last because most
// steps leave it at 0; the emergency cases pass 3.
Step At(std::int64_t at_s, double c, bool approved, DecisionTier tier, bool changed, std::int32_t severity = 0) {
  Step s;
  s.at_s = at_s;
  s.confidence = c;
  s.severity = severity;
  s.approved = approved;
  s.tier = tier;
  s.tier_changed = changed;
  return s;
}

// Same as At, but for a bottleneck, where the value's share of its reference decides whether the
// sample is at its limit: 98 of 100 is, 50 of 100 is not.
Step Bottleneck(std::int64_t at_s, double c, double value, double reference, bool approved, DecisionTier tier,
                bool changed, std::int32_t severity = 0) {
  Step s = At(at_s, c, approved, tier, changed, severity);
  s.kind = "bottleneck";
  s.value = value;
  s.reference = reference;
  return s;
}

class DecisionManagerTest : public ::testing::Test {
 protected:
  // The metric name is part of the track's key, so passing another one gives a test a second,
  // independent track in the same manager.
  ProposedEvent Proposal(double confidence, std::int32_t severity = 0, const std::string& metric = "cpu_usage") {
    return testing::CpuLoadProposal(clock_, confidence, severity, metric);
  }
  // Moves the clock to `at_s` seconds after the test's start.
  void MoveTo(std::int64_t at_s) { testing::MoveClockTo(clock_, start_, at_s); }
  std::int64_t Now() const { return WallTicks(clock_); }

  // Must stay ahead of start_ and manager_, which are both initialised from it in declaration
  // order.
  ManualClock clock_;
  const std::int64_t start_ = WallTicks(clock_);
  CheDecisionManager manager_{clock_};
};

TEST(DecisionRecordsTest, DefaultsOfTheRecords) {
  ManualClock clock;
  const ProposedEvent event(clock);
  EXPECT_EQ(event.ttl_s, 600);
  EXPECT_EQ(event.severity, 0);
  EXPECT_EQ(event.confidence, 0);
  // The event takes its timestamp when it is constructed, so a test has to move the clock before
  // it builds a proposal.
  EXPECT_EQ(event.timestamp, WallTicks(clock));
  const Decision decision{};
  EXPECT_FALSE(decision.approved);
  EXPECT_EQ(decision.tier, DecisionTier::none);
  EXPECT_EQ(decision.cooling_until, 0);
  EXPECT_TRUE(decision.alert_id.empty());
  // The high bound is one unit in the last place above the double nearest
  // 0.4125.
  EXPECT_EQ(CheDecisionManager::kHighConfidenceBound, 0.41250000000000003);
  // A proposal is high when it reaches the bound. Since the bound lies just above the literal
  // 0.4125, a confidence of exactly 0.4125 is not high.
  EXPECT_GT(CheDecisionManager::kHighConfidenceBound, 0.4125);

  ProposedEvent keyed(clock);
  keyed.component_type = "Disk";
  keyed.component_id = "/home";
  keyed.metric_name = "a:b";
  // The parts are joined with colons and not escaped, so a metric name that contains a colon makes
  // a key that cannot be split back into three parts without doubt.
  EXPECT_EQ(MakeDecisionKey(keyed), "Disk:/home:a:b");
}

TEST(DecisionRecordsTest, UuidsHaveTheirLayout) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = GenerateUuidString();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      // The hyphens stand where the 8-4-4-4-12 layout puts them; the remaining positions must be
      // lower-case hex digits, so an upper-case digit fails too.
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    // insert reports false for an id seen before, which makes a repeat fail at once and name the
    // id.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(DecisionRecordsTest, TwoProcessesForkedTogetherDrawNoCommonId) {
  // A generator seeded before the fork would give both children one
  // sequence; the kernel's source does not.
  ASSERT_EQ(GenerateUuidString().size(), 36u);
  constexpr int kIds = 10'000;
  int pipes[2][2];
  pid_t children[2];
  // Each child writes to a pipe of its own. The parent closes its write end before the next fork,
  // so the second child does not inherit it; otherwise the first pipe could stay open after its
  // writer had ended, and the read loop would go on waiting.
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(::pipe(pipes[c]), 0);
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      ::close(pipes[c][0]);
      for (int i = 0; i < kIds; ++i) {
        const std::string line = GenerateUuidString() + "\n";
        std::size_t done = 0;
        // A write to a pipe may accept just part of the line, so the rest is sent until the whole
        // id is out.
        while (done < line.size()) {
          const ssize_t n = ::write(pipes[c][1], line.data() + done, line.size() - done);
          // _exit ends the child without running the exit handlers or flushing the stream buffers
          // it copied from the test process. The status 1 reaches the parent's check below.
          if (n <= 0) ::_exit(1);
          done += static_cast<std::size_t>(n);
        }
      }
      ::_exit(0);
    }
    ::close(pipes[c][1]);
  }
  std::vector<std::set<std::string>> ids(2);
  for (int c = 0; c < 2; ++c) {
    // The pipe is drained before the child is waited for. A child writes 10,000 lines of 37 bytes,
    // 370,000 bytes in all, which is more than a pipe holds by default on Linux, so waiting first
    // could block both processes.
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(pipes[c][0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipes[c][0]);
    int status = 0;
    ASSERT_EQ(::waitpid(children[c], &status, 0), children[c]);
    // Rejects a child that was killed by a signal or gave up on a failed write; its ids would be
    // incomplete.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      // A last line without its newline means that the output was cut short.
      ASSERT_NE(end, std::string::npos);
      const std::string id = text.substr(start, end - start);
      ASSERT_EQ(id.size(), 36u) << id;
      EXPECT_TRUE(id[8] == '-' && id[13] == '-' && id[18] == '-' && id[23] == '-') << id;
      ids[c].insert(id);
      start = end + 1;
    }
    // The set drops repeats, so a full count proves that the child drew no id twice, before the
    // two children are compared.
    EXPECT_EQ(ids[c].size(), static_cast<std::size_t>(kIds));
  }
  for (const std::string& id : ids[0]) ASSERT_EQ(ids[1].count(id), 0u) << id;
}

// Drives the tier rules as a table. Two examples: after 0.6 a proposal of exactly 0.4125 takes the
// high count from 1 back to 0, so the next 0.6 makes it 1 and raises nothing; one unit higher adds
// to the count, and the following 0.6 raises the warning. A warning raised at 1 s cools until 601
// s, and a proposal at exactly 601 s is judged normally again. Low proposals during cooling are
// still counted, which is why three of them let the first one at 601 s resolve the warning.
TEST_F(DecisionManagerTest, TierAndHysteresisCases) {
  // A track lives 600 s from its last proposal: cases that wait out a
  // cooling period send one proposal while it cools.
  const std::vector<Case> cases = {
      {"a first proposal at 0.8 raises an alarm at once, whatever its severity", {At(0, 0.8, true, kAlarm, true, 1)}},
      {"an emergency raises an alarm at any confidence", {At(0, 0.1, true, kAlarm, true, 3)}},
      {"two proposals at 0.6 raise an early warning at the second",
       {At(0, 0.6, false, kNone, false), At(1, 0.6, true, kWarn, true)}},
      {"exactly 0.4125 is not high: it takes one high count back",
       {At(0, 0.6, false, kNone, false), At(1, 0.4125, false, kNone, false), At(2, 0.6, false, kNone, false)}},
      {"one unit in the last place above 0.4125 is high",
       {At(0, 0.6, false, kNone, false), At(1, 0.41250000000000003, false, kNone, false),
        At(2, 0.6, true, kWarn, true)}},
      {"a low proposal clears the high count",
       {At(0, 0.6, false, kNone, false), At(1, 0.2, false, kNone, false), At(2, 0.6, false, kNone, false),
        At(3, 0.6, true, kWarn, true)}},
      {"cooling answers not approved with the current tier; at 600 s the warning holds",
       {At(0, 0.6, false, kNone, false), At(1, 0.6, true, kWarn, true), At(300, 0.6, false, kWarn, false),
        At(601, 0.8, true, kWarn, false)}},
      {"a warning that grows into an alarm rises while it cools: the third high proposal at 0.75 or more",
       {At(0, 0.6, false, kNone, false), At(1, 0.6, true, kWarn, true), At(100, 0.9, false, kWarn, false),
        At(101, 0.9, false, kWarn, false), At(102, 0.9, true, kAlarm, true), At(200, 0.2, false, kAlarm, false)}},
      {"three high proposals below 0.75 keep the warning cooling",
       {At(0, 0.6, false, kNone, false), At(1, 0.6, true, kWarn, true), At(100, 0.7, false, kWarn, false),
        At(101, 0.7, false, kWarn, false), At(102, 0.7, false, kWarn, false)}},
      {"from a warning an emergency raises the alarm at once, whatever the counters",
       {At(0, 0.6, false, kNone, false), At(1, 0.6, true, kWarn, true), At(300, 0.1, true, kAlarm, true, 3)}},
      {"the cooling still holds a warning back from resolving, and its low counts wait",
       {At(0, 0.6, false, kNone, false), At(1, 0.6, true, kWarn, true), At(100, 0.3, false, kWarn, false),
        At(101, 0.3, false, kWarn, false), At(102, 0.3, false, kWarn, false), At(601, 0.3, false, kNone, false)}},
      {"a warning resolves with three proposals of 0.35 or less",
       {At(0, 0.6, false, kNone, false), At(1, 0.6, true, kWarn, true), At(300, 0.5, false, kWarn, false),
        At(601, 0.3, true, kWarn, false), At(602, 0.3, true, kWarn, false), At(603, 0.3, false, kNone, false)}},
      {"an alarm stays an alarm at 0.5, and there is no step back to a warning",
       {At(0, 0.9, true, kAlarm, true), At(300, 0.5, false, kAlarm, false), At(601, 0.5, true, kAlarm, false),
        At(602, 0.5, true, kAlarm, false), At(603, 0.5, true, kAlarm, false), At(604, 0.5, true, kAlarm, false)}},
      {"an alarm resolves with three proposals below 0.35, and rises again at once",
       {At(0, 0.9, true, kAlarm, true), At(300, 0.5, false, kAlarm, false), At(601, 0.3, true, kAlarm, false),
        At(602, 0.3, true, kAlarm, false), At(603, 0.3, false, kNone, false), At(604, 0.9, true, kAlarm, true)}},
      {"a bottleneck with no reference is never at its limit",
       {Bottleneck(0, 1.0, 100, 0, false, kNone, false), Bottleneck(1, 1.0, 100, 0, false, kNone, false),
        Bottleneck(2, 1.0, 100, 0, false, kNone, false)}},
      {"a bottleneck at 0.98 of its reference raises the alarm at once",
       {Bottleneck(0, 0.9, 98, 100, true, kAlarm, true)}},
      {"the 60 s window: a sample exactly 60 s old counts, one older is gone",
       {Bottleneck(0, 0.1, 50, 100, false, kNone, false, 3), Bottleneck(60, 0.1, 99, 100, false, kNone, false, 3),
        Bottleneck(61, 0.1, 99, 100, true, kAlarm, true, 3)}},
      {"a bottleneck warning needs 70 % of the last 30 s at the limit",
       {Bottleneck(0, 0.6, 50, 100, false, kNone, false), Bottleneck(20, 0.6, 99, 100, false, kNone, false),
        Bottleneck(31, 0.6, 99, 100, true, kWarn, true)}},
  };
  // Each case gets its own clock and manager, so no track, counter or cooling period carries over.
  // In the 60 s window case the old sample at 50 still blocks the emergency at 60 s, with one of
  // two samples at the limit; at 61 s it has dropped out and both remaining ones are at the limit.
  // In the 30 s case the sample from 0 s is likewise gone by 31 s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const std::int64_t start = WallTicks(clock);
    CheDecisionManager manager(clock);
    std::string alert_id;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Turns the absolute step time into the distance still to go, in ticks, and then into
      // nanoseconds. From a step at 1 s to one at 300 s the clock advances 299 s; a step at the
      // current time advances it by nothing.
      clock.Advance(std::chrono::nanoseconds((start + s.at_s * kSecond - WallTicks(clock)) * 100));
      // Built after the clock has moved, because the event stamps itself with the current time.
      ProposedEvent e(clock);
      e.kind = s.kind;
      // The same component and metric in each step keep the whole case on one track.
      e.component_type = "CPU";
      e.component_id = "GLOBAL";
      e.metric_name = "cpu_usage";
      e.value = s.value;
      e.reference = s.reference;
      e.confidence = s.confidence;
      e.severity = s.severity;
      const Decision d = manager.SubmitProposal(e);
      EXPECT_EQ(d.approved, s.approved);
      EXPECT_EQ(d.tier, s.tier);
      EXPECT_EQ(d.tier_changed, s.tier_changed);
      // In these cases tier_changed marks a raise; a resolution answers with tier none and the
      // flag false. So a raise, including the step from warning to alarm, must start a full 600 s
      // of cooling and carry an id.
      if (d.tier_changed) {
        EXPECT_EQ(d.cooling_until, WallTicks(clock) + 600 * kSecond);
        EXPECT_EQ(d.alert_id.size(), 36u);
        // One id for the track's whole life.
        if (!alert_id.empty()) {
          EXPECT_EQ(d.alert_id, alert_id);
        }
        // Remembered for the next raise: a warning that becomes an alarm, or an alarm that returns
        // after resolving, must bring the same id.
        alert_id = d.alert_id;
      }
    }
  }
}

TEST_F(DecisionManagerTest, SmoothedConfidenceAndMergedReasonCodes) {
  ProposedEvent first = Proposal(0.5);
  first.reason_codes = {"cpu_high", "", "thermal"};
  Decision d = manager_.SubmitProposal(first);
  // The first proposal has nothing to be averaged with, so its confidence is taken as it is.
  EXPECT_EQ(d.confidence, 0.5);
  ProposedEvent second = Proposal(0.9);
  second.reason_codes = {"thermal", "cpu_high", "fan"};
  d = manager_.SubmitProposal(second);
  // The new proposal weighs 0.3 and the earlier average 0.7: 0.27 + 0.35 = 0.62.
  EXPECT_DOUBLE_EQ(d.confidence, 0.3 * 0.9 + 0.7 * 0.5);
  // Codes keep the order in which they first appeared, new ones are appended, and the empty one is
  // dropped.
  EXPECT_EQ(d.reason_codes, (std::vector<std::string>{"cpu_high", "thermal", "fan"}));
  // The proposal's own 0.9 raises the alarm, although the smoothed confidence stands at just 0.62.
  EXPECT_EQ(d.tier, DecisionTier::alarm);
  const auto alarms = manager_.GetActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].reason_codes, d.reason_codes);
  EXPECT_EQ(alarms[0].proposal_key, "CPU:GLOBAL:cpu_usage");
  EXPECT_EQ(alarms[0].id, d.alert_id);
}

TEST_F(DecisionManagerTest, ResolvedDecisionsAndTheTrackAfterwards) {
  // A warning resolved: empty id and codes, cooling from the resolution.
  ASSERT_FALSE(manager_.SubmitProposal(Proposal(0.6, 0, "w")).approved);
  ProposedEvent rising = Proposal(0.6, 0, "w");
  // Gives the track a reason code, so that the empty list checked after the resolution means
  // something.
  rising.reason_codes = {"memory_spike"};
  const Decision raised = manager_.SubmitProposal(rising);
  ASSERT_EQ(raised.tier, DecisionTier::early_warning);
  MoveTo(300);  // proposals keep coming while it cools, so it does not expire
  manager_.SubmitProposal(Proposal(0.5, 0, "w"));
  // Past the cooling that ended at 600 s, and 400 s after the last proposal, so the track with its
  // 600 s lifetime is still alive.
  MoveTo(700);
  // The first two low proposals only count; the third resolves the warning.
  manager_.SubmitProposal(Proposal(0.2, 0, "w"));
  manager_.SubmitProposal(Proposal(0.2, 0, "w"));
  const Decision warning_resolved = manager_.SubmitProposal(Proposal(0.2, 0, "w"));
  EXPECT_FALSE(warning_resolved.approved);
  EXPECT_EQ(warning_resolved.tier, DecisionTier::none);
  EXPECT_TRUE(warning_resolved.alert_id.empty());
  EXPECT_TRUE(warning_resolved.reason_codes.empty());
  // Resolving a warning starts a new cooling period from this moment.
  EXPECT_EQ(warning_resolved.cooling_until, Now() + 600 * kSecond);

  // An alarm resolved carries its id; raised again it keeps the id (its row
  // is updated in place), but its new episode has a first detection of its
  // own.
  const Decision alarm = manager_.SubmitProposal(Proposal(0.9));
  ASSERT_EQ(alarm.tier, DecisionTier::alarm);
  // The alarm came at 700 s and cools until 1300 s. A proposal at 1000 s keeps the track alive,
  // since the gap from 700 s to 1400 s would exceed its 600 s lifetime.
  MoveTo(1000);
  manager_.SubmitProposal(Proposal(0.5));
  MoveTo(1400);
  // Two low proposals leave the alarm standing; the one after the loop resolves it.
  for (int i = 0; i < 2; ++i) manager_.SubmitProposal(Proposal(0.1));
  const Decision alarm_resolved = manager_.SubmitProposal(Proposal(0.1));
  EXPECT_EQ(alarm_resolved.tier, DecisionTier::none);
  EXPECT_EQ(alarm_resolved.alert_id, alarm.alert_id);
  EXPECT_TRUE(manager_.GetActiveAlarms().empty());
  // One second after the resolution a strong proposal raises the alarm at once, with no wait in
  // between.
  MoveTo(1401);
  const Decision again = manager_.SubmitProposal(Proposal(0.9));
  EXPECT_TRUE(again.tier_changed);
  EXPECT_EQ(again.alert_id, alarm.alert_id);
  const auto alarms = manager_.GetActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  // The start of the new episode, 1401 s, and not the 700 s of the resolved one.
  EXPECT_EQ(alarms[0].first_detected, Now());
  EXPECT_EQ(alarms[0].event.timestamp, Now());
}

TEST_F(DecisionManagerTest, ATrackBackToNormalLongEnoughBeginsItsNextEpisodeAnew) {
  const std::string key = MakeDecisionKey(Proposal(0.5));
  // Looks the track up anew at each call, so it reports the current state; the track must exist
  // when it is called.
  const auto first_detected = [&] { return manager_.TrackForTesting(key)->first_detected; };
  // A compile's finding, then weak ones for a quarter of an hour (the
  // track neither raised nor expired); then a fault's findings build up on
  // the same track.
  manager_.SubmitProposal(Proposal(0.5));
  const std::int64_t compile_seen = Now();
  // Steps of 100 s stay well inside the 600 s lifetime, so the same track goes through all ten
  // weak proposals without expiring.
  for (int at = 100; at <= 1000; at += 100) {
    MoveTo(at);
    manager_.SubmitProposal(Proposal(0.2));
  }
  EXPECT_EQ(first_detected(), compile_seen) << "weak findings begin nothing";
  MoveTo(1060);
  // The first strong proposal after the long weak stretch begins the new episode, so the alarm
  // must date from 1060 s and not from the finding at 0 s.
  manager_.SubmitProposal(Proposal(0.8));
  const std::int64_t fault_seen = Now();
  MoveTo(1065);
  manager_.SubmitProposal(Proposal(0.8));
  MoveTo(1070);
  ASSERT_EQ(manager_.SubmitProposal(Proposal(0.8)).tier, DecisionTier::alarm);
  const auto alarms = manager_.GetActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].first_detected, fault_seen);
}

TEST_F(DecisionManagerTest, EarlyWarningRecordsCarryTheLastUpdate) {
  manager_.SubmitProposal(Proposal(0.6));
  const std::int64_t first = Now();
  MoveTo(5);
  ASSERT_EQ(manager_.SubmitProposal(Proposal(0.6)).tier, DecisionTier::early_warning);
  MoveTo(50);
  // This proposal falls into the cooling period and is not approved, yet it still refreshes the
  // record's last update and its event, while the first detection stays at 0 s.
  manager_.SubmitProposal(Proposal(0.6));
  const auto warnings = manager_.GetEarlyWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first_detected, first);
  EXPECT_EQ(warnings[0].last_updated, Now());
  EXPECT_EQ(warnings[0].event.timestamp, Now());
  EXPECT_TRUE(manager_.GetActiveAlarms().empty());
}

TEST_F(DecisionManagerTest, TracksExpireOnlyAtTheNextSubmission) {
  ASSERT_EQ(manager_.SubmitProposal(Proposal(0.9)).tier, DecisionTier::alarm);
  ProposedEvent no_ttl = Proposal(0.9, 0, "no_ttl");
  // Zero means that the event sets no lifetime of its own, so the manager's default applies.
  no_ttl.ttl_s = 0;
  ASSERT_EQ(manager_.SubmitProposal(no_ttl).tier, DecisionTier::alarm);

  MoveTo(599);
  // A weak proposal on another key: it triggers the expiry of old tracks without touching the two
  // alarms or adding a third.
  manager_.SubmitProposal(Proposal(0.1, 0, "other"));
  EXPECT_EQ(manager_.GetActiveAlarms().size(), 2u);
  // Past its lifetime the alarm is still listed: the getters expire nothing.
  MoveTo(600);
  EXPECT_EQ(manager_.GetActiveAlarms().size(), 2u);
  // The submission does the expiring. At exactly 600 s the first alarm has used up its lifetime
  // and goes, so the end of the lifetime no longer counts as alive.
  manager_.SubmitProposal(Proposal(0.1, 0, "other"));
  auto alarms = manager_.GetActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].proposal_key, "CPU:GLOBAL:no_ttl");

  // Without a lifetime of its own a track lasts 1800 s after its last update.
  MoveTo(1799);
  manager_.SubmitProposal(Proposal(0.1, 0, "other"));
  EXPECT_EQ(manager_.GetActiveAlarms().size(), 1u);
  MoveTo(1800);
  // The same edge for the default lifetime: the alarm is still there at 1799 s and gone at 1800 s.
  manager_.SubmitProposal(Proposal(0.1, 0, "other"));
  EXPECT_TRUE(manager_.GetActiveAlarms().empty());

  // An expired track starts again from nothing: a new id.
  const Decision fresh = manager_.SubmitProposal(Proposal(0.9));
  // Raised on the first proposal, as for a key not seen before.
  EXPECT_TRUE(fresh.tier_changed);
}

TEST_F(DecisionManagerTest, HugeLifetimesAndOldTimestampsDoNotOverflow) {
  ProposedEvent forever = Proposal(0.9, 0, "forever");
  // This many seconds cannot be expressed in ticks: multiplied by 10,000,000 it would overflow 64
  // bits, and a wrapped result could make the track expire at once.
  forever.ttl_s = std::numeric_limits<std::int64_t>::max();
  ASSERT_EQ(manager_.SubmitProposal(forever).tier, DecisionTier::alarm);
  ProposedEvent ancient = Proposal(0.9, 0, "ancient");
  // Subtracting the smallest value from the current time would overflow as well, so the age of
  // such an event cannot be computed by plain subtraction.
  ancient.timestamp = std::numeric_limits<std::int64_t>::min();
  manager_.SubmitProposal(ancient);
  MoveTo(100'000);
  // Submitted to trigger the expiry at 100,000 s, far beyond both the 600 s and the 1800 s
  // lifetimes.
  manager_.SubmitProposal(Proposal(0.1, 0, "other"));
  const auto alarms = manager_.GetActiveAlarms();
  // The track with the huge lifetime survives, and the one with the ancient timestamp is gone.
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].proposal_key, "CPU:GLOBAL:forever");
}

}  // namespace
}  // namespace Vantorix::CHE
