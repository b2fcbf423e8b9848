// The feed recorder's lines read back by the replay reader as the very rows
// and per-process calls the engine was handed, and the time between feeds.

#include "Bridge/browser/grpc-server/engine_feed_recorder.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/telemetry.pb.h"
#include "support/temp_folder.h"
#include "tests/tools/che-replay/replay_script.h"

namespace vantorix::service {
namespace {

namespace replay = Vantorix::CHE::replay;

// Runs each line through the replay reader. A line it cannot read is reported with its text and
// left out, so the remaining lines are still checked and the step counts in the tests come out
// short.
std::vector<replay::Step> ParseAll(const std::string& text) {
  std::vector<replay::Step> steps;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string error;
    auto step = replay::ParseLine(line, &error);
    EXPECT_TRUE(step.has_value()) << error << " in " << line;
    if (step) steps.push_back(*step);
  }
  return steps;
}

// Values chosen to be hard to carry through text: many digits, a NaN, a number near the lower end
// of a double's range, and names with quotes, a control character and letters outside ASCII.
TelemetrySnapshot OddSnapshot() {
  TelemetrySnapshot s;
  s.mutable_cpu()->set_utilization_percent(99.87654321012345);
  s.mutable_cpu()->set_temperature_celsius(std::numeric_limits<double>::quiet_NaN());
  s.mutable_cpu()->add_core_usages(1e-300);
  s.mutable_ram()->set_utilization_percent(91.25);
  s.add_storage_devices()->set_device_id("nvme0n1");
  // The name holds quotes, a backslash and the character with code 1, all of which JSON requires
  // to be escaped.
  s.add_network_adapters()->set_adapter_name("eth \"0\"\\\x01");
  for (const char* name : {"stress-ng-cpu", "Χρήστης \"x\""}) {
    ProcessMetrics* p = s.add_top_processes();
    p->set_name(name);
    p->set_pid(77);
    // One third of a hundred has no finite decimal form, so it survives only if enough digits are
    // written.
    p->set_cpu_percent(100.0 / 3.0);
    p->set_memory_mb(3 * 1024 + 1);
    p->set_disk_io_mbps(0.1);
    p->set_network_io_mbps(2.5);
    p->set_gpu_percent(0);
  }
  return s;
}

TEST(EngineFeedRecorderTest, TheLinesReadBackAsTheSameRowsAndCalls) {
  const EngineFeed feed = FlattenSnapshotForEngine(OddSnapshot(), 5);
  const auto steps = ParseAll(FeedAsReplayLines(feed, 5012, 1'700'000'000'123));
  // One advance comes before the process calls and one batch after them, so two processes would
  // give four steps.
  ASSERT_EQ(steps.size(), feed.processes.size() + 2);

  EXPECT_EQ(steps[0].kind, replay::Step::Kind::advance);
  EXPECT_EQ(steps[0].advance_ms, 5012);
  for (std::size_t i = 0; i < feed.processes.size(); ++i) {
    // Process steps start at index 1, behind the advance, and keep the feed's order.
    const replay::Step& s = steps[1 + i];
    const EngineProcessCall& p = feed.processes[i];
    ASSERT_EQ(s.kind, replay::Step::Kind::process);
    EXPECT_EQ(s.process_name, p.name);
    EXPECT_EQ(s.process_cpu, p.cpu_percent);  // exact: the shortest text that reads back
    EXPECT_EQ(s.process_memory, p.memory_mb);
    EXPECT_EQ(s.process_disk, p.disk_rate);
    EXPECT_EQ(s.process_network, p.network_rate);
    EXPECT_EQ(s.process_gpu, p.gpu_percent);
  }
  const replay::Step& batch = steps.back();
  ASSERT_EQ(batch.kind, replay::Step::Kind::batch);
  EXPECT_EQ(batch.repeat, 1);
  ASSERT_EQ(batch.batch.metrics.size(), feed.batch.metrics.size());
  for (std::size_t i = 0; i < feed.batch.metrics.size(); ++i) {
    const auto& want = feed.batch.metrics[i];
    const auto& got = batch.batch.metrics[i];
    EXPECT_EQ(got.component_type, want.component_type) << i;
    EXPECT_EQ(got.component_id, want.component_id) << i;
    EXPECT_EQ(got.metric_name, want.metric_name) << i;
    // A NaN reads back as 0, the one figure JSON cannot carry.
    EXPECT_EQ(got.value, std::isnan(want.value) ? 0.0 : want.value) << i;
  }
}

TEST(EngineFeedRecorderTest, EachFeedAdvancesByTheTimeSinceThePreviousOne) {
  vantorix::testing::TempFolder folder;
  // Nothing here creates the log folder, so the recorder has to do it before it can open the file.
  const auto file = folder.path() / "log" / "engine_feed.jsonl";
  const EngineFeed feed = FlattenSnapshotForEngine(OddSnapshot(), 0);
  {
    // The inner scope destroys the recorder before the file is read, so its output is complete by
    // then.
    EngineFeedRecorder recorder(file);
    ASSERT_TRUE(recorder.IsOpen());
    // Read after the recorder was built. The first advance is therefore 1500 ms plus the short
    // time between the two, which is why it is checked only from below.
    const auto t0 = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    recorder.Record(feed, t0 + std::chrono::milliseconds(1500), wall);
    recorder.Record(feed, t0 + std::chrono::milliseconds(6500), wall);
    // A clock reading before the previous one (it cannot go back, but a
    // caller may hand readings out of order) advances by nothing.
    recorder.Record(feed, t0 + std::chrono::milliseconds(6000), wall);
  }
  std::vector<std::int64_t> advances;
  for (const replay::Step& s : ParseAll(vantorix::testing::ReadFile(file))) {
    if (s.kind == replay::Step::Kind::advance) advances.push_back(s.advance_ms);
  }
  ASSERT_EQ(advances.size(), 3u);
  EXPECT_GE(advances[0], 1500);  // from the recorder's construction, before t0
  // The later advances depend only on the times passed in, so they are exact: 6500 less 1500 is
  // 5000, and 6000 less 6500 would be -500, which is held at 0.
  EXPECT_EQ(advances[1], 5000);
  EXPECT_EQ(advances[2], 0);
}

}  // namespace
}  // namespace vantorix::service
