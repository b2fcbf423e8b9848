// The measurement of a replay's timeline: the times from the fault's edges,
// the component's tracks only, clearing after the end, calm rises counted
// outside the fault and the ten minutes after it.

#include "tests/tools/che-replay/trace_summary.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using Vantorix::CHE::replay::MeasureTrace;
using Vantorix::CHE::replay::ParseTimeline;
using Vantorix::CHE::replay::PerHour;
using Vantorix::CHE::replay::TimelineEvent;

// A parse failure is recorded but does not stop the test; the empty list returned then avoids
// reading an optional that holds nothing.
std::vector<TimelineEvent> Events(const std::string& text) {
  std::string error;
  auto events = ParseTimeline(text, &error);
  EXPECT_TRUE(events.has_value()) << error;
  return events.value_or(std::vector<TimelineEvent>{});
}

// Builds one timeline line, newline included. The alert id follows from the key, so "Disk:a" gives
// "Disk:a-id" and a test can tell which track was picked. Arguments are pasted in unescaped and
// must hold no quotes.
std::string Change(long long at, const char* change, const char* tier, const char* key, const char* component) {
  return "{\"at_ms\":" + std::to_string(at) + ",\"change\":\"" + change + "\",\"tier\":\"" + tier + "\",\"key\":\"" +
         key + "\",\"component\":\"" + component + "\",\"alert_id\":\"" + key + "-id\"}\n";
}

TEST(TraceSummaryTest, TimesAreCountedFromTheFaultsEdgesOnItsComponent) {
  const std::string text = Change(60000, "raised", "early_warning", "GPU:a", "GPU") +  // calm: before the fault
                           "{\"at_ms\":180000,\"mark\":\"fault_start\"}\n" +
                           Change(200000, "raised", "early_warning", "Memory:x", "Memory") +  // another component
                           Change(240000, "raised", "early_warning", "Disk:a", "Disk sda") +
                           Change(300000, "raised", "alarm", "Disk:a", "Disk sda") +
                           Change(310000, "raised", "early_warning", "Disk:b", "Disk sdb") +
                           "{\"at_ms\":480000,\"mark\":\"fault_end\"}\n" +
                           Change(500000, "cleared", "none", "Disk:b", "Disk sdb") +
                           Change(540000, "lowered", "early_warning", "Disk:a", "Disk sda") +
                           Change(600000, "cleared", "none", "Disk:a", "Disk sda") +
                           Change(1200000, "raised", "alarm", "CPU:c", "CPU") +  // calm again, 12 min after
                           "{\"at_ms\":1260000,\"end\":true}\n";
  // "Disk" has to take in both "Disk sda" and "Disk sdb", so a component is not matched by its
  // whole name.
  const auto f = MeasureTrace(Events(text), {"Disk"});
  EXPECT_EQ(f.fault_start_ms, 180000);
  EXPECT_EQ(f.fault_end_ms, 480000);
  EXPECT_EQ(f.end_ms, 1260000);
  // 240000 - 180000: the Memory rise at 200000 comes sooner but is on another component.
  EXPECT_EQ(f.warning_ms, 60000);
  EXPECT_EQ(f.warning_alert_id, "Disk:a-id");
  // 300000 - 180000, counted from the fault's start and not from the warning.
  EXPECT_EQ(f.alarm_ms, 120000);
  EXPECT_EQ(f.alarm_alert_id, "Disk:a-id");
  EXPECT_EQ(f.component, "Disk sda");
  // The last of the component's tracks left its tier 120 s after the end.
  EXPECT_EQ(f.cleared_ms, 120000);
  // Only the GPU rise at 60000 counts; the Memory rise falls inside the fault and is not calm,
  // though it is on another component.
  EXPECT_EQ(f.calm_warnings, 1);
  // The calm after the fault begins at 480000 + 600000 = 1080000, so the CPU alarm at 1200000
  // counts.
  EXPECT_EQ(f.calm_alarms, 1);
  // One alarm in 21 minutes is about 2.86 an hour.
  EXPECT_DOUBLE_EQ(PerHour(f.calm_alarms, f.end_ms), 1 * 3600000.0 / 1260000.0);
}

TEST(TraceSummaryTest, ATrackStillRaisedAtTheEndNeverClearedAndOneGoneBeforeTheEndClearedAtOnce) {
  const std::string fault = "{\"at_ms\":1000,\"mark\":\"fault_start\"}\n";
  const std::string end = "{\"at_ms\":9000,\"mark\":\"fault_end\"}\n{\"at_ms\":20000,\"end\":true}\n";
  // No "cleared" event follows the alarm, so the clearing time stays unset instead of taking the
  // trace's end.
  const auto kept = MeasureTrace(Events(fault + Change(2000, "raised", "alarm", "CPU:k", "CPU") + end), {"CPU"});
  EXPECT_EQ(kept.alarm_ms, 1000);
  EXPECT_FALSE(kept.cleared_ms);
  const auto gone = MeasureTrace(Events(fault + Change(2000, "raised", "alarm", "CPU:k", "CPU") +
                                        Change(5000, "cleared", "none", "CPU:k", "CPU") + end),
                                 {"CPU"});
  // The track cleared at 5000, before the fault's end at 9000; the result is held at 0 and does
  // not become -4000.
  EXPECT_EQ(gone.cleared_ms, 0);
  // Nothing found: nothing to clear.
  EXPECT_FALSE(MeasureTrace(Events(fault + end), {"CPU"}).cleared_ms);
  // Without a fault every rise is calm.
  const auto calm = MeasureTrace(
      Events(Change(2000, "raised", "early_warning", "CPU:k", "CPU") + "{\"at_ms\":3600000,\"end\":true}\n"), {});
  EXPECT_EQ(calm.calm_warnings, 1);
  // With no fault start there is nothing to count a warning time from.
  EXPECT_FALSE(calm.warning_ms);
}

// The second line lacks "at_ms". One bad line fails the whole parse, even after a good one, and
// the error counts lines from 1.
TEST(TraceSummaryTest, ALineThatIsNoEventIsNamed) {
  std::string error;
  EXPECT_FALSE(ParseTimeline("{\"at_ms\":1,\"end\":true}\n{\"end\":true}\n", &error));
  EXPECT_EQ(error, "line 2: not a timeline event");
}

}  // namespace
