#pragma once
// The system monitors' path to the database: every write becomes a task of
// the database writer thread, so the monitors never wait for SQLite.
// The object does no locking itself; its tasks run in the order queued.

#include <string>
#include <vector>

#include "Core/database/db_result.h"
#include "Core/system-monitoring/software_change.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::SystemMonitoring {

class SystemMonitorThreadSafe {
 public:
  // db_handler is not owned and may be null (then nothing is written).
  explicit SystemMonitorThreadSafe(Database::DbOperationsHandler* db_handler);

  Database::DbOperationsHandler* GetDbHandler() const { return db_handler_; }

  // Queues one task that saves the changes in list order; returns at once.
  void SaveSoftwareChangesAsync(const std::vector<SoftwareChange>& changes);
  void SavePerformanceDegradationAsync(const std::string& change_id, double cpu_impact, double memory_impact,
                                       double disk_impact, double overall_score);

  // The number of stored software changes (synchronous).
  Database::DbResult CountSoftwareChanges(int& count);

  // The installed set as the stored changes leave it: for each name the latest
  // row, present when it is an install or update (with its version_after),
  // absent after an uninstall. Sorted by name. Synchronous.
  Database::DbResult LoadLastKnownSoftware(std::vector<SoftwareInfo>& software);

 private:
  Database::DbOperationsHandler* db_handler_;
};

}  // namespace Vantorix::SystemMonitoring
