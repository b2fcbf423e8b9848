// The engine's workload record: which sample moves which field, the interval
// figures, value semantics, and the state names.

#include "Core/che/state_metrics.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_intelligent_analysis.h"

namespace Vantorix::CHE {
namespace {

// Feeds named samples into a StateMetrics record and checks which figures move. A sample is a
// component, a metric name and a value; ApplySample picks the field from the two names and either
// overwrites it, keeps the larger value or counts. The tests then follow the record through an
// interval: samples arrive, Stamp sets the time, the figures are read, and EndStateUpdate clears
// those that belong to the interval alone. The remaining tests cover the bottleneck choice made
// from such a record, independent copies and the state names.
struct MetricSample {
  std::string component;
  std::string metric;
  double value;
};

// The fields a test reads back, in one comparable record.
struct Figures {
  // The order is binding: Read and the expected rows below fill these fields by position.
  double cpu_usage, cpu_temperature, gpu_usage, gpu_temperature, memory_usage, memory_utilization, disk_io_rate,
      network_rate, power_watts, fan_speed;
  int process_count;
  // Compares every field, the doubles exactly, which works because the samples are stored without
  // arithmetic.
  bool operator==(const Figures&) const = default;
};

// Copies the fields by position. Two doubles swapped here would still compile and would make the
// rows check the wrong figure.
Figures Read(const StateMetrics& m) {
  return {m.cpu_usage,    m.cpu_temperature, m.gpu_usage,   m.gpu_temperature, m.memory_usage, m.memory_utilization,
          m.disk_io_rate, m.network_rate,    m.power_watts, m.fan_speed,       m.process_count};
}

struct Case {
  const char* name;
  std::vector<MetricSample> samples;
  Figures expected;
};

TEST(StateMetricsTest, SamplesMoveOnlyTheirOwnFields) {
  const Figures zero{};
  // Each row states the whole record, so a sample that also touched a foreign field would fail.
  // Names must match exactly, including case; an unknown pair is ignored without an error.
  const std::vector<Case> cases = {
      {"cpu load", {{"CPU", "utilization_percent", 42}}, {42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cpu temperature", {{"CPU", "temperature", 61.5}}, {0, 61.5, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"gpu load is utilization_percent, as the feed sends it",
       {{"GPU", "utilization_percent", 77}},
       {0, 0, 77, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"gpu load_percent is no name of the feed", {{"GPU", "load_percent", 77}}, zero},
      {"gpu temperature", {{"GPU", "temperature", 70}}, {0, 0, 0, 70, 0, 0, 0, 0, 0, 0, 0}},
      {"memory sets both fields", {{"Memory", "utilization_percent", 55}}, {0, 0, 0, 0, 55, 55, 0, 0, 0, 0, 0}},
      {"memory available_mb changes nothing", {{"Memory", "available_mb", 8000}}, zero},
      {"disk keeps the largest rate",
       {{"Disk", "read_speed", 40}, {"Disk", "write_speed", 25}},
       {0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0}},
      {"disk rate rises",
       {{"Disk", "write_speed", 10}, {"Disk", "read_speed", 30}},
       {0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0}},
      {"disk negative rate stays at 0", {{"Disk", "read_speed", -5}}, zero},
      {"network keeps the last download",
       {{"Network", "download_mbps", 90}, {"Network", "download_mbps", 12}},
       {0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0}},
      {"motherboard fan and power",
       {{"Motherboard", "fan_speed", 1200}, {"Motherboard", "power_watts", 95}},
       {0, 0, 0, 0, 0, 0, 0, 0, 95, 1200, 0}},
      {"process pids are counted",
       {{"Process", "pid", 4}, {"Process", "pid", 17}, {"Process", "cpu_percent", 3}},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"lower-case component changes nothing", {{"cpu", "utilization_percent", 42}}, zero},
      {"empty names change nothing", {{"", "", 42}}, zero},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, since peaks and counts would otherwise carry over.
    StateMetrics metrics;
    // Samples go in as listed, which matters where the last value wins: downloads of 90 and then
    // 12 leave 12.
    for (const MetricSample& s : c.samples) metrics.ApplySample(s.component, s.metric, s.value);
    EXPECT_EQ(Read(metrics), c.expected) << c.name;
  }
}

TEST(StateMetricsTest, FreshRecordIsZeroAndStampedWithTheClock) {
  ManualClock clock;
  const StateMetrics metrics(clock);
  EXPECT_EQ(Read(metrics), Figures{});
  EXPECT_TRUE(metrics.running_processes.empty());
  EXPECT_TRUE(metrics.extra_processes.empty());
  // The timestamp counts units of 100 nanoseconds since the Unix epoch, ten million to the second.
  EXPECT_EQ(metrics.timestamp, clock.UnixSeconds() * 10'000'000);
  EXPECT_EQ(metrics.disk_read_rate + metrics.disk_write_rate + metrics.network_in_rate + metrics.network_out_rate +
                metrics.aux_rate_1 + metrics.aux_rate_2,
            0.0);
  EXPECT_EQ(metrics.aux_count_1 + metrics.aux_count_2, 0);
}

TEST(StateMetricsTest, StateUpdateStampsThenClearsTheIntervalFigures) {
  ManualClock clock;
  StateMetrics metrics(clock);
  metrics.ApplySample("Disk", "read_speed", 40);
  metrics.ApplySample("Disk", "write_speed", 25);
  metrics.ApplySample("Network", "download_mbps", 9);
  metrics.ApplySample("Process", "pid", 1);
  metrics.ApplySample("CPU", "utilization_percent", 30);
  // Moves the clock past the construction time, so the check below fails if Stamp does not renew
  // the timestamp.
  clock.Advance(std::chrono::seconds(5));
  metrics.Stamp(clock);
  EXPECT_EQ(metrics.timestamp, clock.UnixSeconds() * 10'000'000);
  // Stamping leaves the rates alone; they can still be read until EndStateUpdate.
  EXPECT_EQ(metrics.disk_io_rate, 40);
  metrics.EndStateUpdate();
  EXPECT_EQ(metrics.disk_io_rate, 0);
  EXPECT_EQ(metrics.network_rate, 0);
  EXPECT_EQ(metrics.process_count, 0);
  EXPECT_EQ(metrics.cpu_usage, 30) << "the other figures keep their last value";
  // 5 is below the old peak of 40, so it could not show if that peak had survived the clearing.
  metrics.ApplySample("Disk", "write_speed", 5);
  EXPECT_EQ(metrics.disk_io_rate, 5) << "the next interval's peak starts from 0";
}

TEST(StateMetricsTest, DiskAndNetworkRatesInEachDirection) {
  // What the bottleneck run compares: the busiest disk and adapter of the interval, each way.
  StateMetrics metrics;
  metrics.ApplySample("Disk", "read_speed", 40);
  metrics.ApplySample("Disk", "write_speed", 2048);
  // Each direction keeps its own peak: reads of 40 and 120 leave 120, writes of 2048 and 3 leave
  // 2048. The combined disk rate is the larger of the two.
  metrics.ApplySample("Disk", "read_speed", 120);
  metrics.ApplySample("Disk", "write_speed", 3);
  metrics.ApplySample("Network", "download_mbps", 300);
  metrics.ApplySample("Network", "upload_mbps", 150);
  // A low last download separates two rules: network_in_rate keeps the peak of 300, while
  // network_rate takes the latest value, 12.
  metrics.ApplySample("Network", "download_mbps", 12);
  EXPECT_EQ(metrics.disk_read_rate, 120);
  EXPECT_EQ(metrics.disk_write_rate, 2048);
  EXPECT_EQ(metrics.disk_io_rate, 2048);
  EXPECT_EQ(metrics.network_in_rate, 300);
  EXPECT_EQ(metrics.network_out_rate, 150);
  EXPECT_EQ(metrics.network_rate, 12);
  EXPECT_FALSE(metrics.disk_busy_percent) << "no busy share fed, none known";
  metrics.ApplySample("Disk", "active_time_percent", 35);
  metrics.ApplySample("Disk", "active_time_percent", 98.5);
  // The highest reading stands in the middle, so neither a keep-first nor a keep-last rule would
  // pass.
  metrics.ApplySample("Disk", "active_time_percent", 4);
  EXPECT_EQ(metrics.disk_busy_percent, 98.5) << "the busiest disk of the interval";
  EXPECT_FALSE(metrics.disk_queue_average) << "no mean queue fed, none known";
  metrics.ApplySample("Disk", "average_queue_length", 0.2);
  metrics.ApplySample("Disk", "average_queue_length", 27);
  metrics.ApplySample("Disk", "average_queue_length", 1);
  EXPECT_EQ(metrics.disk_queue_average, 27) << "the deepest queue of the interval";
  EXPECT_FALSE(metrics.network_busy_percent) << "no link share fed, none known";
  // The same metric name also serves CPU, GPU and memory; the component decides which field it
  // reaches.
  metrics.ApplySample("Network", "utilization_percent", 91);
  metrics.ApplySample("Network", "utilization_percent", 2);
  EXPECT_EQ(metrics.network_busy_percent, 91) << "the busiest adapter of the interval";
  metrics.EndStateUpdate();
  // Clearing returns the share to unknown, so an interval without samples does not repeat the old
  // peak.
  EXPECT_FALSE(metrics.network_busy_percent);
  EXPECT_EQ(metrics.disk_read_rate + metrics.disk_write_rate + metrics.network_in_rate + metrics.network_out_rate, 0);
  EXPECT_FALSE(metrics.disk_busy_percent);
  EXPECT_FALSE(metrics.disk_queue_average);

  // A disk writing 2 GB/s on a quiet processor is the bottleneck; so is a saturated adapter.
  StateMetrics disk;
  disk.ApplySample("CPU", "utilization_percent", 20);
  disk.ApplySample("Disk", "write_speed", 2048);
  EXPECT_EQ(FindBottleneck(disk).component, "Disk");
  // A second record keeps the disk's 2048 out of the comparison. No download is fed, so the
  // verdict has to come from the upload.
  StateMetrics network;
  network.ApplySample("CPU", "utilization_percent", 20);
  network.ApplySample("Network", "upload_mbps", 900);
  EXPECT_EQ(FindBottleneck(network).component, "Network");
}

TEST(StateMetricsTest, CopyKeepsItsOwnLists) {
  StateMetrics source;
  source.running_processes = {"steam"};
  StateMetrics copy = source;
  // Changes one list that was filled before the copy and one that was empty; if the two records
  // shared storage, the source would show the additions.
  copy.running_processes.push_back("obs");
  copy.extra_processes.push_back("code");
  EXPECT_EQ(source.running_processes, std::vector<std::string>{"steam"});
  EXPECT_TRUE(source.extra_processes.empty());
}

TEST(StateMetricsTest, StateNames) {
  // Pins the numeric value of each state as well as its name, so reordering the enumerators fails
  // here. 9 and -1 lie outside the named states and must fall back to UNKNOWN.
  const std::vector<std::pair<int, std::string>> names = {
      {0, "IDLE"},          {1, "WORKING"},  {2, "GAMING"},  {3, "STREAMING"}, {4, "COMPILING"}, {5, "MAINTENANCE"},
      {6, "CRYPTO_MINING"}, {7, "INFECTED"}, {8, "UNKNOWN"}, {9, "UNKNOWN"},   {-1, "UNKNOWN"}};
  for (const auto& [value, name] : names) {
    EXPECT_EQ(SystemStateName(static_cast<SystemState>(value)), name) << value;
  }
}

}  // namespace
}  // namespace Vantorix::CHE
