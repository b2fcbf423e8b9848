/*
 * Each sample passes through RecordProcessBehavior, which clamps it, appends it to the process's
 * in-memory window and, once the window is long enough, recomputes the averages in the process's
 * signature. Windows are never stored, so after a start the loaded signatures keep their old
 * averages until fresh samples have built up. Saving copies the signatures under the lock and
 * leaves the SQL to a queued task, while loading runs its query on the calling thread. The helpers
 * whose names end in Locked rely on their caller already holding mutex_.
 */
#include "Core/che/behavioral_signatures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "Core/che/state_metrics.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/utf8.h"

namespace Vantorix::CHE {
namespace {

// The sweep walks the whole window table, so it is spaced out instead of running on every sample.
constexpr std::int64_t kIdleSweepTicks = 60 * kTicksPerSecond;

// The descending order matters to LoadFromDatabase: it makes the first row of a name the newest
// one, and makes the size cap cut off the oldest names.
constexpr const char* kLoadSql =
    "SELECT process_name, process_path, avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, "
    "typical_duration_seconds, trust_score, anomaly_count, execution_count, first_seen, last_seen "
    "FROM che_behavioral_signatures WHERE machine_id = 'local' ORDER BY last_seen DESC";

// The row is found by name and path together, and first_seen is left alone so that the stored
// first sighting survives later saves.
constexpr const char* kUpdateSql =
    "UPDATE che_behavioral_signatures SET avg_cpu_usage = ?, avg_memory_mb = ?, avg_io_mbps = ?, "
    "avg_network_mbps = ?, trust_score = ?, execution_count = ?, anomaly_count = ?, last_seen = ? "
    "WHERE machine_id = 'local' AND process_name = ? AND process_path = ?";

// The id is generated by SQLite itself as 32 lower-case hex digits, so WriteSignature binds eleven
// values, starting with the name.
constexpr const char* kInsertSql =
    "INSERT INTO che_behavioral_signatures (signature_id, machine_id, process_name, process_path, avg_cpu_usage, "
    "avg_memory_mb, avg_io_mbps, avg_network_mbps, trust_score, execution_count, anomaly_count, first_seen, "
    "last_seen) VALUES (lower(hex(randomblob(16))), 'local', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// NaN becomes the upper limit, as a reading that cannot be trusted low.
double Clamp(double value, double low, double high) {
  // std::clamp would hand NaN back unchanged, and one NaN in a window would turn its mean into NaN
  // until that sample left the window.
  if (std::isnan(value)) return high;
  return std::clamp(value, low, high);
}

double Mean(const std::deque<double>& values) {
  // Avoids 0/0, which would give NaN.
  if (values.empty()) return 0.0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// A plain cast would wrap: 2147483648 would become -2147483648, where this stays at 2147483647.
std::int32_t ClampToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Stored seconds to ticks, saturating instead of overflowing.
std::int64_t SecondsToTicks(std::int64_t seconds) {
  // Capping the seconds before the multiplication keeps the product in range. Only large positive
  // input is limited, which suffices because the loader handles zero and negative times itself.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kTicksPerSecond;
  return std::min(seconds, kMax) * kTicksPerSecond;
}

// Updates the row if it exists and inserts it otherwise. A false result, from preparing, binding
// or executing, makes the save's transaction callback stop and report failure.
bool WriteSignature(Database::SQLiteManager& manager, const BehavioralSignature& s) {
  // Both statements use the same shortened name and path. If the UPDATE looked for the full text,
  // it would miss a row inserted with the cut one and add another row at each save.
  const std::string name =
      vantorix::platform::TruncateUtf8(s.process_name, BehavioralSignatureCollector::kStoredNameBytes);
  const std::string path =
      vantorix::platform::TruncateUtf8(s.process_path, BehavioralSignatureCollector::kStoredPathBytes);
  const std::int64_t last_seen = s.last_seen / kTicksPerSecond;
  auto update = manager.CreateStatement(kUpdateSql);
  if (!update || !update->IsPrepared()) return false;
  // The && chain runs left to right, so i++ numbers the placeholders in the order of the SQL text.
  // Name and path come last here but first in the INSERT; a column added to either statement needs
  // its bind at the matching place.
  int i = 1;
  const bool bound = update->BindDouble(i++, s.avg_cpu_usage) && update->BindDouble(i++, s.avg_memory_mb) &&
                     update->BindDouble(i++, s.avg_io_mbps) && update->BindDouble(i++, s.avg_network_mbps) &&
                     update->BindDouble(i++, s.trust_score) && update->BindInt(i++, s.execution_count) &&
                     update->BindInt(i++, s.anomaly_count) && update->BindInt64(i++, last_seen) &&
                     update->BindText(i++, name) && update->BindText(i++, path);
  if (!bound || !update->Execute()) return false;
  // SQLite counts a matched row as changed even if the new values equal the old ones, so zero
  // means that no such row exists. The count must be read before another write statement runs.
  if (manager.GetChanges() > 0) return true;
  auto insert = manager.CreateStatement(kInsertSql);
  if (!insert || !insert->IsPrepared()) return false;
  i = 1;
  const bool insert_bound = insert->BindText(i++, name) && insert->BindText(i++, path) &&
                            insert->BindDouble(i++, s.avg_cpu_usage) && insert->BindDouble(i++, s.avg_memory_mb) &&
                            insert->BindDouble(i++, s.avg_io_mbps) && insert->BindDouble(i++, s.avg_network_mbps) &&
                            insert->BindDouble(i++, s.trust_score) && insert->BindInt(i++, s.execution_count) &&
                            insert->BindInt(i++, s.anomaly_count) &&
                            insert->BindInt64(i++, s.first_seen / kTicksPerSecond) && insert->BindInt64(i++, last_seen);
  return insert_bound && insert->Execute();
}

}  // namespace

BehavioralSignatureCollector::BehavioralSignatureCollector(const Clock& clock) : clock_(clock) { LoadFromDatabase(); }

void BehavioralSignatureCollector::RecordProcessBehavior(const std::string& process_name,
                                                         const std::string& process_path, double cpu_percent,
                                                         double memory_mb, double io_mbps, double network_mbps) {
  if (process_name.empty() || process_name.size() > kMaxNameLength) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] WARNING: Invalid process name in RecordProcessBehavior");
    return;
  }
  const double cpu = Clamp(cpu_percent, 0.0, 100.0);
  const double memory = Clamp(memory_mb, 0.0, 1'000'000.0);
  const double io = Clamp(io_mbps, 0.0, 10'000.0);
  const double network = Clamp(network_mbps, 0.0, 10'000.0);

  // The time is read under the lock, so that concurrent callers append their samples in the order
  // of their time stamps.
  std::lock_guard lock(mutex_);
  const std::int64_t now = WallTicks(clock_);
  // The sweep has to come before the window is looked up. A newly created window has last_sample 0
  // and would count as idle for decades, so a later sweep would erase it and leave the reference
  // below dangling.
  DropIdleWindowsLocked(now);

  BehaviorWindow& window = windows_[process_name];
  // A new window, including one recreated after an idle sweep or a restart, starts an execution.
  // With samples at 0, 30 and 61 s, the second continues the execution and the third, exactly 31 s
  // later, starts another. The old samples stay in the window, so averages can span executions.
  const bool new_execution =
      !window.active || (window.last_sample != 0 && now - window.last_sample >= kExecutionGapTicks);
  if (new_execution) {
    window.active = true;
    window.execution_start = now;
  }
  window.last_sample = now;
  window.cpu.push_back(cpu);
  window.memory.push_back(memory);
  window.io.push_back(io);
  window.network.push_back(network);
  // The length of one list decides for all four, which keeps them equally long.
  while (window.cpu.size() > kWindowSamples) {
    window.cpu.pop_front();
    window.memory.pop_front();
    window.io.pop_front();
    window.network.pop_front();
  }

  auto it = signatures_.find(process_name);
  if (it == signatures_.end()) {
    // Eviction also erases the evicted name's window. That cannot be the window in use here,
    // because process_name has no signature yet, and erasing other map entries leaves the
    // reference valid.
    if (signatures_.size() >= kMaxSignatures) EvictOldestLocked();
    BehavioralSignature fresh;
    fresh.process_name = process_name;
    fresh.process_path = process_path;
    fresh.first_seen = now;
    // The first execution is counted here, which is why the increment sits in the else branch. A
    // signature loaded from the database takes that branch and gains one at its first sample after
    // the start.
    fresh.execution_count = 1;
    it = signatures_.emplace(process_name, std::move(fresh)).first;
  } else if (new_execution) {
    it->second.execution_count = ClampToInt32(std::int64_t{it->second.execution_count} + 1);
  }
  BehavioralSignature& signature = it->second;
  signature.last_seen = now;
  // With fewer than 10 samples the averages stay as they were: zero for a fresh signature, the
  // stored values for a loaded one.
  if (window.cpu.size() >= kMinSamplesForAverages) UpdateAverages(signature, window, now);
}

// Recomputes each mean from the full window, so loaded averages are replaced, not blended in. The
// duration covers just the current execution: a sample 95.4 s after execution_start gives 95.
void BehavioralSignatureCollector::UpdateAverages(BehavioralSignature& signature, const BehaviorWindow& window,
                                                  std::int64_t now) const {
  signature.avg_cpu_usage = Mean(window.cpu);
  signature.avg_memory_mb = Mean(window.memory);
  signature.avg_io_mbps = Mean(window.io);
  signature.avg_network_mbps = Mean(window.network);
  const std::int64_t seconds = (now - window.execution_start) / kTicksPerSecond;
  // The wall clock can be set back, which would make the difference negative; it then counts as 0.
  signature.typical_duration_seconds = ClampToInt32(std::max<std::int64_t>(seconds, 0));
}

void BehavioralSignatureCollector::DropIdleWindowsLocked(std::int64_t now) {
  // Zero marks that no sweep has run yet, so the first sample sweeps at once.
  if (last_idle_sweep_ != 0 && now - last_idle_sweep_ < kIdleSweepTicks) return;
  last_idle_sweep_ = now;
  // Signatures are kept; a process that returns later gets an empty window and counts a new
  // execution.
  std::erase_if(windows_, [now](const auto& entry) { return now - entry.second.last_sample > kWindowIdleTicks; });
}

// A linear search over the signatures, which is acceptable because it runs just when a new name
// meets a full table.
void BehavioralSignatureCollector::EvictOldestLocked() {
  if (signatures_.empty()) return;
  const auto oldest = std::min_element(signatures_.begin(), signatures_.end(), [](const auto& a, const auto& b) {
    return a.second.last_seen < b.second.last_seen;
  });
  // The window goes first because oldest->first is the key inside the signature's entry, and is
  // gone once that entry is erased.
  windows_.erase(oldest->first);
  signatures_.erase(oldest);
}

std::vector<BehavioralSignature> BehavioralSignatureCollector::GetSignatures() const {
  std::lock_guard lock(mutex_);
  std::vector<BehavioralSignature> copies;
  copies.reserve(signatures_.size());
  for (const auto& entry : signatures_) copies.push_back(entry.second);
  return copies;
}

std::size_t BehavioralSignatureCollector::SignatureCount() const {
  std::lock_guard lock(mutex_);
  return signatures_.size();
}

std::size_t BehavioralSignatureCollector::WindowCount() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

// The task captures the copies and not the collector, so it takes no lock on the tables and does
// not depend on the collector still existing when it runs.
void BehavioralSignatureCollector::SaveToDatabase(Database::DbOperationsHandler& handler) const {
  std::vector<BehavioralSignature> copies = GetSignatures();
  if (copies.empty()) return;
  // One task and one transaction for the whole table: every queued task
  // costs the writer a pause, and a half-written save is never committed.
  handler.QueueWriteOperation(
      [copies = std::move(copies)] {
        Database::SQLiteManager* manager = Database::SQLiteManager::GetInstance();
        const bool ok = manager->ExecuteTransaction([&] {
          for (const BehavioralSignature& s : copies) {
            // The first failing row ends the loop and fails the whole save.
            if (!WriteSignature(*manager, s)) return false;
          }
          return true;
        });
        if (!ok) {
          VLOG_ERROR(CHE_ENGINE, "[CHE] Failed to save {} behavioral signatures: {}", copies.size(),
                     manager->GetLastError());
        }
      },
      "Unknown");
}

void BehavioralSignatureCollector::LoadFromDatabase() {
  Database::SQLiteManager* manager = Database::SQLiteManager::GetInstance();
  // This and the next early return come before the clear, so a closed database or a failed prepare
  // leaves the current signatures in place.
  if (!manager->IsInitialized()) return;
  auto statement = manager->CreateStatement(kLoadSql);
  if (!statement || !statement->IsPrepared()) return;
  std::lock_guard lock(mutex_);
  signatures_.clear();
  const std::int64_t now = WallTicks(clock_);
  while (statement->Step()) {
    BehavioralSignature s;
    s.process_name = statement->ColumnText(0);
    if (s.process_name.empty() || s.process_name.size() > kMaxNameLength) continue;
    if (signatures_.count(s.process_name) != 0) continue;  // the most recently seen row of a name wins
    // Rows arrive newest first, so those left unread are older than the ones kept.
    if (signatures_.size() >= kMaxSignatures) break;
    s.process_path = statement->ColumnText(1);
    s.avg_cpu_usage = statement->ColumnDouble(2);
    s.avg_memory_mb = statement->ColumnDouble(3);
    s.avg_io_mbps = statement->ColumnDouble(4);
    s.avg_network_mbps = statement->ColumnDouble(5);
    s.typical_duration_seconds = statement->ColumnInt(6);
    s.trust_score = statement->ColumnDouble(7);
    s.anomaly_count = statement->ColumnInt(8);
    s.execution_count = statement->ColumnInt(9);
    const std::int64_t first = statement->ColumnInt64(10);
    const std::int64_t last = statement->ColumnInt64(11);
    // A missing first time becomes the load time, and a missing last time takes over first_seen.
    // Stored times are whole seconds, so the fraction of a second is lost over a save and load.
    s.first_seen = first <= 0 ? now : SecondsToTicks(first);
    s.last_seen = last <= 0 ? s.first_seen : SecondsToTicks(last);
    // The map entry builds its key before its value, so the name is copied before s is moved from.
    signatures_.emplace(s.process_name, std::move(s));
  }
  VLOG_INFO(CHE_ENGINE, "[CHE] Loaded {} behavioral signatures from database.", signatures_.size());
}

}  // namespace Vantorix::CHE
