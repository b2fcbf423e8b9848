#pragma once
// What a replay of a recorded trace gave, measured against the trace's fault:
// when the first early warning and the first alarm on the fault's component
// came, which process the alarm named, when it cleared, and how often the
// engine raised anything outside the fault.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/tools/che-replay/replay_timeline.h"

namespace Vantorix::CHE::replay {

// One decision row of the alerts table.
struct AlertRow {
  std::string tier;
  std::string component_type;
  std::string description;
  std::string recommended_action;
  std::string technical_details;
  std::string status;
  std::optional<std::int64_t> resolved_at;
};

// The row of an alert id in the database file; empty when it has none.
std::optional<AlertRow> ReadAlertRow(const std::filesystem::path& database, const std::string& alert_id);

// The process a decision row names as the cause ("cause_process=" of its
// technical details); empty when it names none.
std::string NamedProcess(const AlertRow& row);

// Counted from the fault's start (warning_ms, alarm_ms) or end (cleared_ms).
struct TraceFigures {
  std::optional<std::int64_t> fault_start_ms;
  std::optional<std::int64_t> fault_end_ms;
  std::int64_t end_ms = 0;
  // The first rise to early warning or higher, and to alarm, on the fault's
  // component while the fault lasted.
  std::optional<std::int64_t> warning_ms;
  std::optional<std::int64_t> alarm_ms;
  std::string warning_alert_id;
  std::string alarm_alert_id;
  std::string component;  // of the first alarm, else of the first warning
  // After the fault's end, when no track of its component was left in a tier.
  std::optional<std::int64_t> cleared_ms;
  // Rises on any component outside the fault and the ten minutes after it
  // (the whole trace when it has no fault).
  int calm_warnings = 0;
  int calm_alarms = 0;
  std::vector<std::string> calm_alert_ids;
};

// A component matches when it starts with one of the prefixes ("Disk"
// matches "Disk sda").
TraceFigures MeasureTrace(const std::vector<TimelineEvent>& events, const std::vector<std::string>& components);

// Raised per hour of the trace.
double PerHour(int count, std::int64_t end_ms);

}  // namespace Vantorix::CHE::replay
