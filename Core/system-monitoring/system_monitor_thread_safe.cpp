/*
 * Connects the software monitor to the database handler. Writes are packed into self-contained
 * tasks and queued, while the two reads query directly and return their result to the caller. The
 * stored change rows serve as a log: LoadLastKnownSoftware replays them to rebuild the installed
 * set that a new scan is compared with. Without a handler, writes do nothing and reads report
 * failure.
 */
#include "Core/system-monitoring/system_monitor_thread_safe.h"

#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "Core/database/db_operations_handler.h"

namespace Vantorix::SystemMonitoring {
namespace {

// Empty, non-numeric or out-of-range text gives 0.0, so one bad size does not abort the replay.
// Trailing text is ignored: "12.5x" gives 12.5.
double ParseDouble(const std::string& text) {
  try {
    return text.empty() ? 0.0 : std::stod(text);
  } catch (...) {
    return 0.0;
  }
}

}  // namespace

SystemMonitorThreadSafe::SystemMonitorThreadSafe(Database::DbOperationsHandler* db_handler) : db_handler_(db_handler) {}

void SystemMonitorThreadSafe::SaveSoftwareChangesAsync(const std::vector<SoftwareChange>& changes) {
  if (db_handler_ == nullptr || changes.empty()) return;
  // Copied to a local so that the task captures the handler and not this object; the change list
  // is captured by value for the same reason and does not depend on the caller's vector.
  Database::DbOperationsHandler* handler = db_handler_;
  handler->QueueWriteOperation(
      [handler, changes] {
        // One transaction for the whole list: a first-run baseline holds every
        // installed package, and a commit per row would hold the writer for
        // long. The facade holds the connection throughout, so no other
        // thread's write joins the transaction or is rolled back with it.
        const Database::DbResult saved = handler->ExecuteTransaction(
            [handler, &changes] {
              // The reference is to the task's own copy of the list, which exists until the task
              // has finished.
              for (const auto& c : changes) {
                handler->SaveSoftwareChange(c.change_id, c.timestamp, c.change_type, c.software_name, c.version_before,
                                            c.version_after, c.publisher, c.size_bytes, c.install_location);
              }
              return true;
            },
            "SaveSoftwareChanges");
        if (!saved.success) {
          // Fail the task so the loss is counted and logged.
          throw std::runtime_error("[SOFTWARE] " + std::to_string(changes.size()) +
                                   " software changes not saved: " + saved.error_message);
        }
      },
      "Unknown");
}

void SystemMonitorThreadSafe::SavePerformanceDegradationAsync(const std::string& change_id, double cpu_impact,
                                                              double memory_impact, double disk_impact,
                                                              double overall_score) {
  if (db_handler_ == nullptr) return;
  Database::DbOperationsHandler* handler = db_handler_;
  // The id and figures are captured by value, so the task does not refer to the caller's change
  // record.
  handler->QueueWriteOperation(
      [handler, change_id, cpu_impact, memory_impact, disk_impact, overall_score] {
        handler->SavePerformanceDegradation(change_id, cpu_impact, memory_impact, disk_impact, overall_score);
      },
      "Unknown");
}

// A missing handler is reported as a failure, not as a count of zero, which EstablishBaseline
// would take for a first run.
Database::DbResult SystemMonitorThreadSafe::CountSoftwareChanges(int& count) {
  if (db_handler_ == nullptr) return Database::DbResult{false, "No database handler"};
  return db_handler_->QuerySingleInt("SELECT COUNT(*) FROM software_changes", count);
}

// Replays the rows from oldest to newest, keeping one entry per name. Install A 1.0, update A 1.1,
// install B 2.0, uninstall B leaves only A at 1.1.
Database::DbResult SystemMonitorThreadSafe::LoadLastKnownSoftware(std::vector<SoftwareInfo>& software) {
  // Cleared first, so a failed call leaves an empty list and no entries from earlier use.
  software.clear();
  if (db_handler_ == nullptr) return Database::DbResult{false, "No database handler"};
  Database::DbRows rows;
  // Insertion order within a second is the row order.
  auto result = db_handler_->QueryRows(
      "SELECT software_name, change_type, version_after, publisher, size_mb, install_location "
      "FROM software_changes ORDER BY timestamp, rowid",
      rows);
  if (!result.success) return result;
  std::map<std::string, SoftwareInfo> state;
  for (const auto& row : rows) {
    // Guards the fixed column indexes up to 5 used below.
    if (row.size() < 6) continue;
    const std::string& name = row[0];
    if (row[1] == "uninstall") {
      // Erasing a name that is not in the map does nothing, so an uninstall without an earlier
      // install is harmless.
      state.erase(name);
    } else if (row[1] == "install" || row[1] == "update") {
      SoftwareInfo info;
      info.name = name;
      info.version = row[2];
      info.publisher = row[3];
      // The column holds mebibytes, so "1.5" becomes 1572864 bytes; rounding recovers a whole byte
      // count from the decimal fraction.
      info.size_bytes = static_cast<std::int64_t>(std::llround(ParseDouble(row[4]) * 1048576.0));
      info.install_location = row[5];
      // Replaces the whole entry, so publisher, size and location also come from the latest row.
      state[name] = std::move(info);
    }
  }
  // The map yields the entries in name order, with each name once.
  for (auto& [name, info] : state) software.push_back(std::move(info));
  result.rows_affected = static_cast<int>(software.size());
  return result;
}

}  // namespace Vantorix::SystemMonitoring
