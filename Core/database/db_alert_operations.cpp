// Alert operations of the facade and the capture of the processes that were
// active when an alert was raised.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_result_make.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/process_name.h"

namespace Vantorix::Database {
namespace {

// The position of a text is the numeric value of its enumerator, so the order must follow the
// enumerations in alert.h. The texts are also what stored rows contain: after renaming one,
// existing rows no longer match and read back as the first entry.
constexpr const char* kTypeTexts[] = {"threshold", "anomaly", "prediction", "degradation"};
constexpr const char* kSeverityTexts[] = {"info", "warning", "critical", "emergency"};
// The SQL in this file spells these words out again, in the filter of kActiveAlertsSql and in the
// resolve and suppress updates, so a change here must be made there too.
constexpr const char* kStatusTexts[] = {"active", "acknowledged", "resolved", "suppressed"};

// Taking the array by reference with its size makes a table with a different number of texts a
// compile error, which keeps the 0..3 check in step with the array bounds.
std::string TextOf(const char* const (&texts)[4], int value) { return texts[(value >= 0 && value <= 3) ? value : 0]; }

// The comparison is exact and case-sensitive: "critical" gives 2, while "Critical" matches nothing
// and gives 0, which a severity reads as Info.
int ValueOf(const char* const (&texts)[4], const std::string& text) {
  for (int i = 0; i < 4; ++i) {
    if (text == texts[i]) return i;
  }
  return 0;
}

// The items are not escaped, so none may contain a comma, or SplitNonEmpty would return it as two.
// An empty list gives an empty text.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// One bound statement that changes one alert, under the connection lock so
// the change count is this statement's; the texts name what failed.
DbResult ChangeAlert(const char* sql, const DbParams& params, const char* prepare_error, const char* execute_error) {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  std::lock_guard connection(manager->ConnectionLock());
  auto statement = manager->CreateStatement(sql);
  if (!statement) return Fail(prepare_error);
  // SQLite numbers parameters from 1, so params[0] goes to the first question mark; the list must
  // follow the order of the marks in the SQL.
  for (std::size_t i = 0; i < params.size(); ++i) statement->BindValue(static_cast<int>(i) + 1, params[i]);
  if (!statement->Execute()) return Fail(execute_error);
  // An unknown alert id is not an error: the statement runs, changes nothing and the result is Ok
  // with 0, so callers must look at the count.
  return Ok(manager->GetChanges());
}

// Reverses Join except for empty items, which are dropped: "a,,b" yields a at 0..1, skips the
// empty span at 2 and yields b at 3..4. An empty text gives an empty list.
std::vector<std::string> SplitNonEmpty(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    // Needed for the last item: npos + 1 would wrap to 0 and start the loop over, whereas size + 1
    // ends it.
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// QueryActiveAlerts reads these columns by position, so a change here needs the same change there;
// note that threshold_value comes before baseline_value, unlike in Alert. Acknowledged alerts
// still count as active. Suppressed ones stay out whatever their suppressed_until says, and beyond
// the newest 100 older alerts are left out.
constexpr const char* kActiveAlertsSql = R"(
    SELECT
    alert_id, timestamp, component_type, component_id,
    alert_type, severity, title, description,
    technical_details,
    current_value, threshold_value, baseline_value, deviation_sigma,
    failure_probability, time_to_failure_hours, confidence_score,
    recommended_action, status,
    tier, proposal_key, decision_confidence, cooling_until, reason_codes, source
    FROM alerts
    WHERE status IN ('active', 'acknowledged')
    ORDER BY timestamp DESC
    LIMIT 100
)";

// The 34 columns of an alert row, in table order, each with the value an
// alert writes into it (the failure mode is never set).
struct AlertColumn {
  const char* name;
  DbValue (*value)(const Alert& a);
};
// This array drives both the SQL text and the binding, so a new column needs one entry here.
// alert_id must stay first, because the update part skips index 0. description is written as it
// is: the why and how-to-fix parts are stored only if the caller has already joined them to it
// with the markers, and an alert from QueryActiveAlerts has them split off.
const AlertColumn kAlertColumns[] = {
    {"alert_id", [](const Alert& a) -> DbValue { return a.alert_id; }},
    {"timestamp", [](const Alert& a) -> DbValue { return a.timestamp; }},
    {"component_type", [](const Alert& a) -> DbValue { return a.component_type; }},
    {"component_id", [](const Alert& a) -> DbValue { return a.component_id; }},
    {"alert_type", [](const Alert& a) -> DbValue { return AlertTypeText(a.alert_type); }},
    {"severity", [](const Alert& a) -> DbValue { return AlertSeverityText(a.severity); }},
    {"title", [](const Alert& a) -> DbValue { return a.title; }},
    {"description", [](const Alert& a) -> DbValue { return a.description; }},
    {"technical_details", [](const Alert& a) -> DbValue { return a.technical_details; }},
    {"current_value", [](const Alert& a) -> DbValue { return a.current_value; }},
    {"baseline_value", [](const Alert& a) -> DbValue { return a.baseline_value; }},
    {"threshold_value", [](const Alert& a) -> DbValue { return a.threshold_value; }},
    {"deviation_sigma", [](const Alert& a) -> DbValue { return a.deviation_sigma; }},
    {"failure_probability", [](const Alert& a) -> DbValue { return a.failure_probability; }},
    {"time_to_failure_hours", [](const Alert& a) -> DbValue { return a.time_to_failure_hours; }},
    {"confidence_score", [](const Alert& a) -> DbValue { return a.confidence_score; }},
    {"failure_mode", [](const Alert&) -> DbValue { return std::string(); }},
    {"ml_model_version", [](const Alert& a) -> DbValue { return a.ml_model_version; }},
    {"recommended_action", [](const Alert& a) -> DbValue { return a.recommended_action; }},
    {"kb_article_url", [](const Alert& a) -> DbValue { return a.kb_article_url; }},
    {"status", [](const Alert& a) -> DbValue { return AlertStatusText(a.status); }},
    {"acknowledged_at", [](const Alert& a) -> DbValue { return a.acknowledged_at; }},
    {"acknowledged_by", [](const Alert& a) -> DbValue { return a.acknowledged_by; }},
    {"resolved_at", [](const Alert& a) -> DbValue { return a.resolved_at; }},
    {"resolution_notes", [](const Alert& a) -> DbValue { return a.resolution_notes; }},
    {"suppressed_until", [](const Alert& a) -> DbValue { return a.suppressed_until; }},
    {"parent_alert_id", [](const Alert& a) -> DbValue { return a.parent_alert_id; }},
    {"related_alerts", [](const Alert& a) -> DbValue { return Join(a.related_alerts); }},
    {"tier", [](const Alert& a) -> DbValue { return a.tier.empty() ? std::string("alarm") : a.tier; }},
    {"proposal_key", [](const Alert& a) -> DbValue { return a.proposal_key; }},
    {"decision_confidence", [](const Alert& a) -> DbValue { return a.decision_confidence; }},
    {"cooling_until", [](const Alert& a) -> DbValue { return a.cooling_until; }},
    {"reason_codes", [](const Alert& a) -> DbValue { return Join(a.reason_codes); }},
    {"source", [](const Alert& a) -> DbValue { return a.source; }},
};

// ON CONFLICT needs a unique key on alert_id in the alerts table. With an existing id the row is
// overwritten in full, status and acknowledgement included, so the caller must pass the complete
// alert and not just the changed fields.
std::string BuildUpsertSql() {
  std::string sql = "INSERT INTO alerts (";
  for (std::size_t i = 0; i < std::size(kAlertColumns); ++i) sql += std::string(i ? ", " : "") + kAlertColumns[i].name;
  sql += ") VALUES (";
  for (std::size_t i = 0; i < std::size(kAlertColumns); ++i) sql += i ? ",?" : "?";
  sql += ")\nON CONFLICT(alert_id) DO UPDATE SET\n";
  // Starts at 1 to leave out alert_id, the key that caused the conflict. The row that could not be
  // inserted is reachable as "excluded".
  for (std::size_t i = 1; i < std::size(kAlertColumns); ++i) {
    sql += std::string(kAlertColumns[i].name) + " = excluded." + kAlertColumns[i].name;
    sql += i + 1 < std::size(kAlertColumns) ? ",\n" : "\n";
  }
  return sql;
}

// The group key of a process: its executable's file name (else its name),
// normalised as every process name is.
std::string ProcessGroupKey(const TopProcessRecord& record) {
  std::string base;
  if (!record.executable_path.empty()) {
    const std::size_t slash = record.executable_path.find_last_of("\\/");
    base = slash == std::string::npos ? record.executable_path : record.executable_path.substr(slash + 1);
  }
  // Also covers a path that ends in a separator, where nothing is left after the last slash.
  if (base.empty()) base = record.name;
  return NormalizeProcessName(base);
}

}  // namespace

std::string AlertTypeText(AlertType type) { return TextOf(kTypeTexts, static_cast<int>(type)); }
std::string AlertSeverityText(AlertSeverity severity) { return TextOf(kSeverityTexts, static_cast<int>(severity)); }
std::string AlertStatusText(AlertStatus status) { return TextOf(kStatusTexts, static_cast<int>(status)); }
AlertType AlertTypeFromText(const std::string& text) { return static_cast<AlertType>(ValueOf(kTypeTexts, text)); }
AlertSeverity AlertSeverityFromText(const std::string& text) {
  return static_cast<AlertSeverity>(ValueOf(kSeverityTexts, text));
}
AlertStatus AlertStatusFromText(const std::string& text) {
  return static_cast<AlertStatus>(ValueOf(kStatusTexts, text));
}

// Replaces the contents of alerts, newest first, and returns their number. If no statement can be
// created, the vector keeps its old contents; on the later failures it is left empty, so a caller
// never gets a partial list.
DbResult DbOperationsHandler::QueryActiveAlerts(std::vector<Alert>& alerts) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        auto statement = manager->CreateStatement(kActiveAlertsSql);
        if (!statement) return Fail("Failed to prepare query");
        alerts.clear();
        if (!statement->IsPrepared()) return Fail("Failed to prepare query: " + manager->GetLastError());
        while (statement->Step()) {
          Alert alert;
          alert.alert_id = statement->ColumnText(0);
          alert.timestamp = statement->ColumnInt64(1);
          alert.component_type = statement->ColumnText(2);
          alert.component_id = statement->ColumnText(3);
          alert.alert_type = AlertTypeFromText(statement->ColumnText(4));
          alert.severity = AlertSeverityFromText(statement->ColumnText(5));
          alert.title = statement->ColumnText(6);
          alert.technical_details = statement->ColumnText(8);
          alert.current_value = statement->ColumnDouble(9);
          alert.threshold_value = statement->ColumnDouble(10);
          alert.baseline_value = statement->ColumnDouble(11);
          alert.deviation_sigma = statement->ColumnDouble(12);
          alert.failure_probability = statement->ColumnDouble(13);
          alert.time_to_failure_hours = statement->ColumnDouble(14);
          alert.confidence_score = statement->ColumnDouble(15);
          alert.recommended_action = statement->ColumnText(16);
          alert.status = AlertStatusFromText(statement->ColumnText(17));
          alert.tier = statement->ColumnText(18);
          // The same default that the upsert writes for an empty tier.
          if (alert.tier.empty()) alert.tier = "alarm";
          alert.proposal_key = statement->ColumnText(19);
          alert.decision_confidence = statement->ColumnDouble(20);
          alert.cooling_until = statement->ColumnInt64(21);
          alert.reason_codes = SplitNonEmpty(statement->ColumnText(22));
          alert.source = statement->ColumnText(23);

          const std::string description = statement->ColumnText(7);
          const std::string why_marker = kWhyMattersMarker;
          const std::string fix_marker = kHowToFixMarker;
          // Splits at the first why marker, and looks for the fix marker only after it. "Hot", why
          // marker, "Wear", fix marker, "Clean" becomes description Hot, why_important Wear and
          // how_to_fix Clean. Without a why marker the whole text stays in description, even if it
          // holds a fix marker.
          const std::size_t why = description.find(why_marker);
          if (why == std::string::npos) {
            alert.description = description;
          } else {
            alert.description = description.substr(0, why);
            const std::string rest = description.substr(why + why_marker.size());
            const std::size_t fix = rest.find(fix_marker);
            if (fix == std::string::npos) {
              alert.why_important = rest;
            } else {
              alert.why_important = rest.substr(0, fix);
              alert.how_to_fix = rest.substr(fix + fix_marker.size());
            }
          }
          alerts.push_back(std::move(alert));
        }
        // Step returns false both at the end of the rows and on an error; only this check tells
        // them apart.
        if (statement->Failed()) {
          alerts.clear();
          return Fail("Query failed: " + manager->GetLastError());
        }
        return Ok(static_cast<int>(alerts.size()));
      },
      "QueryActiveAlerts");
}

