// Behavioural signatures: windows, averages and executions on a manual
// clock, the memory bounds, and the save and load through a real database.

#include "Core/che/behavioral_signatures.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/state_metrics.h"
#include "support/che_db_test.h"

namespace Vantorix::CHE {
namespace {

using std::chrono::seconds;

// The tests feed a collector through RecordProcessBehavior and read the result back through this
// search. The collector keeps a signature per process name and a window of recent samples behind
// it; averages come from the window, and both have bounds of their own. Time comes from a manual
// clock, so gaps and ages are exact. The result is a copy: after more samples a test has to search
// again to see the new values.
std::optional<BehavioralSignature> Find(const BehavioralSignatureCollector& c, const std::string& name) {
  for (const BehavioralSignature& s : c.GetSignatures()) {
    if (s.process_name == name) return s;
  }
  return std::nullopt;
}

// The limit is inclusive: a name of 256 characters is kept and one of 257 is dropped without
// leaving a signature.
TEST(BehavioralSignaturesTest, NamesOfAcceptedLength) {
  ManualClock clock;
  BehavioralSignatureCollector c(clock);
  c.RecordProcessBehavior("", "", 1, 1, 1, 1);
  c.RecordProcessBehavior(std::string(257, 'a'), "", 1, 1, 1, 1);
  EXPECT_EQ(c.SignatureCount(), 0u);
  c.RecordProcessBehavior(std::string(256, 'a'), "", 1, 1, 1, 1);
  EXPECT_EQ(c.SignatureCount(), 1u);
}

TEST(BehavioralSignaturesTest, ValuesAreClampedAndAveragedFromTheTenthSample) {
  ManualClock clock;
  BehavioralSignatureCollector c(clock);
  // Taken before the first sample, since first_seen must equal the wall time of that sample.
  const std::int64_t start = WallTicks(clock);
  for (int i = 0; i < 9; ++i) {
    c.RecordProcessBehavior("p.exe", "/bin/p", 130.0, -5.0, std::nan(""), 20000.0);
    clock.Advance(seconds(1));
  }
  auto s = Find(c, "p.exe");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->execution_count, 1);
  EXPECT_EQ(s->first_seen, start);
  // Ticks are 100 ns, so 10,000,000 make a second. The ninth sample came eight steps after the
  // first; the last advance of the loop happened after it.
  EXPECT_EQ(s->last_seen, start + 8 * 10'000'000LL);
  // Nine samples are one short of the ten needed, so the average is still 0 although the samples
  // are known.
  EXPECT_EQ(s->avg_cpu_usage, 0.0);
  EXPECT_DOUBLE_EQ(s->trust_score, 0.5);
  EXPECT_EQ(s->anomaly_count, 0);

