/*
 * Reduces a replay's timeline to the figures a trace is judged by, and looks up what the alerts
 * table says about a single alert. MeasureTrace goes through the events twice: first for the
 * fault's edges and the end, because the other figures are counted from them, then for the rises
 * and clears. The alert ids it collects are what ReadAlertRow looks up, and NamedProcess takes the
 * process out of the row found.
 */
#include "tests/tools/che-replay/trace_summary.h"

#include <set>

#include <sqlite3.h>

namespace Vantorix::CHE::replay {
namespace {

constexpr std::int64_t kAfterFaultMs = 10 * 60 * 1000;

bool Matches(const std::string& component, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    // A component shorter than the prefix does not match, and an empty prefix list matches
    // nothing.
    if (component.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

std::string Column(sqlite3_stmt* statement, int column) {
  // SQLite returns a null pointer for a NULL column, and a std::string must not be built from one.
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : std::string();
}

}  // namespace

std::optional<AlertRow> ReadAlertRow(const std::filesystem::path& database, const std::string& alert_id) {
  sqlite3* db = nullptr;
  std::optional<AlertRow> row;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT tier, component_type, description, recommended_action, technical_details, status, resolved_at "
        "FROM alerts WHERE alert_id = ?";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, alert_id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      row = AlertRow{Column(statement, 0), Column(statement, 1), Column(statement, 2), Column(statement, 3),
                     Column(statement, 4), Column(statement, 5), std::nullopt};
      if (sqlite3_column_type(statement, 6) != SQLITE_NULL) row->resolved_at = sqlite3_column_int64(statement, 6);
    }
    // The row's strings are copies by now; SQLite's text pointers end with the statement.
    // Finalizing a null statement does nothing.
    sqlite3_finalize(statement);
  }
  // Closed after a failed open as well, since SQLite usually hands back a handle even then.
  sqlite3_close(db);
  return row;
}

std::string NamedProcess(const AlertRow& row) {
  static constexpr std::string_view kKey = "cause_process=";
  const std::size_t at = row.technical_details.find(kKey);
  if (at == std::string::npos) return {};
  const std::size_t from = at + kKey.size();
  // The name runs to the next ", " or to the end: "cause_process=sh, x=1" gives "sh".
  const std::size_t to = row.technical_details.find(", ", from);
  return row.technical_details.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TraceFigures MeasureTrace(const std::vector<TimelineEvent>& events, const std::vector<std::string>& components) {
  TraceFigures f;
  for (const TimelineEvent& e : events) {
    // The first mark of each name wins; repeats are ignored.
    if (e.mark == "fault_start" && !f.fault_start_ms) f.fault_start_ms = e.at_ms;
    if (e.mark == "fault_end" && !f.fault_end_ms) f.fault_end_ms = e.at_ms;
    if (e.end) f.end_ms = e.at_ms;
  }
  const bool fault = f.fault_start_ms.has_value();
  const std::int64_t start = f.fault_start_ms.value_or(0);
  // Without an end mark the fault lasts until the end of the trace.
  const std::int64_t end = f.fault_end_ms.value_or(f.end_ms);
  std::set<std::string> active;  // keys of the fault's component in a tier
  bool detected = false;
  for (const TimelineEvent& e : events) {
    if (e.change.empty()) continue;
    const bool matches = fault && Matches(e.component, components);
    const bool during = fault && e.at_ms >= start && e.at_ms <= end;
    if (e.change == "raised") {
      // Both edges count as inside the fault. With the start at 180000, a rise at 185000 gives
      // warning_ms 5000; if that rise goes straight to alarm, it sets alarm_ms to 5000 as well.
      if (matches && during) {
        detected = true;
        if (!f.warning_ms) {
          f.warning_ms = e.at_ms - start;
          f.warning_alert_id = e.alert_id;
          f.component = e.component;
        }
        if (e.tier == "alarm" && !f.alarm_ms) {
          f.alarm_ms = e.at_ms - start;
          f.alarm_alert_id = e.alert_id;
          f.component = e.component;
        }
      }
      // With the fault's end at 600000, a rise at 1200000 is not counted yet and one at 1200001
      // is. Rises on other components during the fault are not counted anywhere.
      const bool calm = !fault || e.at_ms < start || e.at_ms > end + kAfterFaultMs;
      if (calm) {
        (e.tier == "alarm" ? f.calm_alarms : f.calm_warnings) += 1;
        f.calm_alert_ids.push_back(e.alert_id);
      }
    }
    if (!matches) continue;
    if (e.change == "cleared") {
      active.erase(e.key);
      // Only the clear that empties the set at or after the fault's end counts. A lowered track
      // stays in the set, as an early warning is still a tier.
      if (detected && !f.cleared_ms && e.at_ms >= end && active.empty()) f.cleared_ms = e.at_ms - end;
    } else {
      active.insert(e.key);
    }
  }
  // Nothing left after the fault's end, and nothing cleared after it: gone as it ended.
  if (detected && !f.cleared_ms && active.empty() && f.fault_end_ms) f.cleared_ms = 0;
  return f;
}

double PerHour(int count, std::int64_t end_ms) {
  // 3 rises in 1800000 ms give 6 per hour; a trace without length gives 0.
  return end_ms > 0 ? static_cast<double>(count) * 3600000.0 / static_cast<double>(end_ms) : 0.0;
}

}  // namespace Vantorix::CHE::replay
