// The decision manager's alerts rows on a real database: rises upsert the
// track's row, resolutions and expiry mark it resolved, the texts and the
// decision columns as stored, cloud advice and its fallback.

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_decision_manager.h"
#include "Core/che/state_metrics.h"
#include "Platform/process_runner.h"
#include "support/che_db_test.h"
#include "support/cpu_proposal.h"
#include "support/wall_tick_steps.h"

namespace Vantorix::CHE {
namespace {

// Runs the decision manager against a real database under a hand-moved clock. A test submits
// proposals, moves the clock, then compares the returned Decision with the alerts row found under
// its alert_id. The fixture holds the clock, the start time and one manager; its SetUp must attach
// the database handler before the first submission, or nothing is stored. Times are given in
// seconds from the start, while decisions carry finer ticks and the rows whole seconds. Most tests
// turn on how long a condition has gone without a strong enough finding, so the order of moves and
// submissions is part of what they check.
constexpr const char* kCpuActionEn = "Possible solution: Limit heavy background apps; review scheduled scans.";
constexpr const char* kCpuActionEl =
    "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ελέγξτε προγραμματισμένες σαρώσεις.";

// Clock ticks in one second, so one tick is 100 ns. Decision times are divided by it before they
// are compared with a column, which drops the fraction of a second.
constexpr std::int64_t kSecond = 10'000'000;

class DecisionPersistenceTest : public testing::CheDbTest {
 protected:
  // The manager is built together with the fixture, before SetUp runs, so it gets the handler here
  // and not in its constructor. The base call stays first, so that db() is asked for only after
  // the base has done its own setup.
  void SetUp() override {
    CheDbTest::SetUp();
    manager_.SetDbHandler(db());
  }

  // The tests depend on the value 92.5, the reference 85 and the unit % that this proposal
  // carries. Passing another metric name gives a track of its own, which is how cases inside one
  // test are kept apart.
  ProposedEvent Proposal(double confidence, std::int32_t severity = 2, const std::string& metric = "cpu_usage") {
    return testing::CpuLoadProposal(clock_, confidence, severity, metric);
  }
  // Takes an absolute position in seconds after start_, not a step: MoveTo(300) after MoveTo(250)
  // advances the clock by 50 seconds.
  void MoveTo(std::int64_t at_s) { testing::MoveClockTo(clock_, start_, at_s); }
  // One column of the row of an alert id.
  std::string Column(const std::string& id, const std::string& column) {
    // The value comes back as text, so numbers are compared through std::to_string and a cleared
    // text column with an empty string.
    return Scalar("SELECT " + column + " FROM alerts WHERE alert_id = '" + id + "'");
  }