DbResult DbOperationsHandler::UpsertDecisionAlert(const Alert& alert) {
  return SafeExecute(
      [&]() -> DbResult {
        // Built on the first call and reused, which is possible because the column array is
        // constant; initialising a static local is thread-safe.
        static const std::string sql = BuildUpsertSql();
        auto statement = SQLiteManager::GetInstance()->CreateStatement(sql);
        if (!statement) return Fail("Failed to prepare decision alert upsert");
        SQLiteStatement& s = *statement;
        for (std::size_t i = 0; i < std::size(kAlertColumns); ++i) {
          // Uses the same array order as BuildUpsertSql, so value i meets question mark i + 1.
          s.BindValue(static_cast<int>(i) + 1, kAlertColumns[i].value(alert));
        }
        if (s.Execute()) return Ok(1);
        return Fail("Failed to upsert alert");
      },
      "UpsertDecisionAlert");
}

// Closes an alert whatever its current status, so resolving it again overwrites the earlier time
// and notes. An unknown id gives Ok with 0 changes. An empty tier keeps the stored one.
DbResult DbOperationsHandler::ResolveDecisionAlert(const std::string& alert_id, const std::string& reason,
                                                   const std::string& notes, std::int64_t cooling_until,
                                                   double decision_confidence, const std::string& tier,
                                                   std::optional<std::int64_t> resolved_at) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        std::lock_guard connection(manager->ConnectionLock());  // step and change count together
        auto statement = manager->CreateStatement(R"(
    UPDATE alerts
    SET status = 'resolved',
    resolved_at = ?,
    resolution_notes = ?,
    cooling_until = ?,
    decision_confidence = ?,
    tier = CASE WHEN ? IS NULL OR ? = '' THEN tier ELSE ? END
    WHERE alert_id = ?
)");
        if (!statement) return Fail("Failed to prepare resolve alert query");
        std::string resolution = notes;
        // Notes "Fan replaced" with reason "cleared" give "Fan replaced [cleared]"; without notes
        // the result is "[cleared]", with no leading space.
        if (!reason.empty()) resolution += (notes.empty() ? "" : " ") + std::string("[") + reason + "]";
        // The clock is used only when no time was passed; an explicit 0 is stored as 0.
        statement->BindInt64(1, resolved_at.value_or(SystemClock().UnixSeconds()));
        statement->BindText(2, resolution);
        statement->BindInt64(3, cooling_until);
        statement->BindDouble(4, decision_confidence);
        // Bound three times because each question mark in the CASE expression is a parameter of
        // its own.
        statement->BindText(5, tier);
        statement->BindText(6, tier);
        statement->BindText(7, tier);
        statement->BindText(8, alert_id);
        if (!statement->Execute()) return Fail("Failed to resolve alert");
        return Ok(manager->GetChanges());
      },
      "ResolveDecisionAlert");
}

