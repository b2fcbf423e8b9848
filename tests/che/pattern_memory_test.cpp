// Pattern memory under a fixed time zone with a daylight-saving change: which
// patterns a stretch of samples creates, their names and figures, when they
// match, reinforcement, activity similarity and the history bound.

#include "Core/che/pattern_memory.h"

#include <chrono>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/time_zone.h"

namespace Vantorix::CHE {
namespace {

// Two hours east of UTC, three in summer (last Sunday of March to the last
// Sunday of October).
constexpr const char* kZone = "EET-2EEST,M3.5.0/3,M10.5.0/4";

// A local time in the zone in force.
Clock::WallTime Local(int year, int month, int day, int hour, int minute) {
  // std::tm counts years from 1900 and months from 0, hence the two offsets.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // With -1 mktime works out for itself whether summer time applies on that date. A fixed 0 would
  // shift the June and July times by an hour. The result depends on the process time zone, so the
  // fixture's zone must be in force.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Ticks are units of 100 nanoseconds since the system clock's epoch, the unit in which patterns
// store and compare times.
std::int64_t Ticks(Clock::WallTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

StateMetrics Sample(const Clock& clock, double cpu, double memory = 0, double gpu = 0, double disk = 0) {
  StateMetrics m(clock);
  m.cpu_usage = cpu;
  // Both memory fields get the same value, so the result does not depend on which of them is read.
  m.memory_usage = m.memory_utilization = memory;
  m.gpu_usage = gpu;
  m.disk_io_rate = disk;
  return m;
}

void Learn(PatternMemory& memory, const Clock& clock, int count, double cpu, double mem = 0, double gpu = 0,
           double disk = 0) {
  // The clock does not move between samples, so all of them fall at the same minute. A test that
  // needs time to pass advances the clock itself.
  for (int i = 0; i < count; ++i) memory.LearnFromMetrics(Sample(clock, cpu, mem, gpu, disk), SystemState::IDLE);
}

// A set makes the comparison independent of the order of creation. It would hide a name held
// twice, which the pattern count in the table test reveals.
std::set<std::string> TemporalIds(const PatternMemory& memory) {
  std::set<std::string> ids;
  for (const auto& p : memory.GetTemporalPatterns()) ids.insert(p.pattern_id);
  return ids;
}

// The pointer refers into the vector passed in. It becomes invalid when that vector is reassigned,
// so tests look the pattern up again after each refresh and must not pass a temporary.
const TemporalPattern* Find(const std::vector<TemporalPattern>& patterns, const std::string& id) {
  for (const auto& p : patterns) {
    if (p.pattern_id == id) return &p;
  }
  return nullptr;
}

class PatternMemoryTest : public ::testing::Test {
 protected:
  // As a fixture member the zone is set before the test body computes its first local time and
  // stays set until the body has ended.
  vantorix::testing::ScopedTimeZone zone_{kZone};
};

TEST_F(PatternMemoryTest, StretchesOfSamplesCreateTheirPatterns) {
  struct Case {
    const char* name;
    int day, hour, minute;  // local, March 2025 (the 24th is a Monday)
    int samples;
    double cpu, memory, gpu, disk;
    std::set<std::string> temporal;
    std::size_t activity;
  };
  // Names are built from averages that are cut, not rounded: 37.9 falls in CPU bucket 30, and 72.6
  // with 40.2 gives high_72_40. High CPU, memory or GPU alone is enough for a high pattern, but
  // its name carries only CPU and memory, so the GPU case is high_0_0. Quarter-hour patterns
  // appear at minutes 0 and 45 but not at 7 or 10.
  const std::vector<Case> cases = {
      {"nine samples create nothing", 24, 14, 10, 9, 37.9, 0, 0, 0, {}, 0},
      {"the tenth creates the hour pattern", 24, 14, 10, 10, 37.9, 0, 0, 0, {"hour_14_cpu_30"}, 1},
      {"high CPU", 24, 14, 10, 10, 72.6, 40.2, 0, 0, {"hour_14_cpu_70", "high_72_40"}, 1},
      {"high memory alone", 24, 14, 10, 10, 10, 75.5, 0, 0, {"hour_14_cpu_10", "high_10_75"}, 1},
      {"high GPU alone", 24, 14, 10, 10, 0, 0, 41, 0, {"hour_14_cpu_0", "high_0_0"}, 0},
      {"full load has bucket 100", 24, 14, 10, 10, 100, 0, 0, 0, {"hour_14_cpu_100", "high_100_0"}, 1},
      {"at 09:00 a quarter-hour pattern", 24, 9, 0, 10, 5, 0, 0, 0, {"hour_9_cpu_0", "min_9_0"}, 0},
      {"at 09:45 another", 24, 9, 45, 10, 5, 0, 0, 0, {"hour_9_cpu_0", "min_9_45"}, 0},
      {"at 09:07 none", 24, 9, 7, 10, 5, 0, 0, 0, {"hour_9_cpu_0"}, 0},
      {"low load makes no activity pattern", 24, 14, 10, 10, 20, 40, 0, 10, {"hour_14_cpu_20"}, 0},
      {"heavy disk makes one", 24, 14, 10, 10, 0, 0, 0, 51, {"hour_14_cpu_0"}, 1},
      {"more samples of the same load add nothing", 24, 14, 10, 30, 37.9, 0, 0, 0, {"hour_14_cpu_30"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with its own clock and an empty memory, so no name from an earlier row can
    // suppress a creation.
    ManualClock clock(Local(2025, 3, c.day, c.hour, c.minute));
    PatternMemory memory(clock);
    Learn(memory, clock, c.samples, c.cpu, c.memory, c.gpu, c.disk);
    EXPECT_EQ(TemporalIds(memory), c.temporal);
    EXPECT_EQ(memory.GetActivityPatterns().size(), c.activity);
    // The total covers both kinds of pattern. As it is compared with the number of distinct names,
    // it also shows that no temporal pattern was stored twice.
    EXPECT_EQ(memory.GetPatternCount(), c.temporal.size() + c.activity);
  }
}

TEST_F(PatternMemoryTest, HourPatternNamesItsHourWeekdayAndLoad) {
  ManualClock clock(Local(2025, 3, 24, 14, 10));  // Monday
  PatternMemory memory(clock);
  // Two loads instead of one make the figures distinguishable: minimum 35.8, maximum 40, mean 37.9
  // and deviation 2.1, since every sample lies 2.1 from the mean.
  Learn(memory, clock, 5, 35.8);
  Learn(memory, clock, 5, 40.0);  // average 37.9
  const auto patterns = memory.GetTemporalPatterns();
  const TemporalPattern* p = Find(patterns, "hour_14_cpu_30");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->description, "Hour 14 CPU~30%");
  EXPECT_DOUBLE_EQ(p->confidence_score, 0.5);
  EXPECT_EQ(p->hour_of_day, 14);
  // Weekdays count from Sunday as 0, so Monday is 1. A field holding -1 places no condition on the
  // time.
  EXPECT_EQ(p->day_of_week, 1);
  EXPECT_EQ(p->day_of_month, -1);
  EXPECT_EQ(p->month_of_year, -1);
  // Creation itself counts as the first occurrence, although ten samples went into the figures.
  EXPECT_EQ(p->occurrence_count, 1);
  EXPECT_EQ(p->cpu.count, 10);
  EXPECT_DOUBLE_EQ(p->cpu.min, 35.8);
  EXPECT_DOUBLE_EQ(p->cpu.max, 40.0);
  EXPECT_NEAR(p->cpu.typical, 37.9, 1e-9);
  EXPECT_NEAR(p->cpu.deviation, 2.1, 1e-9);
  EXPECT_EQ(p->network.count, 10);
  EXPECT_EQ(p->created_at, Ticks(clock.WallNow()));

  struct When {
    const char* name;
    Clock::WallTime time;
    bool matches;
  };
  // Hour and weekday must both agree, in local time as it applies on the date being tested. The
  // last row would be 14:10 under the winter offset in force at creation, so it would match if
  // that offset had been stored with the pattern.
  const std::vector<When> times = {
      {"the same hour", Local(2025, 3, 24, 14, 59), true},
      {"the next hour", Local(2025, 3, 24, 15, 0), false},
      {"a Tuesday at 14", Local(2025, 3, 25, 14, 10), false},
      // Summer time from the 30th: 14:10 local is 11:10 UTC now.
      {"the next Monday at 14 in summer time", Local(2025, 3, 31, 14, 10), true},
      {"that Monday at 12:10 UTC, 15:10 local", std::chrono::system_clock::from_time_t(std::time_t{1743423000}), false},
  };
  for (const When& w : times) EXPECT_EQ(p->MatchesTime(Ticks(w.time)), w.matches) << w.name;
}

TEST_F(PatternMemoryTest, HighPatternMatchesAlwaysAndConfidenceStopsAt095) {
  ManualClock clock(Local(2025, 3, 24, 14, 10));
  PatternMemory memory(clock);
  // The averages have fractions on purpose: 72.6 appears as 72 in both the name and the
  // description.
  Learn(memory, clock, 5, 70.6, 40.2);
  Learn(memory, clock, 5, 74.6, 40.2);  // averages 72.6 and 40.2
  auto patterns = memory.GetTemporalPatterns();
  const TemporalPattern* high = Find(patterns, "high_72_40");
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high->description, "HighUsage CPU:72% Mem:40%");
  EXPECT_DOUBLE_EQ(high->confidence_score, 0.6);
  // With hour and weekday both unset, nothing ties this pattern to a time, so each update matches
  // it.
  EXPECT_EQ(high->hour_of_day, -1);
  EXPECT_EQ(high->day_of_week, -1);
  // Disk activity is not gathered for this kind of pattern, so its statistic stays empty while CPU
  // has all ten samples.
  EXPECT_EQ(high->disk.count, 0);
  EXPECT_EQ(high->cpu.count, 10);

  const StateMetrics now = Sample(clock, 50);
  // One match adds 0.01 to the confidence, one occurrence and one value to the statistics. The
  // time passed in decides the match, not the clock, which still stands at Monday 14:10.
  memory.UpdatePatterns(now, Ticks(Local(2025, 6, 1, 3, 0)));
  patterns = memory.GetTemporalPatterns();
  EXPECT_NEAR(Find(patterns, "high_72_40")->confidence_score, 0.61, 1e-12);
  EXPECT_EQ(Find(patterns, "high_72_40")->occurrence_count, 2);
  EXPECT_EQ(Find(patterns, "high_72_40")->cpu.count, 11);
  // The hour pattern of a Monday at 14 does not match a June night.
  EXPECT_EQ(Find(patterns, "hour_14_cpu_70")->occurrence_count, 1);

  // The clock now reads 15:10 while the updates pass 14:30. This separates the two times: the
  // passed one selects the patterns, and the clock supplies last_matched.
  clock.Advance(std::chrono::hours(1));
  for (int i = 0; i < 60; ++i) memory.UpdatePatterns(now, Ticks(Local(2025, 3, 24, 14, 30)));
  patterns = memory.GetTemporalPatterns();
  // 60 further matches would take 0.61 to 1.21, so the limit of 0.95 is reached on the way.
  // Occurrences have no such limit and go from 2 to 62, or from 1 to 61 for the hour pattern,
  // which missed the June update.
  EXPECT_DOUBLE_EQ(Find(patterns, "high_72_40")->confidence_score, 0.95);
  EXPECT_EQ(Find(patterns, "high_72_40")->occurrence_count, 62);
  EXPECT_DOUBLE_EQ(Find(patterns, "hour_14_cpu_70")->confidence_score, 0.95);
  EXPECT_EQ(Find(patterns, "hour_14_cpu_70")->occurrence_count, 61);
  EXPECT_EQ(Find(patterns, "hour_14_cpu_70")->last_matched, Ticks(clock.WallNow()));
}

TEST_F(PatternMemoryTest, QuarterHourPatternMatchesTheWholeHourOnAnyDay) {
  ManualClock clock(Local(2025, 3, 24, 9, 0));
  PatternMemory memory(clock);
  Learn(memory, clock, 10, 5);
  const auto patterns = memory.GetTemporalPatterns();
  const TemporalPattern* quarter = Find(patterns, "min_9_0");
  ASSERT_NE(quarter, nullptr);
  EXPECT_EQ(quarter->description, "15min@9:00");
  EXPECT_DOUBLE_EQ(quarter->confidence_score, 0.4);
  // Only the hour is stored as a condition; the quarter appears just in the name and the
  // description. That is why 9:59 matches, and with no weekday set a Thursday and a day in July
  // match too.
  EXPECT_EQ(quarter->hour_of_day, 9);
  EXPECT_EQ(quarter->day_of_week, -1);
  EXPECT_EQ(quarter->gpu.count, 0);
  EXPECT_TRUE(quarter->MatchesTime(Ticks(Local(2025, 3, 27, 9, 59))));
  EXPECT_TRUE(quarter->MatchesTime(Ticks(Local(2025, 7, 1, 9, 1))));
  EXPECT_FALSE(quarter->MatchesTime(Ticks(Local(2025, 3, 24, 10, 0))));
}

TEST_F(PatternMemoryTest, AnExistingNameIsNeitherCreatedAgainNorRecomputed) {
  ManualClock clock(Local(2025, 3, 24, 14, 10));  // Monday
  PatternMemory memory(clock);
  Learn(memory, clock, 10, 37.9);
  clock.SetWall(Local(2025, 3, 25, 14, 20));  // Tuesday, the same hour and bucket
  // While the new samples replace the old ones the average stays between 33.0 and 37.9, so the
  // bucket remains 30 and the name is the existing one throughout.
  Learn(memory, clock, 10, 33.0);
  const auto patterns = memory.GetTemporalPatterns();
  ASSERT_EQ(patterns.size(), 1u);
  // The first creation wins: weekday and figures remain those of Monday, and the samples of
  // Tuesday are not added. As the name carries no weekday, Tuesday gets no pattern of its own and
  // the last check fails to match.
  EXPECT_EQ(patterns[0].day_of_week, 1);
  EXPECT_EQ(patterns[0].cpu.count, 10);
  EXPECT_DOUBLE_EQ(patterns[0].cpu.typical, 37.9);
  EXPECT_FALSE(patterns[0].MatchesTime(Ticks(clock.WallNow())));
}

TEST_F(PatternMemoryTest, ActivityPatternsLearnAndMatch) {
  ManualClock clock(Local(2025, 3, 24, 14, 10));
  PatternMemory memory(clock);
  Learn(memory, clock, 10, 60, 55, 0, 20);
  auto activity = memory.GetActivityPatterns();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].pattern_id, "activity_0");
  EXPECT_EQ(activity[0].activity_name, "UnknownActivity_0");
  EXPECT_EQ(activity[0].sample_count, 1);
  EXPECT_DOUBLE_EQ(activity[0].confidence_score, 0.35);
  EXPECT_EQ(activity[0].cpu_signature.size(), 10u);
  // The clock stood still while the ten samples were learned, so the duration of 10 seconds comes
  // from the number of samples, taken as one per second, and not from their times.
  EXPECT_EQ(activity[0].typical_duration_seconds, 10);
  EXPECT_DOUBLE_EQ(activity[0].peak_cpu, 60);
  EXPECT_DOUBLE_EQ(activity[0].peak_disk_io, 20);

  // The eleventh alike sample matches it (the last ten against its ten) and
  // it learns all eleven.
  clock.Advance(std::chrono::seconds(5));
  Learn(memory, clock, 1, 60, 55, 0, 20);
  activity = memory.GetActivityPatterns();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].sample_count, 2);
  // A match during learning adds 0.05 to the confidence and one to the sample count. The signature
  // is replaced by the longer one of eleven values instead of being kept at ten.
  EXPECT_DOUBLE_EQ(activity[0].confidence_score, 0.4);
  EXPECT_EQ(activity[0].cpu_signature.size(), 11u);
  EXPECT_EQ(activity[0].last_seen, Ticks(clock.WallNow()));