  // The order of these three members matters: start_ and manager_ are both initialised from
  // clock_, and C++ builds members in the order they are declared.
  ManualClock clock_;
  // Read once, before a test moves the clock. It is the zero point for MoveTo and for the times
  // expected in the rows.
  const std::int64_t start_ = WallTicks(clock_);
  CheDecisionManager manager_{clock_};
};

// One proposal at confidence 0.8 is enough for an alarm, with no second finding to confirm it. The
// test then checks the row cell by cell, including how the same number is written in different
// columns.
TEST_F(DecisionPersistenceTest, AnAlarmLeavesOneCompleteRow) {
  const Decision d = manager_.SubmitProposal(Proposal(0.8));
  ASSERT_TRUE(d.tier_changed);
  ASSERT_EQ(d.tier, DecisionTier::alarm);
  ASSERT_EQ(Count("alerts"), 1);

  // Read back by the sqlite3 program, as any other reader of the file would.
  const auto read = vantorix::platform::RunProcess(
      {"sqlite3", "-separator", "\x1F", "-newline", "\x1E", DbFile(),
       "SELECT alert_id, tier, severity, status, proposal_key, technical_details, recommended_action, alert_type, "
       "title, current_value, threshold_value, decision_confidence, cooling_until, timestamp, source FROM alerts"});
  // The cells are separated by 0x1F and the rows by 0x1E because recommended_action contains a
  // newline and technical_details contains commas. The test needs the sqlite3 program to be
  // installed; the assertion stops here with its output if it could not run.
  ASSERT_TRUE(read.exited && read.exit_code == 0) << read.output;
  std::vector<std::string> cells;
  std::size_t start = 0;
  const std::string row = read.output.substr(0, read.output.find('\x1E'));
  while (true) {
    // Splits by hand so that empty cells survive. The piece after the last separator is pushed
    // before the break, so 14 separators give 15 cells, even if the last one is empty.
    const std::size_t end = row.find('\x1F', start);
    cells.push_back(row.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Must match the number of columns in the SELECT. It is an assertion because the checks below
  // index into cells without testing the bounds.
  ASSERT_EQ(cells.size(), 15u) << read.output;
  EXPECT_EQ(cells[0], d.alert_id);
  EXPECT_EQ(cells[1], "alarm");
  EXPECT_EQ(cells[2], "critical");
  EXPECT_EQ(cells[3], "active");
  EXPECT_EQ(cells[4], "CPU:GLOBAL:cpu_usage");
  EXPECT_EQ(cells[5], "metric=cpu_usage, value=92.5, reference=85, units=%, severity=2");
  EXPECT_EQ(cells[6], std::string("EN: ") + kCpuActionEn + "\nEL: " + kCpuActionEl);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The description is checked in the same way.
  EXPECT_EQ(cells[6].rfind("EN: Possible solution: ", 0), 0u);
  // Exactly one newline, the one before "EL: ", so neither language's text may contain a line
  // break of its own.
  EXPECT_EQ(std::count(cells[6].begin(), cells[6].end(), '\n'), 1);
  EXPECT_NE(cells[6].find("\nEL: "), std::string::npos);
  EXPECT_EQ(cells[7], "anomaly");
  EXPECT_EQ(cells[8], "CPU usage high");
  EXPECT_EQ(cells[9], "92.5");
  // The column holds a real number and SQLite writes it as 85.0, while the details line has 85 and
  // the description 85.00. Each place has its own format, so the three expectations can't share
  // one constant.
  EXPECT_EQ(cells[10], "85.0");
  EXPECT_EQ(cells[11], "0.8");
  // The decision gives the end of the cooling in ticks and the row keeps whole seconds.
  EXPECT_EQ(cells[12], std::to_string(d.cooling_until / kSecond));
  EXPECT_EQ(cells[13], std::to_string(start_ / kSecond));
  EXPECT_EQ(cells[14], "CHE");

  const std::string description = Column(d.alert_id, "description");
  EXPECT_EQ(description.rfind("Effect: CPU load is 92.50 % (threshold ~85.00 %).\nCause: detected by CHE.\n", 0), 0u)
      << description;
  // The newline at the front shows that the Greek part starts on its own line and is not run on
  // after the English text.
  EXPECT_NE(description.find("\nΑποτέλεσμα: φόρτος CPU είναι 92.50 % (Όριο ~85.00 %).\n"), std::string::npos);
  EXPECT_NE(description.find(kCpuActionEl), std::string::npos);
}

// The stored severity depends on the tier as well as on the number: severity 1 is stored as
// critical for an alarm but as warning for an early warning. Severity 3 raises an alarm even at
// confidence 0.1.
TEST_F(DecisionPersistenceTest, SeveritiesAndDetailsLines) {
  struct Case {
    const char* name;
    double first_confidence;  // 0: the single proposal raises the tier
    double confidence;
    std::int32_t severity;
    const char* tier;
    const char* stored_severity;
    const char* details;
  };
  // The details name the metrics m1 to m5, which are counted up in the loop, so a case that is
  // moved or inserted needs its metric number changed too.
  const Case cases[] = {
      {"alarm of severity 1 is stored critical", 0, 0.8, 1, "alarm", "critical",
       "metric=m1, value=92.5, reference=85, units=%, severity=1, cause_process=game.exe, reasons=cpu_high|thermal"},
      {"alarm of severity 3 is an emergency", 0, 0.1, 3, "alarm", "emergency",
       "metric=m2, value=92.5, reference=85, units=%, severity=3, cause_process=game.exe, reasons=cpu_high|thermal"},
      {"early warning of severity 1 is a warning, its line without severity", 0.6, 0.6, 1, "early_warning", "warning",
       "metric=m3, value=92.5, reference=85, units=%, cause_process=game.exe, reasons=cpu_high|thermal"},
      {"early warning of severity 2 is critical", 0.6, 0.6, 2, "early_warning", "critical",
       "metric=m4, value=92.5, reference=85, units=%, cause_process=game.exe, reasons=cpu_high|thermal"},
      {"early warning of severity 0 is info", 0.6, 0.6, 0, "early_warning", "info",
       "metric=m5, value=92.5, reference=85, units=%, cause_process=game.exe, reasons=cpu_high|thermal"},
  };
  // The name returned here reaches the row twice: as cause_process in the details line and as the
  // quoted process in the description's cause.
  manager_.SetTopProcessSource([](const ProposedEvent&) { return std::string("game.exe"); });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string metric = "m" + std::to_string(++n);
    // An early warning takes two proposals at 0.6. The first leaves the tier as it is, and the
    // second, submitted below, is the one that must report tier_changed.
    if (c.first_confidence > 0) manager_.SubmitProposal(Proposal(c.first_confidence, c.severity, metric));
    ProposedEvent e = Proposal(c.confidence, c.severity, metric);
    // Set only on the proposal that raises the tier, so the row must take its codes from that one
    // and not from the earlier proposal of the same track.
    e.reason_codes = {"cpu_high", "thermal"};
    const Decision d = manager_.SubmitProposal(e);
    ASSERT_TRUE(d.tier_changed);
    EXPECT_EQ(Column(d.alert_id, "tier"), c.tier);
    EXPECT_EQ(Column(d.alert_id, "severity"), c.stored_severity);
    EXPECT_EQ(Column(d.alert_id, "technical_details"), c.details);
    // The same codes are joined with a comma in this column but with a bar in the details line,
    // where commas already separate the fields.
    EXPECT_EQ(Column(d.alert_id, "reason_codes"), "cpu_high,thermal");
    // The cause names the process, and game.exe picks its rule only for a
    // matching metric: here the CPU fallback stands.
    EXPECT_NE(Column(d.alert_id, "description").find("Cause: likely driven by process 'game.exe'."), std::string::npos);
  }
  // Numbers in the general format of six significant digits.
  ProposedEvent big = Proposal(0.9, 2, "big");
  // 1234567 has more than six significant digits, so it is rounded and written with an exponent as
  // 1.23457e+06, while 0.1 stays as it is. This proposal has no reason codes, and the details line
  // then has no reasons field at all.
  big.value = 1234567;
  big.reference = 0.1;
  const Decision d = manager_.SubmitProposal(big);
  EXPECT_EQ(Column(d.alert_id, "technical_details"),
            "metric=big, value=1.23457e+06, reference=0.1, units=%, severity=2, cause_process=game.exe");
}

// Checks which note a track gets when low findings bring it down, as opposed to expiry. The alarm
// cases differ only in lifetime and must all end with the same note; a warning gets a different
// one.
TEST_F(DecisionPersistenceTest, ResolutionNotesOfEachEnd) {
  struct Case {
    const char* name;
    std::int64_t ttl_s;
    bool keep_alive;  // a proposal while it cools
  };
  // A lifetime counts from the last finding that bears the condition out. With 600 seconds and
  // nothing after the raise, the first case could expire before the finding at 601, so it gets
  // another proposal at 300. The other two must last without one.
  const Case cases[] = {
      {"proposals kept coming while it cooled", 600, true},
      {"no lifetime of its own", 0, false},
      {"a lifetime above the cooling", 1200, false},
  };
  std::int64_t at = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string metric = "r" + std::to_string(++n);
    MoveTo(at);
    ProposedEvent raise = Proposal(0.9, 2, metric);
    raise.ttl_s = c.ttl_s;
    const Decision d = manager_.SubmitProposal(raise);
    ASSERT_EQ(d.tier, DecisionTier::alarm);
    if (c.keep_alive) {
      MoveTo(at + 300);
      ProposedEvent more = Proposal(0.5, 2, metric);
      more.ttl_s = c.ttl_s;
      manager_.SubmitProposal(more);
    }
    Decision last;
    // Three low findings, the last of them just over 600 seconds after the raise. Only the
    // decision of that last one is kept and checked.
    for (std::int64_t s : {at + 500, at + 550, at + 601}) {
      MoveTo(s);
      ProposedEvent low = Proposal(0.2, 2, metric);
      low.ttl_s = c.ttl_s;
      last = manager_.SubmitProposal(low);
    }
    EXPECT_EQ(last.tier, DecisionTier::none);
    EXPECT_EQ(Column(d.alert_id, "status"), "resolved");
    EXPECT_EQ(Column(d.alert_id, "resolution_notes"), "alarm_resolved [alarm_resolved]");
    // The row keeps the tier the alert had, although the decision itself is back to none. A reader
    // tells an ended alert by its status, not by its tier.
    EXPECT_EQ(Column(d.alert_id, "tier"), "alarm");
    // Resolving rewrites this column too: the row must carry the value of the closing decision.
    EXPECT_EQ(Column(d.alert_id, "cooling_until"), std::to_string(last.cooling_until / kSecond));
    EXPECT_NE(Column(d.alert_id, "resolved_at"), "");
    // Starts the next case after the 601 seconds of this one, so the clock moves only forward. The
    // new metric name keeps the earlier track out of it.
    at += 1000;
  }

  // A warning that falls back.
  MoveTo(at);
  // The first of the two proposals a warning needs. Its decision is ignored, since the tier
  // changes with the second.
  manager_.SubmitProposal(Proposal(0.6, 1, "w"));
  const Decision warning = manager_.SubmitProposal(Proposal(0.6, 1, "w"));
  ASSERT_EQ(warning.tier, DecisionTier::early_warning);
  MoveTo(at + 300);
  manager_.SubmitProposal(Proposal(0.5, 1, "w"));
  // Again three low findings, here at 0.3 and one second apart after a longer wait. The note gives
  // the reason first and the event in brackets.
  for (std::int64_t s : {at + 600, at + 601, at + 602}) {
    MoveTo(s);
    manager_.SubmitProposal(Proposal(0.3, 1, "w"));
  }
  EXPECT_EQ(Column(warning.alert_id, "resolution_notes"), "confidence_dropped [warning_resolved]");
  EXPECT_EQ(Column(warning.alert_id, "tier"), "early_warning");
}

// Expiry is not driven by a timer: a track past its lifetime stays listed until some submission
// looks at the tracks. That submission may belong to a quite different key.
TEST_F(DecisionPersistenceTest, ExpiryResolvesAtTheNextSubmissionOfAnyKey) {
  const Decision alarm = manager_.SubmitProposal(Proposal(0.9, 2, "a"));
  manager_.SubmitProposal(Proposal(0.6, 1, "w"));
  const Decision warning = manager_.SubmitProposal(Proposal(0.6, 1, "w"));
  ASSERT_EQ(warning.tier, DecisionTier::early_warning);

  // Until a submission finds them expired the getters list them, whatever the clock says.
  MoveTo(599);
  // Confidence 0.1 with severity 0 raises nothing, so this key serves only to make the manager
  // look at its tracks. At 599 neither of the other two has reached its end.
  manager_.SubmitProposal(Proposal(0.1, 0, "other"));
  MoveTo(700);
  EXPECT_EQ(manager_.GetActiveAlarms().size(), 1u);
  EXPECT_EQ(manager_.GetEarlyWarnings().size(), 1u);
  EXPECT_EQ(Column(alarm.alert_id, "status"), "active");

  manager_.SubmitProposal(Proposal(0.1, 0, "other"));
  EXPECT_TRUE(manager_.GetActiveAlarms().empty());
  EXPECT_TRUE(manager_.GetEarlyWarnings().empty());
  EXPECT_EQ(Column(alarm.alert_id, "resolution_notes"), "expired [alarm_resolved]");
  EXPECT_EQ(Column(alarm.alert_id, "tier"), "alarm");
  EXPECT_EQ(Column(warning.alert_id, "resolution_notes"), "expired [warning_resolved]");
  EXPECT_EQ(Column(warning.alert_id, "tier"), "early_warning");
  EXPECT_EQ(Column(warning.alert_id, "status"), "resolved");
  // The new cooling runs from the submission that found the track expired, at 700, and not from
  // the moment its lifetime ran out: 700 + 600 = 1300.
  EXPECT_EQ(Column(warning.alert_id, "cooling_until"), std::to_string((start_ + 1300 * kSecond) / kSecond));
}

// Sweep ends a condition once 300 seconds have passed without a finding that bears it out, even
// when its own lifetime is far longer. A shorter lifetime ends it sooner, as the second half
// shows.
TEST_F(DecisionPersistenceTest, AQuietConditionClearsOnTheSweep) {
  // A failure risk lives twelve hours; an alarm and a warning whose findings stop.
  ProposedEvent failure = Proposal(0.9, 2, "failure_probability");
  failure.ttl_s = 43200;
  const Decision alarm = manager_.SubmitProposal(failure);
  ASSERT_EQ(alarm.tier, DecisionTier::alarm);

  // Findings keep the alarm alive; the sweep leaves it while they come.
  MoveTo(250);
  // The same object is sent again unchanged. The alarm is still active at 549, so the quiet time
  // counts from this submission at 250 and not from when the proposal was made.
  manager_.SubmitProposal(failure);
  ProposedEvent warn = Proposal(0.6, 1, "w");
  warn.component_type = "GPU";
  manager_.SubmitProposal(warn);
  const Decision warning = manager_.SubmitProposal(warn);
  ASSERT_EQ(warning.tier, DecisionTier::early_warning);
  // One second before the limit: 250 + 300 = 550. The pair 549 and 550 fixes the boundary, with
  // the limit itself already counting as quiet.
  MoveTo(549);
  manager_.Sweep();
  EXPECT_EQ(Column(alarm.alert_id, "status"), "active");
  EXPECT_EQ(Column(warning.alert_id, "status"), "active");
  MoveTo(550);
  manager_.Sweep();
  EXPECT_EQ(Column(alarm.alert_id, "status"), "resolved");
  EXPECT_EQ(Column(alarm.alert_id, "resolution_notes"), "condition_cleared [alarm_resolved]");
  // The time of the sweep that resolved it, not the time of the last finding, which was 250.
  EXPECT_EQ(Column(alarm.alert_id, "resolved_at"), std::to_string((start_ + 550 * kSecond) / kSecond));
  EXPECT_EQ(Column(warning.alert_id, "resolution_notes"), "condition_cleared [warning_resolved]");
  EXPECT_EQ(Column(warning.alert_id, "resolved_at"), std::to_string((start_ + 550 * kSecond) / kSecond));
  EXPECT_TRUE(manager_.GetActiveAlarms().empty());
  EXPECT_TRUE(manager_.GetEarlyWarnings().empty());

  // The sweep expires as a submission would, on the same clock.
  MoveTo(700);
  ProposedEvent brief = Proposal(0.9, 2, "short");
  // Shorter than the 300 quiet seconds, so that expiry comes first. After the finding at 850 the
  // lifetime ends at 1050, while the quiet rule would wait until 1150.
  brief.ttl_s = 200;
  const Decision again = manager_.SubmitProposal(brief);
  ASSERT_EQ(again.tier, DecisionTier::alarm);
  MoveTo(850);
  brief = Proposal(0.5, 2, "short");
  brief.ttl_s = 200;
  manager_.SubmitProposal(brief);
  // Had the finding at 850 not renewed the lifetime, the track would have ended at 700 + 200 = 900
  // and this sweep would find it expired.
  MoveTo(1049);
  manager_.Sweep();
  EXPECT_EQ(Column(again.alert_id, "status"), "active");
  MoveTo(1050);
  manager_.Sweep();
  EXPECT_EQ(Column(again.alert_id, "resolution_notes"), "expired [alarm_resolved]");
  EXPECT_EQ(Column(again.alert_id, "resolved_at"), std::to_string((start_ + 1050 * kSecond) / kSecond));
}

// Weak findings must not restart the quiet time. Confidence 0.4 still does and 0.2 does not, so
// the limit is 100 + 300 = 400. If the finding at 330 counted, the alarm would stay until 630.
TEST_F(DecisionPersistenceTest, AConditionBorneOutOnlyByWeakFindingsClearsOnTheSweep) {
  // The fault has ended; the runs still find the part past its limit now
  // and then, each time weakly (other work passing by).
  const Decision alarm = manager_.SubmitProposal(Proposal(0.9, 2, "cpu_usage"));
  ASSERT_EQ(alarm.tier, DecisionTier::alarm);
  MoveTo(100);
  manager_.SubmitProposal(Proposal(0.4, 2, "cpu_usage"));  // still borne out
  for (std::int64_t s : {200, 330}) {
    MoveTo(s);
    manager_.SubmitProposal(Proposal(0.2, 2, "cpu_usage"));
  }
  MoveTo(399);
  manager_.Sweep();
  EXPECT_EQ(Column(alarm.alert_id, "status"), "active");
  MoveTo(400);
  manager_.Sweep();
  EXPECT_EQ(Column(alarm.alert_id, "status"), "resolved");
  EXPECT_EQ(Column(alarm.alert_id, "resolution_notes"), "condition_cleared [alarm_resolved]");
  EXPECT_EQ(Column(alarm.alert_id, "resolved_at"), std::to_string((start_ + 400 * kSecond) / kSecond));
}

// Findings from different producers about the same part share the alert that is already open,
// although their component id and metric would give other keys. Only a different kind of condition
// or another part opens a new row.
TEST_F(DecisionPersistenceTest, OneRowForOneCondition) {
  // The bottleneck run raises the processor's load; the alert gate's reports
  // of the same run (the part named by its type, a signal as the metric)
  // arrive as further findings of the same condition.
  ProposedEvent bottleneck = Proposal(0.9, 2, "cpu_usage");
  bottleneck.kind = "bottleneck";
  bottleneck.source = "CHE_BottleneckAnalyzer";
  const Decision first = manager_.SubmitProposal(bottleneck);
  ASSERT_EQ(first.tier, DecisionTier::alarm);
  // Builds a finding as the gate sends it: component_id is CPU, where the bottleneck's proposal
  // leaves it as the helper set it, and the metric is the name of a signal.
  const auto gate = [this](const char* signal, double confidence) {
    ProposedEvent e = Proposal(confidence, 2, signal);
    e.component_id = "CPU";
    return e;
  };
  MoveTo(30);
  manager_.SubmitProposal(gate("cpu_high", 0.9));
  manager_.SubmitProposal(gate("lstm_reconstruction", 0.8));
  EXPECT_EQ(Count("alerts"), 1);
  // A finding that joined an open alarm must not leave a track under its own key, or the same
  // condition could later raise a second alert.
  EXPECT_FALSE(manager_.TrackForTesting("CPU:CPU:cpu_high"));
  ASSERT_EQ(manager_.GetActiveAlarms().size(), 1u);
  EXPECT_EQ(manager_.GetActiveAlarms()[0].id, first.alert_id);
  // A weak finding neither joins nor wears the alarm down.
  for (int i = 0; i < 3; ++i) manager_.SubmitProposal(gate("weak", 0.1));
  EXPECT_EQ(manager_.GetActiveAlarms().size(), 1u);
  // Later findings keep the condition alive past the first producer's own.
  MoveTo(280);
  manager_.SubmitProposal(gate("cpu_high", 0.9));
  MoveTo(500);
  // Counted from the joined findings at 30, the quiet time would be over at 330. The one at 280
  // moves that to 580, so at 500 the alarm stands.
  manager_.Sweep();
  EXPECT_EQ(Column(first.alert_id, "status"), "active");
  // The part's health and another part are other conditions.
  ProposedEvent risk = Proposal(0.9, 2, "failure_probability");
  risk.kind = "failure_risk";
  risk.component_id = "CPU";
  risk.source = "CHE_FailurePredictor";
  // Same part, and a metric that differs just as the gate's signals did, yet it gets its own alert
  // because the risk of failure is not the same condition as the load.
  EXPECT_NE(manager_.SubmitProposal(risk).alert_id, first.alert_id);
  ProposedEvent memory = Proposal(0.9, 2, "utilization_percent");
  memory.component_type = "Memory";
  EXPECT_NE(manager_.SubmitProposal(memory).alert_id, first.alert_id);
  // One row each for the load, the failure risk and the memory. The gate's findings added none.
  EXPECT_EQ(Count("alerts"), 3);
  MoveTo(900);
  manager_.Sweep();
  EXPECT_EQ(Column(first.alert_id, "status"), "resolved");
}

// Follows one key from warning to alarm, to resolved and back to alarm. The alert id stays the
// same throughout, so each change must update the existing row instead of adding another.
TEST_F(DecisionPersistenceTest, OneRowForTheTracksWholeLife) {
  manager_.SubmitProposal(Proposal(0.6, 1));
  const Decision warning = manager_.SubmitProposal(Proposal(0.6, 1));
  ASSERT_EQ(warning.tier, DecisionTier::early_warning);
  MoveTo(300);
  manager_.SubmitProposal(Proposal(0.5, 1));
  // From the warning an emergency after the cooling: the same row becomes the alarm.
  MoveTo(600);
  // Severity 3 lifts the warning straight to an alarm although the confidence is only 0.2, a value
  // that otherwise counts as a weak finding.
  const Decision alarm = manager_.SubmitProposal(Proposal(0.2, 3));
  ASSERT_EQ(alarm.tier, DecisionTier::alarm);
  EXPECT_EQ(alarm.alert_id, warning.alert_id);
  EXPECT_EQ(Count("alerts"), 1);
  EXPECT_EQ(Column(alarm.alert_id, "tier"), "alarm");
  EXPECT_EQ(Column(alarm.alert_id, "severity"), "emergency");
  EXPECT_EQ(Column(alarm.alert_id, "technical_details"),
            "metric=cpu_usage, value=92.5, reference=85, units=%, severity=3");

  // Resolved, then raised again: back to active, resolution fields cleared.
  MoveTo(900);
  manager_.SubmitProposal(Proposal(0.5));
  // The lows start 600 seconds after the alarm was raised at 600. The finding at 900 keeps the
  // track alive until then, and the third low resolves it at 1202.
  for (std::int64_t s : {1200, 1201, 1202}) {
    MoveTo(s);
    manager_.SubmitProposal(Proposal(0.1));
  }
  ASSERT_EQ(Column(alarm.alert_id, "status"), "resolved");
  // Only one second after the resolution, a strong finding must raise the alarm again at once.
  MoveTo(1203);
  const Decision again = manager_.SubmitProposal(Proposal(0.9));
  ASSERT_TRUE(again.tier_changed);
  EXPECT_EQ(again.alert_id, alarm.alert_id);
  EXPECT_EQ(Count("alerts"), 1);
  EXPECT_EQ(Column(alarm.alert_id, "status"), "active");
  EXPECT_EQ(Column(alarm.alert_id, "resolution_notes"), "");
  // A raised row holds 0 here and not an empty value, since a resolved time left over from the
  // earlier end would contradict the active status.
  EXPECT_EQ(Column(alarm.alert_id, "resolved_at"), "0");
  // The row's time is that of the latest raise. The time of the first one is overwritten.
  EXPECT_EQ(Column(alarm.alert_id, "timestamp"), std::to_string((start_ + 1203 * kSecond) / kSecond));
}

// Advice is used only if the source returns true, doesn't throw and gives at least one text.
// Otherwise the local action stands and the advised level is ignored with it. A level that is used
// can lower the threshold or supply a missing one, but not raise it.
TEST_F(DecisionPersistenceTest, CloudAdviceAndItsFallback) {
  struct Case {
    const char* name;
    bool answers;
    // Filled in the order English text, Greek text, warn level and one more number. That last
    // number varies between cases, and no case expects it to reach the stored threshold.
    CloudAdvice advice;
    double reference;
    bool throws;
    std::string action;  // empty: the local action
    double threshold;
  };
  // Only the local action has the EN and EL marks. Cloud texts are stored without them, joined by
  // a newline when both are present.
  const std::string local = std::string("EN: ") + kCpuActionEn + "\nEL: " + kCpuActionEl;
  const std::vector<Case> cases = {
      {"both texts",
       true,
       {"Close the game.", "Κλείστε το παιχνίδι.", 0, 0},
       85,
       false,
       "Close the game.\nΚλείστε το παιχνίδι.",
       85},
      {"only a Greek text stands alone",
       true,
       {"", "Κλείστε το παιχνίδι.", 0, 0},
       85,
       false,
       "Κλείστε το παιχνίδι.",
       85},
      {"only an English text", true, {"Close it.", "", 0, 0}, 85, false, "Close it.", 85},
      {"warn 70 lowers 85", true, {"a", "b", 70, 95}, 85, false, "a\nb", 70},
      {"warn 90 leaves 85", true, {"a", "b", 90, 95}, 85, false, "a\nb", 85},
      {"warn 70 sets a missing reference", true, {"a", "b", 70, 0}, 0, false, "a\nb", 70},
      {"warn 0 changes nothing", true, {"a", "b", 0, 99}, 85, false, "a\nb", 85},
      {"a non-finite warn changes nothing",
       true,
       {"a", "b", std::numeric_limits<double>::quiet_NaN(), 0},
       85,
       false,
       "a\nb",
       85},
      {"an answer without texts is no advice", true, {"", "", 70, 0}, 85, false, "", 85},
      {"no answer", false, {"a", "b", 70, 0}, 85, false, "", 85},
      {"a failing request", true, {"a", "b", 70, 0}, 85, true, "", 85},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced for each case before its proposal is submitted, so the raise asks the source that
    // holds this case's answer.
    manager_.SetCloudAdviceSource([&c](const ProposedEvent& event, CloudAdvice& advice) {
      if (c.throws) throw std::runtime_error("timed out");
      EXPECT_EQ(event.component_type, "CPU");
      // Filled in even when the answer is false, so the "no answer" case shows that the returned
      // value decides, and not whether texts are present.
      advice = c.advice;
      return c.answers;
    });
    // A fresh metric per case gives a fresh track. On a track already raised the tier would not
    // change and there would be no new text to check.
    ProposedEvent e = Proposal(0.9, 2, "c" + std::to_string(++n));
    e.reference = c.reference;
    const Decision d = manager_.SubmitProposal(e);
    ASSERT_TRUE(d.tier_changed);
    EXPECT_EQ(Column(d.alert_id, "recommended_action"), c.action.empty() ? local : c.action);
    // Compared as numbers, since the column's text for 85 is "85.0".
    EXPECT_EQ(std::stod(Column(d.alert_id, "threshold_value")), c.threshold);
  }
}

TEST_F(DecisionPersistenceTest, AFailingTopProcessNamesNoProcess) {
  // The return type has to be written out: a lambda that only throws would otherwise be deduced as
  // returning void and could not serve as a source of strings.
  manager_.SetTopProcessSource([](const ProposedEvent&) -> std::string { throw std::runtime_error("gone"); });
  const Decision d = manager_.SubmitProposal(Proposal(0.9));
  // No cause_process field at all, as when no process source is set. The error costs the alert its
  // process name but not its row.
  EXPECT_EQ(Column(d.alert_id, "technical_details"), "metric=cpu_usage, value=92.5, reference=85, units=%, severity=2");
  EXPECT_EQ(LogLinesWith("CHE: failed to get top resource process for alarm"), 1);
  // Without a process source the capture of the alert's processes fails and
  // is ignored: the row stands.
  EXPECT_EQ(Count("alert_processes"), 0);
  EXPECT_EQ(Count("alerts"), 1);
}

TEST_F(DecisionPersistenceTest, WithoutAHandlerNothingIsWritten) {
  // A manager of its own, because the fixture's already has a handler. It shares the clock, so
  // MoveTo works for it as well.
  CheDecisionManager manager(clock_);
  const Decision d = manager.SubmitProposal(Proposal(0.9));
  EXPECT_EQ(d.tier, DecisionTier::alarm);
  EXPECT_EQ(LogLinesWith("CHE decision manager not initialized with DbOperationsHandler; skipping persistence"), 1);
  MoveTo(600);
  // The alarm must also end in memory when there is no database to record it. The three findings
  // may share one instant.
  for (int i = 0; i < 3; ++i) manager.SubmitProposal(Proposal(0.1));
  EXPECT_TRUE(manager.GetActiveAlarms().empty());
  EXPECT_EQ(Count("alerts"), 0);
  // Still one line after four submissions and the end of the alarm: the message is logged once,
  // not for each write that is skipped.
  EXPECT_EQ(LogLinesWith("CHE decision manager not initialized"), 1);
}

}  // namespace
}  // namespace Vantorix::CHE
