/*
 * Decides once per process whether the engine feed is recorded, and appends each recorded feed to
 * a file as JSON lines. Active() builds the shared recorder on its first call through
 * MakeServiceRecorder, which tests the environment and then the opened stream; later calls return
 * the same pointer. Record works out the time step, lets FeedAsReplayLines build the text and
 * writes it, all under one lock. FeedAsReplayLines keeps no state, so it can be used without a
 * recorder.
 */
#include "Bridge/browser/grpc-server/engine_feed_recorder.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/paths.h"

namespace vantorix::service {
namespace {

using Vantorix::GRPC_SERVER;
using Vantorix::JsonNumber;
using Vantorix::JsonString;

bool RecordingRequested() {
  if (vantorix::platform::PlatformRoot().empty()) return false;
  const char* value = std::getenv("VANTORIX_TEST_RECORD_ENGINE_FEED");
  // The null test must come first, as a string_view may not be built from a null pointer. Only the
  // exact text "1" counts; "true" or "01" leaves recording off.
  return value != nullptr && std::string_view(value) == "1";
}

// Null means either "not asked for" or "file could not be opened", so callers have one case to
// test; only the second is logged.
std::unique_ptr<EngineFeedRecorder> MakeServiceRecorder() {
  if (!RecordingRequested()) return nullptr;
  const std::filesystem::path file = Vantorix::DataFolder() / "log" / "engine_feed.jsonl";
  auto recorder = std::make_unique<EngineFeedRecorder>(file);
  if (!recorder->IsOpen()) {
    VLOG_WARN(GRPC_SERVER, "[CHE FEED] Cannot write the feed recording {}", file.string());
    return nullptr;
  }
  VLOG_INFO(GRPC_SERVER, "[CHE FEED] Recording the engine feed to {}", file.string());
  return recorder;
}

}  // namespace

// Doubled braces in the format text are fmt's escape for single ones: an advance of 250 at 1000
// gives {"advance_ms":250,"at":1000}. A feed with no processes and no metrics still yields that
// line and {"batch":[]}.
std::string FeedAsReplayLines(const EngineFeed& feed, std::int64_t advance_ms, std::int64_t wall_ms) {
  std::string out = fmt::format("{{\"advance_ms\":{},\"at\":{}}}\n", advance_ms, wall_ms);
  for (const EngineProcessCall& p : feed.processes) {
    out += "{\"process\":{\"name\":" + JsonString(p.name) + ",\"cpu\":" + JsonNumber(p.cpu_percent, "0") +
           ",\"memory\":" + JsonNumber(p.memory_mb, "0") + ",\"disk\":" + JsonNumber(p.disk_rate, "0") +
           ",\"network\":" + JsonNumber(p.network_rate, "0") + ",\"gpu\":" + JsonNumber(p.gpu_percent, "0") + "}}\n";
  }
  out += "{\"batch\":[";
  bool first = true;
  for (const auto& row : feed.batch.metrics) {
    if (!first) out += ',';
    first = false;
    // A figure JSON cannot hold is written as 0: the replay reader needs a number.
    out += "{\"component\":" + JsonString(row.component_type) + ",\"id\":" + JsonString(row.component_id) +
           ",\"metric\":" + JsonString(row.metric_name) + ",\"value\":" + JsonNumber(row.value, "0") + "}";
  }
  out += "]}\n";
  return out;
}

EngineFeedRecorder::EngineFeedRecorder(const std::filesystem::path& file) : last_(std::chrono::steady_clock::now()) {
  std::error_code ec;
  // The error code overload keeps a folder failure from throwing; the open below then fails and
  // IsOpen() reports it.
  std::filesystem::create_directories(file.parent_path(), ec);
  out_.open(file, std::ios::app);
}

EngineFeedRecorder* EngineFeedRecorder::Active() {
  // A null result is kept as well, so changing the environment variable after the first call has
  // no effect. The static owns the recorder; callers must not delete it.
  static const std::unique_ptr<EngineFeedRecorder> recorder = MakeServiceRecorder();
  return recorder.get();
}

void EngineFeedRecorder::Record(const EngineFeed& feed, std::chrono::steady_clock::time_point at,
                                std::chrono::system_clock::time_point wall) {
  // Held through the write, so that the lines of two feeds never mix and each advance fits the
  // feed written before it.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto advance = std::chrono::duration_cast<std::chrono::milliseconds>(at - last_).count();
  last_ = at;
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  // Threads can reach the lock in another order than their time points: with last_ at 500 ms and a
  // feed taken at 480 ms the difference is -20, which is written as 0.
  out_ << FeedAsReplayLines(feed, advance < 0 ? 0 : advance, wall_ms);
  // Flushing per feed hands the lines to the system at once, so they outlive a crash of the
  // process.
  out_.flush();
}

}  // namespace vantorix::service
