// The engine over traces recorded on a real machine (tests/fixtures/che/traces
// and its README): every trace replays to its end, and alike each time; each
// trace is then held to its targets (trace_cases.h says which this engine is
// expected to meet): calm use raises nothing, a build no alarm, and each fault
// an early warning within 2 minutes and an alarm within 5 on its component,
// explained in English and Greek, naming the program that carries the load
// (or, where the case allows it, none), cleared within 6 minutes of its end.

#include <cctype>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "che/che_replay_support.h"
#include "support/build_paths.h"
#include "tests/tools/che-replay/trace_cases.h"
#include "tests/tools/che-replay/trace_summary.h"

namespace Vantorix::CHE::replay {
// The case's name in gtest's messages.
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }
}  // namespace Vantorix::CHE::replay

namespace {

using namespace vantorix::testing::replay;
using Vantorix::CHE::replay::TraceCase;
using Vantorix::CHE::replay::TraceKind;
namespace trace = Vantorix::CHE::replay;

struct TraceReplay {
  ReplayRun run;
  std::string timeline;
  std::vector<trace::TimelineEvent> events;
  trace::TraceFigures figures;
};

TraceReplay ReplayTrace(const vantorix::testing::TempFolder& root, const TraceCase& c) {
  TraceReplay r;
  r.run = RunReplayFile(root, std::filesystem::path(VANTORIX_FIXTURES_DIR) / "che" / "traces" / c.file, &r.timeline);
  std::string error;
  if (auto events = trace::ParseTimeline(r.timeline, &error)) r.events = std::move(*events);
  EXPECT_TRUE(error.empty()) << error;
  r.figures = trace::MeasureTrace(r.events, c.components);
  return r;
}

// The timeline without the alert ids, which are random.
std::string WithoutIds(const std::string& timeline) {
  return std::regex_replace(timeline, std::regex("\"alert_id\":\"[^\"]*\""), "\"alert_id\":\"\"");
}

bool HasGreek(const std::string& text) {
  // Greek and Coptic, U+0370 to U+03FF: lead bytes 0xCD (from 0xB0), 0xCE, 0xCF.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xCE || b == 0xCF) return true;
  }
  return false;
}

// Three English words in a row: the disk's advice ("... throttle I/O; ensure
// free space & TRIM.") has no longer run between its marks.
bool HasEnglishWords(const std::string& text) {
  static const std::regex words("[A-Za-z]{3,}( [A-Za-z]{2,}){2,}");
  return std::regex_search(text, words);
}

