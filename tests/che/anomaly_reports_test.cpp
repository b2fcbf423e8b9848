// The potential-anomaly builders of the anomaly detection: the LSTM
// pattern-anomaly report and the thermal, memory, storage and network rules,
// as tables of samples and baselines.

#include "Core/che/anomaly_reports.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Vantorix::CHE {
namespace {

// The tests in these tables pair a sample with a baseline, hand both to a builder or rule, and
// compare the texts, score, severity and confidence that come back. This helper sets the four
// fields the tables vary and leaves the rest of the sample at its defaults. The pattern report
// comes back for each sample given, while the threshold rules return an optional that is empty
// when the sample lies outside their range. Nothing is shared between the tests, so their order
// does not matter.
ReportSample Sample(const std::string& type, const std::string& id, const std::string& metric, double value) {
  ReportSample s;
  s.component_type = type;
  s.component_id = id;
  s.metric_name = metric;
  s.value = value;
  return s;
}

// Count and mean are enough for most rows; spread and recent values matter where confidence is
// checked.
ReportBaseline Baseline(std::int32_t count, double mean, double std_dev = 0.0, std::vector<double> recent = {}) {
  ReportBaseline b;
  b.count = count;
  b.mean = mean;
  b.std_dev = std_dev;
  // Kept in step with std_dev, so a builder may read either one and see the same spread.
  b.variance = std_dev * std_dev;
  // The peak equals the mean, so a baseline from here has no earlier high that could explain a
  // raised sample.
  b.max = mean;
  b.recent_values.assign(recent.begin(), recent.end());
  return b;
}

// The title opens with a phrase chosen by the score for the plain metrics: "Deviation detected" at
// 10, "Unusual pattern" at 30, "Significant anomaly" at 45 and 50. Processes get their own
// wording.
TEST(LstmPatternReportTest, TitlesAndDetails) {
  struct Case {
    ReportSample sample;
    double lstm;
    ReportBaseline baseline;
    const char* culprit;
    const char* title;
    const char* component_id;
  };
  // Numbers in titles are cut, not rounded: 95.7 reads as 95. The normal value appears with a
  // baseline of 12 readings but not with one of 10, and a mean of -1 is left out even with 50
  // readings. Network samples arrive in bytes, so 150 * 1048576 reads as 150 MB/s.
  const Case cases[] = {
      {Sample("CPU", "Overall", "utilization_percent", 95.7), 50, Baseline(12, 40.2), "",
       "Significant anomaly: CPU utilization (current: 95, normal: 40)% - system under heavy load", "Overall"},
      {Sample("CPU", "Overall", "utilization_percent", 95.7), 30, Baseline(10, 40.2), "",
       "Unusual pattern: CPU utilization (current: 95)% - system under heavy load", "Overall"},
      {Sample("Process", "game.exe", "cpu_percent", 85), 10, Baseline(50, -1), "",
       "game.exe: Excessive CPU usage (85%)", "game.exe"},
      {Sample("Process", "game.exe", "memory_mb", 1500), 10, Baseline(50, 900), "",
       "game.exe: High memory usage (current: 1500 MB, normal: 900 MB)", "game.exe"},
      {Sample("Process", "System interrupts", "cpu_percent", 20), 35, Baseline(0, 0), "",
       "System: High resource activity detected - checking for cause", "System interrupts"},
      {Sample("Process", "System interrupts", "cpu_percent", 20), 25, Baseline(0, 0), "busy.exe",
       "busy.exe: Abnormal behavior pattern detected", "busy.exe"},
      {Sample("Network", "eth0", "bytes_recv", 150 * 1048576.0), 45, Baseline(0, 0), "",
       "Significant anomaly: network traffic on eth0 (150 MB/s) - high network activity", "eth0"},
      {Sample("Motherboard", "mb0", "fan_rpm", 900), 10, Baseline(0, 0), "",
       "Deviation detected: fan_rpm for Motherboard mb0", "mb0"},
      {Sample("CPU", "Overall", "temperature", 82), 10, Baseline(0, 0), "",
       "Deviation detected: CPU temperature (current: 82)??C - thermal throttling risk", "Overall"},
      // The rows the feed sends under these names read in words.
      {Sample("GPU", "GPU0", "memory_used", 3000), 10, Baseline(0, 0), "",
       "Deviation detected: GPU memory usage (current: 3000) MB", "GPU0"},
      {Sample("Disk", "/", "response_time", 150), 10, Baseline(0, 0), "",
       "Deviation detected: disk response time for / (current: 150) ms - slow disk performance", "/"},
      {Sample("Disk", "/", "active_time_percent", 98), 10, Baseline(0, 0), "",
       "Deviation detected: disk utilization for / (current: 98)% - disk saturated", "/"},
  };
  for (const Case& c : cases) {
    const auto a = BuildLstmPatternReport(c.sample, c.lstm, c.baseline, 0, c.culprit);
    EXPECT_EQ(a.description, c.title);
    // The row that names busy.exe as culprit must come back under that id instead of "System
    // interrupts", so the report points at the process behind the load.
    EXPECT_EQ(a.component_id, c.component_id) << c.title;
    EXPECT_EQ(a.source, "LSTM_AUTOENCODER");
    EXPECT_DOUBLE_EQ(a.score, c.lstm / 100);
    // The score is the percentage divided by 100 and the margin is measured to 0.5, so an input of
    // 50 gives a margin of 0 and 10 gives 0.4.
    EXPECT_DOUBLE_EQ(a.margin, 0.5 - c.lstm / 100);
    // The cut is above 40: the rows at 45 and 50 are medium, those at 35 and below are low.
    EXPECT_EQ(a.severity, c.lstm > 40 ? "medium" : "low") << c.title;
    EXPECT_EQ(a.metric_name, c.sample.metric_name);
  }
}

TEST(LstmPatternReportTest, ConfidenceAndRecommendations) {
  // The sum in the expectation below has four parts. The second is 0.8 times the score: 0.08 for
  // an input of 10 here, and 0.36 for the input of 45 in the network case.
  const auto a =
      BuildLstmPatternReport(Sample("CPU", "Overall", "utilization_percent", 85), 10, Baseline(200, 40), 0, "");
  EXPECT_NEAR(a.confidence, 0.3, 1e-12);  // 0 + 0.08 + 0.12 + 0.1
  EXPECT_EQ(a.recommendations, (std::vector<std::string>{"CPU load: 85%", "Check for runaway processes",
                                                         "Minor pattern deviation detected"}));

  // Without a culprit the advice stays general and ends with the line chosen by the score: "Minor"
  // at 10, "Moderate" at 35, "Significant" at 45.
  const auto none = BuildLstmPatternReport(Sample("Process", "System interrupts", "pid", 4), 35, Baseline(0, 0), 0, "");
  EXPECT_EQ(none.recommendations,
            (std::vector<std::string>{"System resource pattern anomaly detected", "Multiple processes may be involved",
                                      "Check Task Manager for high resource usage",
                                      "Moderate pattern deviation (35% anomaly score)"}));
  const auto net =
      BuildLstmPatternReport(Sample("Network", "eth0", "bytes_recv", 150 * 1048576.0), 45, Baseline(0, 0), 100000, "");
  EXPECT_EQ(net.recommendations,
            (std::vector<std::string>{"Traffic: 150 MB/s", "Significant pattern deviation (45% anomaly score)"}));
  EXPECT_NEAR(net.confidence, 0.3 + 0.36 + 0.19 + 0, 1e-12);
  // A component type without advice of its own still gets the closing line about the deviation, so
  // the list is not empty.
  const auto odd = BuildLstmPatternReport(Sample("Motherboard", "mb0", "fan_rpm", 900), 10, Baseline(0, 0), 0, "");
  EXPECT_EQ(odd.recommendations, (std::vector<std::string>{"Minor pattern deviation detected"}));
}

// The score is the rise over the mean as a fraction of the mean: 66 against 60 gives 6 / 60 = 0.1,
// and 75 against 50 gives 0.5.
TEST(ThresholdRulesTest, Thermal) {
  struct Case {
    double mean;
    double value;
    bool reports;
    double score;
    const char* severity;
  };
  // A rise of 10% is reported and 65.9 against 60, about 9.8%, is not. Going from 60 to 90 is the
  // same 50% as 50 to 75 and yet yields nothing, so the percentage alone does not decide. A mean
  // of zero or below gives no usable ratio and no finding.
  const Case cases[] = {
      {60, 66, true, 0.1, "low"}, {60, 65.9, false, 0, ""}, {50, 75, true, 0.5, "medium"},      {60, 90, false, 0, ""},
      {0, 10, false, 0, ""},      {-5, -4, false, 0, ""},   {60, 96.0 * 0.8, true, 0.28, "low"}};
  for (const Case& c : cases) {
    const auto a = ThermalRule(Sample("CPU", "Overall", "temperature", c.value), Baseline(500, c.mean, 1));
    // An assertion rather than an expectation, because a mismatch would let the lines below read
    // an empty optional.
    ASSERT_EQ(a.has_value(), c.reports) << c.mean << " " << c.value;
    if (!a) continue;
    EXPECT_NEAR(a->score, c.score, 1e-9);
    EXPECT_EQ(a->severity, c.severity);
    EXPECT_EQ(a->source, "Thermal");
  }
  const auto a = ThermalRule(Sample("GPU", "GPU0", "temperature", 67), Baseline(61, 60.1148, 1, {59, 61, 59, 61, 67}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->description, "GPU temperature elevated: 67C (11% above normal)");
  EXPECT_EQ(a->recommendations, (std::vector<std::string>{"Temperature: 67C vs normal 60C"}));
  const double p = (67 - 60.1148) / 60.1148 * 100;
  // The parts are 61 readings out of 1000 weighted by 0.3, the rise itself, a fixed 0.2, and 0.1
  // times the share of the one outlier, 67, among five recent values: 0.0183 + 0.1145 + 0.2 +
  // 0.02, about 0.353.
  EXPECT_NEAR(a->confidence, 0.061 * 0.3 + p / 100 + 0.2 + 0.1 * 1 / 5, 1e-9);
}

// The rule covers 70 to 90 with both ends included, and the score runs from 0 at the lower end to
// 0.5 at the upper. Values above 90 give nothing here, just as those below 70 do.
TEST(ThresholdRulesTest, Memory) {
  EXPECT_FALSE(MemoryRule(Sample("Memory", "RAM", "utilization_percent", 69.9), Baseline(0, 0), 0));
  EXPECT_FALSE(MemoryRule(Sample("Memory", "RAM", "utilization_percent", 90.1), Baseline(0, 0), 0));
  const auto low = MemoryRule(Sample("Memory", "RAM", "utilization_percent", 70), Baseline(0, 0), 75);
  ASSERT_TRUE(low);
  EXPECT_DOUBLE_EQ(low->score, 0);
  EXPECT_EQ(low->severity, "low");
  EXPECT_NEAR(low->confidence, 0.1, 1e-12);  // s x 0.3 + 0.1, then at least 0.1
  const auto high = MemoryRule(Sample("Memory", "RAM", "utilization_percent", 90), Baseline(500, 60, 5), 10);
  ASSERT_TRUE(high);
  EXPECT_DOUBLE_EQ(high->score, 0.5);
  EXPECT_EQ(high->severity, "medium");
  // 0.15 is the score of 0.5 times 0.3; the 0.4 is absent from the case above, which has no
  // baseline readings. The total is 0.65.
  EXPECT_NEAR(high->confidence, 0.15 + 0.4 + 0.1, 1e-12);
  EXPECT_EQ(high->description, "Memory usage elevated: 90% utilization");
  EXPECT_EQ(high->recommendations, (std::vector<std::string>{"Memory utilization: 90%"}));
}

// Storage works on fixed limits and reports without any baseline, while the network speed rule
// compares with the mean. A response time of exactly 100 is not yet elevated.
TEST(ThresholdRulesTest, StorageAndNetwork) {
  EXPECT_FALSE(StorageRule(Sample("Disk", "/", "queue_length", 4.9), Baseline(0, 0)));
  EXPECT_FALSE(StorageRule(Sample("Disk", "/", "response_time_ms", 100), Baseline(0, 0)));
  const auto queue = StorageRule(Sample("Disk", "/", "queue_length", 20), Baseline(0, 0));
  ASSERT_TRUE(queue);
  EXPECT_DOUBLE_EQ(queue->score, 0.5);
  EXPECT_EQ(queue->description, "Disk queue length elevated: 20 on /");
  // The recommendation keeps the six decimals of the converted double, while the description shows
  // the whole number.
  EXPECT_EQ(queue->recommendations, (std::vector<std::string>{"queue_length: 20.000000"}));
  EXPECT_NEAR(queue->confidence, 0.175 + 0.05, 1e-12);
  const auto slow = StorageRule(Sample("Disk", "/", "response_time", 110), Baseline(0, 0));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->description, "Disk response time elevated: 110ms on /");

  // 25 against a mean of 10 is 2.5 times normal, which the text cuts to 2x.
  const auto spike = NetworkRule(Sample("Network", "eth0", "download_mbps", 25), Baseline(100, 10));
  ASSERT_TRUE(spike);
  EXPECT_NEAR(spike->score, 0.083333, 1e-6);
  EXPECT_EQ(spike->description, "Network download_mbps spike: 25 Mbps (2x normal) on eth0");
  EXPECT_EQ(spike->recommendations, (std::vector<std::string>{"download_mbps: 25.000000", "Baseline: 10"}));
  EXPECT_DOUBLE_EQ(spike->confidence, 0.65);
  // 9 is 4.5 times the mean of 2 and still no spike, so a high ratio on a small value is not
  // enough. The next line has a mean of 0, for which no ratio exists.
  EXPECT_FALSE(NetworkRule(Sample("Network", "eth0", "download_mbps", 9), Baseline(100, 2)));
  EXPECT_FALSE(NetworkRule(Sample("Network", "eth0", "download_mbps", 50), Baseline(100, 0)));
  EXPECT_FALSE(NetworkRule(Sample("Network", "eth0", "packet_loss_percent", 0.5), Baseline(0, 0)));
  // Packet loss needs no baseline: 5 is reported with an empty one, 0.5 is not.
  const auto loss = NetworkRule(Sample("Network", "eth0", "packet_loss_percent", 5), Baseline(0, 0));
  ASSERT_TRUE(loss);
  EXPECT_DOUBLE_EQ(loss->score, 0.5);
  EXPECT_EQ(loss->description, "Network packet loss detected: 5.000000% on eth0");
}

}  // namespace
}  // namespace Vantorix::CHE
