/*
 * Turns successive readings of the decision manager's tiers into JSON lines, and reads such lines
 * back. Poll builds a fresh map of tracks, compares it with the map kept from the previous call,
 * writes the differences and then keeps the fresh one, so its calls have to come in clock order.
 * MarkOfLine picks the marks out of a replay file, while ParseTimeline rebuilds the events that
 * MeasureTrace works on.
 */
#include "tests/tools/che-replay/replay_timeline.h"

#include <memory>
#include <sstream>

#include <json/json.h>

#include "Core/shared-utils/json_writer.h"

namespace Vantorix::CHE::replay {
namespace {

const char* TierName(DecisionTier tier) {
  switch (tier) {
    case DecisionTier::early_warning:
      return "early_warning";
    case DecisionTier::alarm:
      return "alarm";
    case DecisionTier::none:
      break;
  }
  return "none";
}

}  // namespace

void TimelineWriter::Mark(std::int64_t at_ms, const std::string& name) {
  if (out_) *out_ << "{\"at_ms\":" << at_ms << ",\"mark\":" << JsonString(name) << "}\n";
}

void TimelineWriter::End(std::int64_t at_ms) {
  // Only this line is flushed explicitly; earlier ones may sit in the stream's buffer until then.
  if (out_) *out_ << "{\"at_ms\":" << at_ms << ",\"end\":true}\n" << std::flush;
}

void TimelineWriter::Write(std::int64_t at_ms, const char* change, DecisionTier tier, const std::string& key,
                           const Track& track) {
  if (!out_) return;
  *out_ << "{\"at_ms\":" << at_ms << ",\"change\":\"" << change << "\",\"tier\":\"" << TierName(tier)
        << "\",\"key\":" << JsonString(key) << ",\"component\":" << JsonString(track.component)
        << ",\"alert_id\":" << JsonString(track.alert_id) << "}\n";
}

void TimelineWriter::Poll(std::int64_t at_ms, const CheDecisionManager& manager) {
  std::map<std::string, Track> now;
  for (const EarlyWarningRecord& r : manager.GetEarlyWarnings()) {
    now[r.proposal_key] = Track{DecisionTier::early_warning, r.event.component_type, r.id};
  }
  // Alarms are read second so that a key present in both lists ends up as an alarm.
  for (const AlarmRecord& r : manager.GetActiveAlarms()) {
    now[r.proposal_key] = Track{DecisionTier::alarm, r.event.component_type, r.id};
  }
  for (const auto& [key, track] : now) {
    const auto was = tracks_.find(key);
    // A key missing from the last reading counts as none, so its first appearance is written as a
    // rise. The comparison below needs DecisionTier's values to grow with severity.
    const DecisionTier before = was == tracks_.end() ? DecisionTier::none : was->second.tier;
    // An unchanged tier writes nothing, even under a new alert id; the new id is still kept for a
    // later cleared line.
    if (track.tier == before) continue;
    Write(at_ms, track.tier > before ? "raised" : "lowered", track.tier, key, track);
  }
  // Keys gone from the new reading are written with the component and alert id of the old one, so
  // this must run before tracks_ is replaced.
  for (const auto& [key, track] : tracks_) {
    if (now.find(key) == now.end()) Write(at_ms, "cleared", DecisionTier::none, key, track);
  }
  tracks_ = std::move(now);
}

std::optional<std::string> MarkOfLine(const std::string& line) {
  static constexpr std::string_view kPrefix = "#mark ";
  // A prefix with no name after it is not a mark.
  if (line.compare(0, kPrefix.size(), kPrefix) != 0 || line.size() == kPrefix.size()) return std::nullopt;
  return line.substr(kPrefix.size());
}

std::optional<std::vector<TimelineEvent>> ParseTimeline(const std::string& text, std::string* error) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::vector<TimelineEvent> events;
  std::istringstream in(text);
  std::string line;
  // Blank lines are counted too, so the number in the error is the line's place in the text.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    Json::Value root;
    std::string errors;
    // The object test comes before the lookup because jsoncpp does not allow a lookup by name on
    // an array or a plain value. One bad line discards the events already read.
    if (!reader->parse(line.data(), line.data() + line.size(), &root, &errors) || !root.isObject() ||
        !root["at_ms"].isIntegral()) {
      *error = "line " + std::to_string(number) + ": not a timeline event";
      return std::nullopt;
    }
    TimelineEvent e;
    e.at_ms = root["at_ms"].asInt64();
    // Absent fields become empty or false, which is how MeasureTrace tells marks, changes and the
    // end apart.
    e.mark = root.get("mark", "").asString();
    e.change = root.get("change", "").asString();
    e.tier = root.get("tier", "").asString();
    e.key = root.get("key", "").asString();
    e.component = root.get("component", "").asString();
    e.alert_id = root.get("alert_id", "").asString();
    e.end = root.get("end", false).asBool();
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace Vantorix::CHE::replay
