// The learned-state views of the engine: the baseline snapshot, the recent
// counted anomalies and the behavioural-signature JSON.

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;

// Fills a row with fixed figures so the tests can compare exact text. process_path and last_seen
// stay at their defaults, and the selection test relies on both then being missing from the JSON.
// The value 1234567 is chosen to show six-digit number output: it comes out as 1.23457e+06.
CHEEngine::SignatureRow Signature(const std::string& name, std::int32_t executions) {
  CHEEngine::SignatureRow s;
  s.process_name = name;
  s.avg_cpu_usage = 12.5;
  s.avg_memory_mb = 2048;
  s.avg_io_mbps = 1234567;
  s.avg_network_mbps = 0.25;
  s.trust_score = 0.8;
  s.execution_count = executions;
  s.anomaly_count = 1;
  return s;
}

// Works on the engine without a database, and only the baseline test starts it. clock_ is declared
// before engine_ because the engine is created from it, and members are destroyed in reverse
// order, so the clock outlives the engine.
class CheSnapshotsTest : public ::testing::Test {
 protected:
  // Hands the sample straight to the engine, so no Start is needed. The time comes from the manual
  // clock, which lets a test age its samples with Advance.
  void Process(const std::string& name, double gpu) {
    CHEEngine::ProcessSample sample;
    sample.process_name = name;
    sample.gpu_percent = gpu;
    sample.time = WallTicks(clock_);
    engine_->RecordProcessSample(sample);
  }

  ManualClock clock_{Clock::WallTime(std::chrono::seconds(1700000000))};
  std::unique_ptr<CHEEngine> engine_ = CHEEngine::CreateForTesting(clock_);
};

// The average covers the two non-zero samples, (10 + 30) / 2 = 20; counting the zero as well would
// give 13.3.
TEST_F(CheSnapshotsTest, SignatureObjectsWithTheirRecentGpuUse) {
  Process("chrome.exe", 10);
  Process("chrome.exe", 30);
  Process("chrome.exe", 0);  // no GPU use: not counted
  // The capital C differs from the recorded samples on purpose: the GPU samples must be found
  // whatever the case of the name, while the JSON keeps the row's own spelling.
  CHEEngine::SignatureRow chrome = Signature("Chrome.exe", 5);
  chrome.process_path = "C:\\Program Files\\App\\chrome.exe";
  chrome.last_seen = 17000000000000000;  // 1,700,000,000 s
  const std::string json = engine_->SignaturesJson({chrome}, 20);
  EXPECT_EQ(json,
            "[{\"process_name\":\"Chrome.exe\",\"process_path\":\"C:\\\\Program Files\\\\App\\\\chrome.exe\","
            "\"avg_cpu_usage\":12.5,\"avg_memory_mb\":2048,\"avg_io_mbps\":1.23457e+06,\"avg_network_mbps\":0.25,"
            "\"avg_gpu_usage\":20,\"trust_score\":0.8,\"execution_count\":5,\"anomaly_count\":1,"
            "\"last_seen\":1700000000}]");
  // 13 s later the samples are out of the window.
  clock_.Advance(13s);
  // With no sample left in the window the field is still written, as 0, unlike an empty path,
  // which drops its field.
  EXPECT_NE(engine_->SignaturesJson({chrome}, 20).find("\"avg_gpu_usage\":0,"), std::string::npos);
}

// Row i has i executions, so a limit of 20 out of 25 must keep p5 to p24 and order them from p24
// down.
TEST_F(CheSnapshotsTest, SignatureSelectionAndEscaping) {
  std::vector<CHEEngine::SignatureRow> many;
  for (int i = 0; i < 25; ++i) many.push_back(Signature("p" + std::to_string(i), i));
  const std::string json = engine_->SignaturesJson(many, 20);
  EXPECT_EQ(json.find("\"p4\""), std::string::npos);  // the five fewest executions left out
  EXPECT_NE(json.find("\"p5\""), std::string::npos);
  // The 1 is the opening bracket of the array; with the length of the key text added, this is
  // where the name of the very first object starts.
  EXPECT_EQ(json.find("\"p24\""), 1 + std::string("{\"process_name\":").size());  // most executions first
  std::size_t objects = 0;
  // Each search starts one character past the previous hit, so every object is counted once and
  // the loop ends.
  for (std::size_t at = json.find("{\"process_name\""); at != std::string::npos;
       at = json.find("{\"process_name\"", at + 1)) {
    ++objects;
  }
  EXPECT_EQ(objects, 20u);
  EXPECT_EQ(json.find("process_path"), std::string::npos);  // empty paths are left out
  EXPECT_EQ(json.find("last_seen"), std::string::npos);     // as is a last seen of 0

  CHEEngine::SignatureRow odd = Signature("say \"hi\"\x01\ttab", 1);
  // JSON has no notation for NaN or infinity, so one such figure would spoil the whole text; both
  // must come out as 0.
  odd.avg_cpu_usage = std::numeric_limits<double>::quiet_NaN();
  odd.trust_score = std::numeric_limits<double>::infinity();
  const std::string text = engine_->SignaturesJson({odd}, 20);
  EXPECT_NE(text.find("\"process_name\":\"say \\\"hi\\\"\\u0001\\u0009tab\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"avg_cpu_usage\":0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"trust_score\":0,"), std::string::npos) << text;

  // No rows give an empty string, not an empty array, so a caller has to handle that before
  // parsing.
  EXPECT_EQ(engine_->SignaturesJson({}, 20), "");
  EXPECT_EQ(engine_->GetBehavioralSignaturesJson(20), "");  // no signature collector
  EXPECT_EQ(CHEEngine::EscapeJsonString("a\\b\"c\n\x1f"), "a\\\\b\\\"c\\u000a\\u001f");
}