// The status is stored as passed, without a check against kStatusTexts, so callers must use one of
// those words. Only this column changes; times such as acknowledged_at and resolved_at keep their
// values.
DbResult DbOperationsHandler::UpdateAlertStatus(const std::string& alert_id, const std::string& status) {
  return SafeExecute(
      [&] {
        return ChangeAlert("UPDATE alerts SET status = ? WHERE alert_id = ?", {status, alert_id},
                           "Failed to prepare update statement", "Failed to update alert status");
      },
      "UpdateAlertStatus");
}

DbResult DbOperationsHandler::DeleteAlert(const std::string& alert_id) {
  return SafeExecute(
      [&] {
        return ChangeAlert("DELETE FROM alerts WHERE alert_id = ?", {alert_id}, "Failed to prepare delete statement",
                           "Failed to delete alert");
      },
      "DeleteAlert");
}

// The alert drops out of QueryActiveAlerts at once. The end time is only stored; nothing here
// makes the alert active again when it passes.
DbResult DbOperationsHandler::SuppressAlert(const std::string& alert_id, std::int64_t suppressed_until) {
  return SafeExecute(
      [&] {
        return ChangeAlert("UPDATE alerts SET status = 'suppressed', suppressed_until = ? WHERE alert_id = ?",
                           {suppressed_until, alert_id}, "Failed to prepare suppress statement",
                           "Failed to suppress alert");
      },
      "SuppressAlert");
}