  // Eleven signature values never match ten history records in an update;
  // a ten-value one does.
  ActivityPattern ten;
  ten.pattern_id = "activity_1";
  ten.cpu_signature.assign(10, 60);
  ten.memory_signature.assign(10, 55);
  ten.disk_signature.assign(10, 20);
  memory.AddActivityPatternForTesting(ten);
  // 777 is an arbitrary tick value that the clock would not produce, so finding it in last_seen
  // proves that this update matched. Unlike last_matched of the temporal patterns, last_seen here
  // takes the time passed in.
  memory.UpdatePatterns(Sample(clock, 60, 55), 777);
  activity = memory.GetActivityPatterns();
  EXPECT_NE(activity[0].last_seen, 777);
  EXPECT_EQ(activity[1].last_seen, 777);
}

TEST_F(PatternMemoryTest, ALongSignatureNeverMatchesInAnUpdate) {
  ManualClock clock(Local(2025, 3, 24, 14, 10));
  PatternMemory memory(clock);
  ActivityPattern whole;
  whole.cpu_signature.assign(3600, 5);
  whole.memory_signature.assign(3600, 5);
  whole.disk_signature.assign(3600, 5);
  memory.AddActivityPatternForTesting(whole);
  // The history is filled to its bound with values equal to the signature, so a comparison over
  // the whole history would match perfectly. An update looks at ten records only, which is fewer
  // than the signature needs. This low load creates no activity pattern, so the added one stays
  // alone at index 0.
  Learn(memory, clock, PatternMemory::kHistorySize, 5, 5, 0, 5);
  memory.UpdatePatterns(Sample(clock, 5, 5), 777);
  EXPECT_EQ(memory.GetActivityPatterns()[0].last_seen, 0);
}