TEST_F(CheSnapshotsTest, RecentAnomaliesNewestLast) {
  CHEEngine::ComponentBaseline b;
  b.mean = 8;
  b.std_dev = 4;
  engine_->RecordAnomaly("CPU_Overall_utilization_percent", 12, b, "GAMING", "CPU", "utilization_percent");
  CHEEngine::ComponentBaseline flat;
  engine_->RecordAnomaly("CPU_Overall_temperature", 70, flat, "IDLE", "CPU", "temperature");
  auto recent = engine_->GetRecentAnomalies(100);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].timestamp, 1700000000);
  EXPECT_EQ(recent[0].component_type, "CPU");
  // The id is filled from the metric name, the last argument, while the full key of the first
  // argument ends up in anomaly_type.
  EXPECT_EQ(recent[0].component_id, "utilization_percent");
  EXPECT_EQ(recent[0].anomaly_type, "CPU_Overall_utilization_percent");
  EXPECT_EQ(recent[0].severity, 6);
  EXPECT_DOUBLE_EQ(recent[0].confidence, 0.75);
  EXPECT_EQ(recent[0].description, "Anomaly detected in CPU_Overall_utilization_percent context: GAMING");
  // A default baseline has a deviation of 0, which cannot serve as a divisor for how far 70 lies
  // from the mean.
  EXPECT_EQ(recent[1].severity, 0);  // no spread: no meaningful severity

  // With the two records above this makes 150. The newest 100 are the last 100 of k0 to k147,
  // which start at 148 - 100 = 48.
  for (int i = 0; i < 148; ++i) engine_->RecordAnomaly("k" + std::to_string(i), 1, b, "IDLE", "X", "m");
  recent = engine_->GetRecentAnomalies(100);
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().anomaly_type, "k48");
  EXPECT_EQ(recent.back().anomaly_type, "k147");
  EXPECT_TRUE(engine_->GetRecentAnomalies(0).empty());
}

TEST_F(CheSnapshotsTest, BaselineSnapshotOfTheRunningStatistics) {
  const CHEEngine::BaselineSnapshot empty = engine_->GetBaselineSnapshot();
  EXPECT_EQ(empty.sample_count, 0);
  EXPECT_DOUBLE_EQ(empty.confidence, 0);
  EXPECT_DOUBLE_EQ(empty.cpu, 0);

  // Batches are handled in the background, so the engine must run, and the test must wait for the
  // drain before it reads any figure.
  ASSERT_TRUE(engine_->Start());
  for (double v : {30.0, 35.0, 40.0, 45.0, 50.0}) {
    engine_->ProcessTelemetryBatch({{{"CPU", "Overall", "utilization_percent", v}}, 0});
  }
  for (int i = 0; i < 20; ++i) engine_->ProcessTelemetryBatch({{{"Disk", "C", "read_speed", 5}}, 0});
  ASSERT_TRUE(engine_->WaitUntilDrained(120s));
  engine_->Stop();
  const CHEEngine::BaselineSnapshot s = engine_->GetBaselineSnapshot();
  // The mean of the five readings: 200 / 5 = 40.
  EXPECT_DOUBLE_EQ(s.cpu, 40);
  EXPECT_DOUBLE_EQ(s.disk, 0);  // no utilisation stream of a disk
  // Samples of both streams count, 5 + 20, even though read_speed feeds no utilisation figure.
  EXPECT_EQ(s.sample_count, 25);
  // The average over the two streams, 0.6, not a figure weighted by their sample counts.
  EXPECT_DOUBLE_EQ(s.confidence, (0.4 + 0.8) / 2);
}

}  // namespace
}  // namespace Vantorix::CHE