  // The tenth sample, 9 s after the first, switches the averages on. They cover the earlier nine
  // as well, and inputs are limited before averaging: 130 counts as 100 and -5 as 0.
  c.RecordProcessBehavior("p.exe", "/other/path", 130.0, -5.0, std::nan(""), 20000.0);
  s = Find(c, "p.exe");
  EXPECT_DOUBLE_EQ(s->avg_cpu_usage, 100.0);
  EXPECT_DOUBLE_EQ(s->avg_memory_mb, 0.0);
  EXPECT_DOUBLE_EQ(s->avg_io_mbps, 10000.0);  // NaN is taken as the upper limit
  EXPECT_DOUBLE_EQ(s->avg_network_mbps, 10000.0);
  EXPECT_EQ(s->typical_duration_seconds, 9);
  EXPECT_EQ(s->process_path, "/bin/p");  // the first sample's path stays
}

// A pause of up to 30 s belongs to the running execution; from 31 s on the next sample raises the
// count. An hour's pause adds one, not more.
TEST(BehavioralSignaturesTest, AGapOf31SecondsStartsAnExecution) {
  struct Case {
    int gap_s;
    int executions;
  } const cases[] = {{30, 1}, {31, 2}, {3600, 2}};
  for (const Case& k : cases) {
    ManualClock clock;
    BehavioralSignatureCollector c(clock);
    c.RecordProcessBehavior("g", "", 1, 1, 1, 1);
    clock.Advance(seconds(k.gap_s));
    c.RecordProcessBehavior("g", "", 1, 1, 1, 1);
    EXPECT_EQ(Find(c, "g")->execution_count, k.executions) << k.gap_s;
  }
}

// 1001 samples are fed, so the single 100 must have left the window. If it still counted, the
// average would be 10100 / 1001, about 10.09. The clock stands still, so the number of samples
// removes it, not their age.
TEST(BehavioralSignaturesTest, AveragesCoverTheNewestThousandSamples) {
  ManualClock clock;
  BehavioralSignatureCollector c(clock);
  c.RecordProcessBehavior("w", "", 100.0, 0, 0, 0);
  for (int i = 0; i < 1000; ++i) c.RecordProcessBehavior("w", "", 10.0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(Find(c, "w")->avg_cpu_usage, 10.0);
}

TEST(BehavioralSignaturesTest, IdleWindowsGoAndTheLeastRecentlySeenSignatureMakesRoom) {
  ManualClock clock;
  BehavioralSignatureCollector c(clock);
  for (std::size_t i = 0; i < BehavioralSignatureCollector::kMaxSignatures; ++i) {
    c.RecordProcessBehavior("proc" + std::to_string(i), "", 1, 1, 1, 1);
    // Gives each signature a last-seen time of its own, so that the oldest one is unambiguous when
    // room has to be made.
    clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(c.SignatureCount(), BehavioralSignatureCollector::kMaxSignatures);
  c.RecordProcessBehavior("proc0", "", 1, 1, 1, 1);  // seen again: proc1 is now the oldest
  c.RecordProcessBehavior("newcomer", "", 1, 1, 1, 1);
  EXPECT_EQ(c.SignatureCount(), BehavioralSignatureCollector::kMaxSignatures);
  EXPECT_TRUE(Find(c, "proc0"));
  EXPECT_FALSE(Find(c, "proc1"));
  EXPECT_TRUE(Find(c, "newcomer"));
  // The evicted signature takes its window with it; otherwise there would be one window more than
  // signatures.
  EXPECT_EQ(c.WindowCount(), BehavioralSignatureCollector::kMaxSignatures);

  // An hour and more later only the window just fed is left; the signatures stay.
  clock.Advance(seconds(3601));
  // The new name needs room again and pushes out another old signature. The one of proc0 was
  // refreshed after the filling loop and therefore survives, although its window is gone.
  c.RecordProcessBehavior("late", "", 1, 1, 1, 1);
  EXPECT_EQ(c.WindowCount(), 1u);
  EXPECT_EQ(c.SignatureCount(), BehavioralSignatureCollector::kMaxSignatures);
  EXPECT_TRUE(Find(c, "proc0"));
}

class BehavioralSignaturesDbTest : public testing::CheDbTest {};

TEST_F(BehavioralSignaturesDbTest, TwoSavesKeepOneRowPerProcessAndARestartLoadsTheLatest) {
  ManualClock clock;
  // The apostrophe would end an SQL string if it were not escaped, and the Greek name must come
  // through as UTF-8.
  const std::vector<std::string> names = {"O'Brien.exe", "chrome", "Ελληνικά.exe"};
  {
    BehavioralSignatureCollector c(clock);
    for (int i = 0; i < 10; ++i) {
      for (const auto& name : names) c.RecordProcessBehavior(name, "", 20.0, 100.0, 1.0, 2.0);
    }
    c.SaveToDatabase(*db());
    // Saving hands the rows to a queue, so the table may be read only once the queue has drained.
    ASSERT_TRUE(queue()->WaitForDrain(20000));
    // Longer than the 30 s gap, so the count reaches 2, while the window keeps the samples from
    // before the pause.
    clock.Advance(seconds(40));  // a new execution
    for (int i = 0; i < 10; ++i) {
      for (const auto& name : names) c.RecordProcessBehavior(name, "", 40.0, 100.0, 1.0, 2.0);
    }
    c.SaveToDatabase(*db());
    ASSERT_TRUE(queue()->WaitForDrain(20000));
  }
  const auto rows = Rows("SELECT process_name, COUNT(*) FROM che_behavioral_signatures GROUP BY 1 ORDER BY 1");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row[1], "1") << row[0];
  EXPECT_EQ(rows[0][0], "O'Brien.exe");
  EXPECT_EQ(Scalar("SELECT execution_count FROM che_behavioral_signatures WHERE process_name = 'O''Brien.exe'"), "2");
  EXPECT_EQ(Scalar("SELECT machine_id FROM che_behavioral_signatures LIMIT 1"), "local");

  // The constructor loads the stored signatures by itself. The first collector ended with its
  // scope, so what is seen here comes from the database.
  BehavioralSignatureCollector restarted(clock);
  ASSERT_EQ(restarted.SignatureCount(), 3u);
  const auto s = Find(restarted, "O'Brien.exe");
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->avg_cpu_usage, 30.0);  // 10 samples of 20 and 10 of 40
  EXPECT_EQ(s->execution_count, 2);
  EXPECT_DOUBLE_EQ(s->trust_score, 0.5);
  // Compared in whole seconds because the table stores seconds and drops the fraction.
  EXPECT_EQ(s->last_seen / 10'000'000, WallTicks(clock) / 10'000'000);
}

TEST_F(BehavioralSignaturesDbTest, StoredValuesLoadAndGoBackUnchanged) {
  // Two rows of one name: the more recently seen wins; first_seen 0 loads as now.
  ASSERT_TRUE(manager()->ExecuteSQL(
      "INSERT INTO che_behavioral_signatures (machine_id, process_name, process_path, avg_cpu_usage, trust_score, "
      "anomaly_count, execution_count, first_seen, last_seen) VALUES "
      "('local', 'svc', '', 5.0, 0.9, 4, 7, 0, 1000), ('local', 'svc', '/old', 1.0, 0.1, 1, 1, 10, 500), "
      "('other', 'foreign', '', 1.0, 0.5, 0, 1, 10, 10)"));
  ManualClock clock;
  BehavioralSignatureCollector c(clock);
  // The two rows of svc merge into one signature, and the row of another machine is not loaded.
  ASSERT_EQ(c.SignatureCount(), 1u);
  const auto s = Find(c, "svc");
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->avg_cpu_usage, 5.0);
  EXPECT_EQ(s->first_seen, WallTicks(clock));
  EXPECT_EQ(s->last_seen, 1000 * 10'000'000LL);
  // Nothing was recorded in between, so the save must write the loaded trust score and counts back
  // and not the starting values of a new signature.
  c.SaveToDatabase(*db());
  ASSERT_TRUE(queue()->WaitForDrain(20000));
  // Still two rows: the save updated the one the signature was loaded from and neither added a
  // third nor merged the older one.
  EXPECT_EQ(Count("che_behavioral_signatures WHERE process_name = 'svc'"), 2);
  EXPECT_EQ(Scalar("SELECT trust_score || ' ' || anomaly_count || ' ' || execution_count FROM "
                   "che_behavioral_signatures WHERE process_name = 'svc' AND process_path = ''"),
            "0.9 4 7");
}

TEST_F(BehavioralSignaturesDbTest, LongNamesAndPathsAreCutBetweenCharacters) {
  ManualClock clock;
  BehavioralSignatureCollector c(clock);
  // 99 ASCII bytes and a two-byte letter: the letter does not fit in 100.
  const std::string name = std::string(99, 'n') + "λ" + "tail";
  // 199 bytes and a two-byte letter make 201, one more than the 200 that are kept for a path.
  const std::string path = std::string(199, 'p') + "λ";
  c.RecordProcessBehavior(name, path, 1, 1, 1, 1);
  c.SaveToDatabase(*db());
  // The second save must find the row by the shortened name. Looking for the full one would miss
  // it and add a second row.
  c.SaveToDatabase(*db());
  ASSERT_TRUE(queue()->WaitForDrain(20000));
  const auto rows = Rows("SELECT process_name, process_path FROM che_behavioral_signatures");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::string(99, 'n'));
  EXPECT_EQ(rows[0][1], std::string(199, 'p'));
}

}  // namespace
}  // namespace Vantorix::CHE