// Merges the five top lists by process id, sums the processes of one executable into a group,
// ranks the groups per metric and writes one row per group. The result counts the groups formed,
// including those whose row was ignored because it already existed.
DbResult DbOperationsHandler::CaptureProcessesForAlert(const std::string& alert_id) {
  return SafeExecute(
      [&]() -> DbResult {
        // Read under mutex_ (held by SafeExecute): SetHardwareMonitor(nullptr)
        // waits for this capture before the source goes away.
        TopProcessSource* source = hardware_monitor_;
        if (source == nullptr) return Fail("Hardware monitor not available");

        const auto cpu = source->GetTopCpuProcesses(10);
        const auto memory = source->GetTopMemoryProcesses(10);
        const auto gpu = source->GetTopGpuProcesses(10);
        const auto network = source->GetTopNetworkProcesses(10);
        const auto disk = source->GetTopDiskProcesses(10);

        // GPU, network and disk are kept beside the record because they are taken only from their
        // own top lists: a process found only in the CPU list counts as 0 for these three.
        struct Entry {
          TopProcessRecord record;
          double gpu = 0.0, network = 0.0, disk = 0.0;
        };
        // The ordering by id makes the result repeatable: the lowest id in a group supplies its
        // display name, and groups are created in that order.
        std::map<std::uint32_t, Entry> entries;  // ascending process id
        // The first list that contains a process supplies its record, and with it the CPU and
        // memory figures; later lists add only their own metric. Kind 0 adds nothing beyond the
        // record.
        auto merge = [&](const std::vector<TopProcessRecord>& list, int kind) {
          for (const auto& record : list) {
            auto [it, created] = entries.try_emplace(record.pid);
            if (created) it->second.record = record;
            if (kind == 1) it->second.gpu = record.gpu_percent;
            // Bytes to units of 1024 * 1024 bytes: 5242880 per second becomes 5.0.
            if (kind == 2) it->second.network = record.network_bytes_per_sec / 1048576.0;
            if (kind == 3) it->second.disk = record.disk_bytes_per_sec / 1048576.0;
          }
        };
        merge(cpu, 0);
        merge(memory, 0);
        merge(gpu, 1);
        merge(network, 2);
        merge(disk, 3);

        struct Group {
          std::string display_name;
          double sums[5] = {0, 0, 0, 0, 0};  // cpu, memory, gpu, network, disk
          int ranks[5] = {999, 999, 999, 999, 999};
        };
        std::vector<Group> groups;
        // Holds indexes and not pointers, because groups may move its elements when it grows.
        std::unordered_map<std::string, std::size_t> by_key;
        for (const auto& [pid, entry] : entries) {
          const std::string key = ProcessGroupKey(entry.record);
          auto [it, created] = by_key.try_emplace(key, groups.size());
          if (created) {
            Group group;
            group.display_name = entry.record.name.empty() ? key : entry.record.name;
            groups.push_back(group);
          }
          // Taken after the push_back above, which could invalidate an earlier reference.
          Group& group = groups[it->second];
          group.sums[0] += entry.record.cpu_percent;
          group.sums[1] += static_cast<double>(entry.record.memory_mb);
          group.sums[2] += entry.gpu;
          group.sums[3] += entry.network;
          group.sums[4] += entry.disk;
        }
        // Ranks start at 1 for the largest sum, and groups without a positive sum get 999. CPU
        // sums of 30, 0 and 12 give ranks 1, 999 and 2. Equal sums get consecutive ranks in group
        // order, thanks to the stable sort. The pointers stay valid because groups no longer
        // grows.
        for (int metric = 0; metric < 5; ++metric) {
          std::vector<Group*> order;
          for (auto& g : groups) order.push_back(&g);
          std::stable_sort(order.begin(), order.end(),
                           [metric](const Group* a, const Group* b) { return a->sums[metric] > b->sums[metric]; });
          int counter = 1;
          for (Group* g : order) g->ranks[metric] = g->sums[metric] > 0 ? counter++ : 999;
        }

        SQLiteManager* manager = SQLiteManager::GetInstance();
        // Finds out whether the table has the disk columns, since an INSERT naming a missing
        // column cannot be prepared. disk_mbps stands for rank_disk as well. If the lookup itself
        // fails, the flag stays false and the shorter INSERT is used.
        bool disk_columns = false;
        {
          auto info = manager->CreateStatement("PRAGMA table_info(alert_processes)");
          while (info && info->Step()) {
            if (info->ColumnText(1) == "disk_mbps") {
              disk_columns = true;
              break;
            }
          }
        }
        const char* sql = disk_columns ? R"(
    INSERT OR IGNORE INTO alert_processes (
    alert_id, process_name, process_pid,
    cpu_percent, memory_mb, gpu_percent, network_mbps, disk_mbps,
    rank_cpu, rank_memory, rank_disk, user_name, command_line
    ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
)"
                                       : R"(
    INSERT OR IGNORE INTO alert_processes (
    alert_id, process_name, process_pid,
    cpu_percent, memory_mb, gpu_percent, network_mbps,
    rank_cpu, rank_memory, user_name, command_line
    ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
)";
        // Each group has its own statement, so one that cannot be prepared does not keep the
        // others from being written.
        for (const Group& group : groups) {
          auto statement = manager->CreateStatement(sql);
          if (!statement) continue;
          // A running position keeps both INSERT forms right: rank_cpu is parameter 9 with the
          // disk columns and 8 without them. The binds must stay in column order.
          int i = 1;
          statement->BindText(i++, alert_id);
          statement->BindText(i++, group.display_name);
          // A group may cover several processes, so no single process id applies; the command line
          // gets a fixed marker for the same reason.
          statement->BindInt(i++, 0);
          statement->BindDouble(i++, group.sums[0]);
          statement->BindDouble(i++, group.sums[1]);
          statement->BindDouble(i++, group.sums[2]);
          statement->BindDouble(i++, group.sums[3]);
          if (disk_columns) statement->BindDouble(i++, group.sums[4]);
          statement->BindInt(i++, group.ranks[0] < 1 ? 999 : group.ranks[0]);
          statement->BindInt(i++, group.ranks[1] < 1 ? 999 : group.ranks[1]);
          if (disk_columns) statement->BindInt(i++, group.ranks[4] < 1 ? 999 : group.ranks[4]);
          statement->BindText(i++, "");
          statement->BindText(i++, "<aggregated>");
          statement->Execute();
        }
        DB_LOG_DEBUG(
            "[DB] Captured (aggregated) {} process groups for alert {} (CPU list: {}, Memory list: {}, GPU list: {}, "
            "Network list: {})",
            groups.size(), alert_id, cpu.size(), memory.size(), gpu.size(), network.size());
        return Ok(static_cast<int>(groups.size()));
      },
      "CaptureProcessesForAlert");
}

}  // namespace Vantorix::Database