TEST(PatternMemorySimilarityTest, DistanceToSignature) {
  ManualClock clock;
  ActivityPattern p;
  // An all-zero signature makes the memory value of the samples the only source of distance.
  p.cpu_signature.assign(10, 0);
  p.memory_signature.assign(10, 0);
  p.disk_signature.assign(10, 0);
  auto samples = [&](std::size_t count, double memory) {
    std::deque<StateMetrics> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(Sample(clock, 0, memory));
    return out;
  };
  struct Case {
    const char* name;
    double tolerance;
    std::deque<StateMetrics> samples;
    double similarity;
  };
  // The distance is the average over three figures, each as a fraction of 100: memory 45 gives
  // 0.45 / 3 = 0.15, and similarity is 1 minus that. With memory 75 the distance is 0.25, outside
  // a tolerance of 0.2 but inside 0.3, where 0.75 is lifted to 0.8. A value of 1000 would give a
  // negative result and is held at 0.
  const std::vector<Case> cases = {
      {"each distance 0.15", 0.2, samples(10, 45), 0.85},
      {"each distance 0.25", 0.2, samples(10, 75), 0.75},
      {"within a wider tolerance it is raised to 0.8", 0.3, samples(10, 75), 0.8},
      {"only the newest samples count", 0.2, samples(30, 45), 0.85},
      {"fewer samples than the signature", 0.2, samples(9, 0), 0.0},
      {"never below 0", 0.2, samples(10, 1000), 0.0},
      {"a NaN figure gives 0", 0.2, samples(10, std::numeric_limits<double>::quiet_NaN()), 0.0},
  };
  for (const Case& c : cases) {
    p.variation_tolerance = c.tolerance;
    EXPECT_NEAR(PatternMemory::ComputeSimilarity(p, c.samples), c.similarity, 1e-12) << c.name;
  }
  ActivityPattern empty;
  // A pattern without a signature has nothing to compare and gives 0, so it cannot match
  // everything.
  EXPECT_EQ(PatternMemory::ComputeSimilarity(empty, samples(10, 0)), 0.0);
}

