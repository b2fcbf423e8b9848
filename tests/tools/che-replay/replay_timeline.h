#pragma once
// The timeline che-replay writes beside a replay: when the decision manager's
// tracks change tier, on the replay's clock, with the trace's marks.
//
// JSON lines, one event each, at_ms counted from the replay's start:
//   {"at_ms":180000,"mark":"fault_start"}       a "#mark fault_start" line
//   {"at_ms":185000,"change":"raised","tier":"early_warning","key":"CPU:GLOBAL:cpu_usage",
//    "component":"CPU","alert_id":"..."}          a track rose to the tier
//   {"at_ms":...,"change":"lowered","tier":"early_warning",...}  from alarm
//   {"at_ms":...,"change":"cleared","tier":"none",...}           left both tiers
//   {"at_ms":900000,"end":true}                 the replay's last step
// The tiers are read after the engine's worker has drained, before every
// advance of the clock and at the end.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Core/che/che_decision_manager.h"

namespace Vantorix::CHE::replay {

class TimelineWriter {
 public:
  explicit TimelineWriter(std::ostream* out) : out_(out) {}

  void Mark(std::int64_t at_ms, const std::string& name);
  // Compares the manager's tiers with the last reading and writes the changes.
  void Poll(std::int64_t at_ms, const CheDecisionManager& manager);
  void End(std::int64_t at_ms);

 private:
  struct Track {
    DecisionTier tier = DecisionTier::none;
    std::string component;
    std::string alert_id;
  };
  void Write(std::int64_t at_ms, const char* change, DecisionTier tier, const std::string& key, const Track& track);

  std::ostream* out_;  // null: nothing is written
  std::map<std::string, Track> tracks_;
};

// One line of a timeline, read back.
struct TimelineEvent {
  std::int64_t at_ms = 0;
  std::string mark;    // a mark; empty otherwise
  std::string change;  // "raised", "lowered", "cleared"; empty for a mark or the end
  std::string tier;    // "early_warning", "alarm", "none"
  std::string key;
  std::string component;
  std::string alert_id;
  bool end = false;
};

// The events of a timeline's text; empty with the reason in *error when a
// line is not one.
std::optional<std::vector<TimelineEvent>> ParseTimeline(const std::string& text, std::string* error);

// The replay step's mark of a "#mark <name>" comment line; empty for any other line.
std::optional<std::string> MarkOfLine(const std::string& line);

}  // namespace Vantorix::CHE::replay
