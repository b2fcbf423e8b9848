#pragma once
// A recording of what the collector hands the analysis engine, written as a
// che-replay file (tests/tools/che-replay/replay_script.h), so a live run on
// a real machine can be replayed through the engine on a manual clock.
//
// Off unless a sandboxed service (one started under VANTORIX_PLATFORM_ROOT)
// is given VANTORIX_TEST_RECORD_ENGINE_FEED=1: the recording then goes to
// <data folder>/log/engine_feed.jsonl. An installed service never records,
// and the feed's only cost while off is one test of a pointer.
//
// Each feed becomes one "advance_ms" line (the time since the previous feed,
// for the first since the recorder was armed; "at" gives the wall time in
// milliseconds since 1970, which the replay ignores), one "process" line per
// per-process call and one "batch" line, in the order the feed makes them.
//
// Thread safety: Record may be called from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "Bridge/browser/grpc-server/engine_feed.h"

namespace vantorix::service {

// The replay lines of one feed, each ending in "\n".
std::string FeedAsReplayLines(const EngineFeed& feed, std::int64_t advance_ms, std::int64_t wall_ms);

class EngineFeedRecorder {
 public:
  // Appends to the file (creating its folder); the time of construction is
  // the origin of the first feed's advance.
  explicit EngineFeedRecorder(const std::filesystem::path& file);

  // The service's recorder, or null when recording is off. Decided at the
  // first call, which arms the recorder.
  static EngineFeedRecorder* Active();

  bool IsOpen() const { return out_.is_open(); }
  void Record(const EngineFeed& feed, std::chrono::steady_clock::time_point at,
              std::chrono::system_clock::time_point wall);

 private:
  std::mutex mutex_;  // guards out_ and last_
  std::ofstream out_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace vantorix::service