TEST_F(PatternMemoryTest, HistoryKeepsTheLast3600Records) {
  ManualClock clock(Local(2025, 3, 24, 14, 10));
  PatternMemory memory(clock);
  Learn(memory, clock, 3600, 1);
  EXPECT_EQ(memory.HistorySize(), 3600u);
  // One record past the bound leaves the size unchanged, so memory use stays constant however long
  // learning goes on.
  Learn(memory, clock, 1, 1);
  EXPECT_EQ(memory.HistorySize(), 3600u);
}

TEST(RunningStatTest, MeanAndPopulationDeviation) {
  RunningStat s;
  EXPECT_EQ(s.count, 0);
  // The sum is 40 over 8 values, so the mean is 5. The squared distances add up to 32, and 32 / 8
  // = 4 has the root 2. Dividing by 7, as for a sample deviation, would give about 2.14 and fail
  // the check.
  for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) s.Add(v);
  EXPECT_EQ(s.count, 8);
  EXPECT_DOUBLE_EQ(s.typical, 5.0);
  EXPECT_NEAR(s.deviation, 2.0, 1e-12);
  EXPECT_DOUBLE_EQ(s.min, 2.0);
  EXPECT_DOUBLE_EQ(s.max, 9.0);
}

}  // namespace
}  // namespace Vantorix::CHE