// A raw metric key such as cpu_usage or failure_probability.
bool HasRawKey(const std::string& text) {
  static const std::regex key("\\b[a-z]+_[a-z_]+\\b");
  return std::regex_search(text, key);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The alarm of a fault: within 5 minutes on its component, explained in
// English and Greek in words a user reads, naming the case's process (or
// none, where the case allows it), and cleared (its row resolved) within 6
// minutes of the fault's end.
void ExpectAlarmTargets(const TraceCase& c, const TraceReplay& r, const std::filesystem::path& db) {
  const trace::TraceFigures& f = r.figures;
  ASSERT_TRUE(f.alarm_ms) << "no alarm on " << c.components.front() << " during the fault\n" << r.timeline;
  EXPECT_LE(*f.alarm_ms, trace::kAlarmWithinMs);

  const auto alarm = trace::ReadAlertRow(db, f.alarm_alert_id);
  ASSERT_TRUE(alarm) << f.alarm_alert_id;
  for (const std::string* text : {&alarm->description, &alarm->recommended_action}) {
    EXPECT_TRUE(HasEnglishWords(*text)) << *text;
    EXPECT_TRUE(HasGreek(*text)) << *text;
    EXPECT_FALSE(HasRawKey(*text)) << "a raw metric key in: " << *text;
  }
  const std::string named = trace::NamedProcess(*alarm);
  if (*c.process != '\0' && !(c.or_none && named.empty())) {
    EXPECT_NE(named.find(c.process), std::string::npos) << alarm->technical_details;
    EXPECT_NE(alarm->recommended_action.find(c.process), std::string::npos) << alarm->recommended_action;
  }

  ASSERT_TRUE(f.cleared_ms) << "still raised at the trace's end\n" << r.timeline;
  EXPECT_LE(*f.cleared_ms, trace::kClearedWithinMs);
  const auto resolved = trace::ReadAlertRow(db, f.alarm_alert_id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->status, "resolved");
  EXPECT_TRUE(resolved->resolved_at);
}

class CheTraceReplayTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(CheTraceReplayTest, ReplaysToItsEndWithItsMarks) {
  const TraceCase& c = GetParam();
  vantorix::testing::TempFolder root;
  const TraceReplay r = ReplayTrace(root, c);
  ASSERT_TRUE(r.run.result.exited) << r.run.result.output;
  ASSERT_EQ(r.run.result.exit_code, 0) << r.run.result.output;
  ASSERT_FALSE(r.events.empty());
  EXPECT_TRUE(r.events.back().end);
  EXPECT_GE(r.figures.end_ms, 10 * 60 * 1000) << "a trace holds at least ten minutes";
  if (c.kind == TraceKind::fault) {
    ASSERT_TRUE(r.figures.fault_start_ms && r.figures.fault_end_ms);
    // Two calm minutes as the recorder counts them, from the service's
    // start; the replay's clock starts at the first feed, some 6 s later.
    EXPECT_GE(*r.figures.fault_start_ms, 2 * 60 * 1000 - 10 * 1000) << "calm minutes before the fault";
    EXPECT_GE(*r.figures.fault_end_ms - *r.figures.fault_start_ms, 4 * 60 * 1000) << "the fault lasts";
    EXPECT_GE(r.figures.end_ms - *r.figures.fault_end_ms, 4 * 60 * 1000) << "calm minutes after the fault";
  } else {
    EXPECT_FALSE(r.figures.fault_start_ms);
  }
}

TEST_P(CheTraceReplayTest, MeetsItsTargets) {
  const TraceCase& c = GetParam();
  if (!c.meets_targets) GTEST_SKIP() << "pending: " << c.pending;
  vantorix::testing::TempFolder root;
  const TraceReplay r = ReplayTrace(root, c);
  ASSERT_EQ(r.run.result.exit_code, 0) << r.run.result.output;
  const trace::TraceFigures& f = r.figures;
  const auto db = ReplayDatabase(root);

  // Outside a fault (and the ten minutes after it) nothing is raised; a
  // build may bring an early warning that says a compile is running.
  EXPECT_EQ(f.calm_alarms, 0) << r.timeline;
  if (c.kind == TraceKind::build) {
    for (const std::string& id : f.calm_alert_ids) {
      const auto row = trace::ReadAlertRow(db, id);
      ASSERT_TRUE(row) << id;
      EXPECT_NE(Lower(row->description).find("compil"), std::string::npos) << row->description;
    }
  } else {
    EXPECT_EQ(f.calm_warnings, 0) << r.timeline;
  }
  if (c.kind != TraceKind::fault) return;

  ASSERT_TRUE(f.warning_ms) << "no early warning on " << c.components.front() << " during the fault\n" << r.timeline;
  EXPECT_LE(*f.warning_ms, trace::kWarningWithinMs);
  ExpectAlarmTargets(c, r, db);
}

INSTANTIATE_TEST_SUITE_P(RecordedTraces, CheTraceReplayTest, ::testing::ValuesIn(trace::TraceCases()),
                         [](const ::testing::TestParamInfo<TraceCase>& param) { return param.param.name; });

// The stage each finding reached, in a fixed order (times and ids left out).
std::string PipelineOutcomes(const vantorix::testing::TempFolder& root) {
  const auto row = FirstRow(root,
                            "SELECT COUNT(*) || ':' || IFNULL(group_concat(o, ';'), '') FROM (SELECT "
                            "total_stages_passed || ',' || IFNULL(rejection_stage, '-') || ',' || "
                            "IFNULL(rejection_reason, '') || ',' || IFNULL(printf('%.6f', final_confidence), '') AS o "
                            "FROM che_alert_pipeline ORDER BY o)");
  return row.empty() ? std::string() : row[0];
}

TEST(CheTraceReplayDeterminismTest, ATraceReplaysAlikeEachTime) {
  const TraceCase& c = trace::TraceCases()[2];  // the pegged processor: the most the engine finds
  vantorix::testing::TempFolder first;
  vantorix::testing::TempFolder second;
  const TraceReplay a = ReplayTrace(first, c);
  const TraceReplay b = ReplayTrace(second, c);
  ASSERT_EQ(a.run.result.exit_code, 0) << a.run.result.output;
  ASSERT_EQ(b.run.result.exit_code, 0) << b.run.result.output;
  EXPECT_EQ(WithoutIds(a.timeline), WithoutIds(b.timeline));
  const std::string outcomes = PipelineOutcomes(first);
  EXPECT_EQ(outcomes, PipelineOutcomes(second));
  EXPECT_NE(outcomes.rfind("0:", 0), 0u) << "the trace gives the engine findings to judge";
}

}  // namespace
