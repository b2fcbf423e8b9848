/*
 * Keeps warning and critical limits per component, metric and system state in a map guarded by one
 * mutex, and mirrors them to a database table. Initialize stores the handler and loads the saved
 * rows; after that GetThreshold answers from the map and adds built-in defaults for keys it does
 * not hold. ApplyCloudPrior merges outside figures into an entry and saves it. Saving only queues
 * a write that carries its own copies, so the map and the database are never locked together by a
 * running statement.
 */
#include "Core/che/adaptive_thresholds.h"

#include <cmath>
#include <exception>
#include <utility>

#include "Core/che/cloud_priors.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

// LoadThresholds reads these columns by position from 0, so a change to their order must be made
// there too.
constexpr const char* kSelectThresholds =
    "SELECT component_type, metric_name, system_state, warning_threshold, critical_threshold, samples_collected, "
    "mean_value, std_deviation, percentile_95, percentile_99, false_positive_count, true_positive_count, "
    "adjustment_count FROM che_adaptive_thresholds";

// Parameters are bound by position from 1 in SaveThresholdToDatabase. The order differs from the
// select above: last_adjusted comes in as number 11, and the adjustment count precedes the two
// positive counts.
constexpr const char* kSaveThreshold =
    "INSERT OR REPLACE INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold, "
    "critical_threshold, samples_collected, mean_value, std_deviation, percentile_95, percentile_99, last_adjusted, "
    "adjustment_count, false_positive_count, true_positive_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct Pair {
  double warning;
  double critical;
};

// A known component with an unknown metric gets 0/0, while an unknown component gets 75/90
// whatever the metric. Compiling raises the CPU limits but not the GPU's: at that state a CPU
// temperature gets 85/95 and a GPU temperature 75/85.
Pair DefaultFigures(const std::string& component, const std::string& metric, SystemState state) {
  const bool idle = state == SystemState::IDLE;
  const bool gaming = state == SystemState::GAMING;
  const bool compiling = state == SystemState::COMPILING;
  if (component == "CPU") {
    if (metric == "temperature") return idle ? Pair{65, 75} : (gaming || compiling) ? Pair{85, 95} : Pair{75, 85};
    if (metric == "utilization") return idle ? Pair{30, 50} : (gaming || compiling) ? Pair{90, 100} : Pair{70, 90};
    return {0, 0};
  }
  if (component == "GPU") {
    if (metric == "temperature") return idle ? Pair{60, 70} : gaming ? Pair{85, 95} : Pair{75, 85};
    return {0, 0};
  }
  if (component == "Memory") {
    if (metric == "usage_percent") return {80, 95};
    return {0, 0};
  }
  return {75, 90};
}

// A prior's figure: empty (not given) at 0 or less; refused when not finite
// or beyond the bound.
enum class Figure { kNotGiven, kGiven, kRefused };
Figure Classify(double value) {
  // Comes first because negative infinity would otherwise pass the next test as merely not given.
  if (!std::isfinite(value)) return Figure::kRefused;
  if (value <= 0.0) return Figure::kNotGiven;
  return value <= AdaptiveThresholdManager::kMaxPriorFigure ? Figure::kGiven : Figure::kRefused;
}

// Clamps instead of letting the cast wrap: a stored 3000000000 becomes 2147483647 rather than a
// negative count.
std::int32_t ToCount(std::int64_t value) {
  if (value < INT32_MIN) return INT32_MIN;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::size_t ThresholdKeyHash::operator()(const ThresholdKey& key) const {
  const std::size_t component = std::hash<std::string>{}(key.component_type);
  const std::size_t metric = std::hash<std::string>{}(key.metric_name);
  const std::size_t state = std::hash<std::int32_t>{}(static_cast<std::int32_t>(key.state));
  // The shifts give each part a different weight, so equal component and metric texts do not
  // cancel out and swapping the two normally changes the hash.
  return component ^ ((metric ^ (state << 1)) << 1);
}

AdaptiveThresholdManager::AdaptiveThresholdManager(const Clock& clock) : clock_(clock) {}

AdaptiveThresholdManager::~AdaptiveThresholdManager() {
  try {
    // A queue that has stopped (the service's shut-down saves the thresholds
    // before it stops the database) would refuse every write.
    if (db_handler_.load() != nullptr && Database::DbWriteQueue::GetInstance()->IsRunning()) SaveAllThresholds();
  } catch (...) {
    // Nothing may leave a destructor; the stored rows stay as they were.
  }
}

void AdaptiveThresholdManager::Initialize(Database::DbOperationsHandler* handler) {
  // Must be set before the load, which returns at once while the handler is null.
  db_handler_ = handler;
  LoadThresholds();
}

const char* AdaptiveThresholdManager::StateToString(SystemState state) { return SystemStateName(state); }

SystemState AdaptiveThresholdManager::StringToState(const std::string& name) {
  // Searches the names that StateToString produces, so the two stay in step without a second
  // table. It relies on the states being numbered without gaps from 0 to INFECTED; a new state
  // after INFECTED would need this bound moved.
  for (std::int32_t i = 0; i <= static_cast<std::int32_t>(SystemState::INFECTED); ++i) {
    const auto state = static_cast<SystemState>(i);
    if (name == SystemStateName(state)) return state;
  }
  // An unknown name reads as IDLE, so a row with such a state is loaded under the idle key and
  // replaces an entry already there.
  return SystemState::IDLE;
}

ThresholdSet AdaptiveThresholdManager::DefaultSet(const std::string& component_type, const std::string& metric_name,
                                                  SystemState state) const {
  const Pair figures = DefaultFigures(component_type, metric_name, state);
  ThresholdSet set;
  set.warning_threshold = figures.warning;
  set.critical_threshold = figures.critical;
  set.multiplier = 1.0;
  set.learning = true;
  set.last_adjusted = clock_.SteadyNow();
  return set;
}

// Merges the stored rows into the map: a row replaces the entry with its key, and entries without
// a row stay. If reading throws partway, the rows taken so far are kept.
void AdaptiveThresholdManager::LoadThresholds() {
  if (db_handler_.load() == nullptr) return;
  try {
    auto* manager = Database::SQLiteManager::GetInstance();
    auto statement = manager->CreateStatement(kSelectThresholds);
    if (!statement || !statement->IsPrepared()) {
      VLOG_WARN(CHE_ENGINE, "[CHE] Adaptive thresholds not loaded: {}", manager->GetLastError());
      return;
    }
    int loaded = 0;
    while (statement->Step()) {
      ThresholdKey key{statement->ColumnText(0), statement->ColumnText(1), StringToState(statement->ColumnText(2))};
      ThresholdSet set;
      set.warning_threshold = statement->ColumnDouble(3);
      set.critical_threshold = statement->ColumnDouble(4);
      set.samples = ToCount(statement->ColumnInt64(5));
      set.mean = statement->ColumnDouble(6);
      set.std_deviation = statement->ColumnDouble(7);
      set.percentile_95 = statement->ColumnDouble(8);
      set.percentile_99 = statement->ColumnDouble(9);
      set.false_positives = ToCount(statement->ColumnInt64(10));
      set.true_positives = ToCount(statement->ColumnInt64(11));
      set.adjustments = ToCount(statement->ColumnInt64(12));
      // Steady time has no meaning across restarts, so the stored wall-clock time is not read back
      // and the field starts at its zero value.
      set.last_adjusted = Clock::SteadyTime{};
      set.multiplier = 1.0;
      // Derived from the count rather than stored, so a changed kMinimumSamples takes effect for
      // old rows at the next load.
      set.learning = set.samples < kMinimumSamples;
      // Taken per row, so other threads can use the map while the next row is being fetched.
      std::lock_guard lock(mutex_);
      thresholds_.insert_or_assign(std::move(key), set);
      ++loaded;
    }
    VLOG_DEBUG(CHE_ENGINE, "[CHE] Adaptive thresholds loaded: {} rows", loaded);
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[CHE] Adaptive thresholds not loaded: {}", e.what());
  }
}

// Returns a copy, so later changes to the map do not reach the caller. A first lookup also stores
// the default it returns, which means that SaveAllThresholds writes it and GetStatistics counts
// it.
ThresholdSet AdaptiveThresholdManager::GetThreshold(const std::string& component_type, const std::string& metric_name,
                                                    SystemState state) {
  std::lock_guard lock(mutex_);
  ThresholdKey key{component_type, metric_name, state};
  const auto it = thresholds_.find(key);
  if (it != thresholds_.end()) return it->second;
  const ThresholdSet set = DefaultSet(component_type, metric_name, state);
  thresholds_.emplace(std::move(key), set);
  return set;
}

// Works on a copy of the entry and puts it back only after the last check, so a refused prior
// changes nothing but the rejection counter. One refused figure discards the whole prior, even
// when the other is usable.
void AdaptiveThresholdManager::ApplyCloudPrior(const std::string& component_type, const std::string& metric_name,
                                               SystemState state, double warning, double critical, int samples) {
  const Figure warning_figure = Classify(warning);
  const Figure critical_figure = Classify(critical);
  if (!IsUsablePriorName(component_type) || !IsUsablePriorName(metric_name)) {
    rejected_priors_.fetch_add(1);
    VLOG_WARN(CHE_ENGINE, "[CHE] Cloud threshold prior skipped: a component or metric name is empty or longer than {}",
              kMaxPriorNameBytes);
    return;
  }
  if (warning_figure == Figure::kRefused || critical_figure == Figure::kRefused) {
    rejected_priors_.fetch_add(1);
    VLOG_WARN(CHE_ENGINE, "[CHE] Cloud threshold prior for {}/{} ({}) skipped: a figure is not a usable number",
              component_type, metric_name, StateToString(state));
    return;
  }
  std::lock_guard lock(mutex_);
  ThresholdKey key{component_type, metric_name, state};
  const auto it = thresholds_.find(key);
  ThresholdSet set = it != thresholds_.end() ? it->second : DefaultSet(component_type, metric_name, state);
  if (warning_figure == Figure::kGiven) set.warning_threshold = warning;
  if (critical_figure == Figure::kGiven) set.critical_threshold = critical;
  // Tested after merging, because a prior may give only one figure. For a CPU temperature while
  // gaming, with defaults 85/95, a lone warning of 97 is refused against the existing 95. Equal
  // figures are accepted.
  if (set.warning_threshold > set.critical_threshold) {
    rejected_priors_.fetch_add(1);
    VLOG_WARN(CHE_ENGINE, "[CHE] Cloud threshold prior for {}/{} ({}) skipped: warning {} above critical {}",
              component_type, metric_name, StateToString(state), set.warning_threshold, set.critical_threshold);
    return;
  }
  // A count of 0 or less means none was given and keeps the old one. The learning flag is then
  // worked out again, so a large enough count ends learning at once.
  if (samples > 0) set.samples = samples;
  set.learning = set.samples < kMinimumSamples;
  thresholds_.insert_or_assign(key, set);
  // Called with mutex_ held, which works because the save takes no lock on it; adding one there
  // would deadlock here and in SaveAllThresholds.
  SaveThresholdToDatabase(key, set);
}

void AdaptiveThresholdManager::SaveAllThresholds() {
  if (db_handler_.load() == nullptr) return;
  std::lock_guard lock(mutex_);
  for (const auto& [key, set] : thresholds_) SaveThresholdToDatabase(key, set);
}

void AdaptiveThresholdManager::SaveThresholdToDatabase(const ThresholdKey& key, const ThresholdSet& set) {
  Database::DbOperationsHandler* handler = db_handler_.load();
  if (handler == nullptr) return;
  // Read when the write is queued, so a delay in the queue does not shift the stored time.
  const std::int64_t now = clock_.UnixSeconds();
  // The operation captures copies and not this object, so it can run after the entry has changed
  // or the manager is gone. It writes the state as of this call.
  handler->QueueWriteOperation(
      [key, set, now] {
        auto* manager = Database::SQLiteManager::GetInstance();
        auto statement = manager->CreateStatement(kSaveThreshold);
        if (!statement || !statement->IsPrepared()) return;
        // Not-finite figures are stored as NULL, which reads back as 0.
        auto real = [&](int index, double value) {
          if (std::isfinite(value)) {
            statement->BindDouble(index, value);
          } else {
            statement->BindNull(index);
          }
        };
        statement->BindText(1, key.component_type);
        statement->BindText(2, key.metric_name);
        statement->BindText(3, StateToString(key.state));
        real(4, set.warning_threshold);
        real(5, set.critical_threshold);
        statement->BindInt64(6, set.samples);
        real(7, set.mean);
        real(8, set.std_deviation);
        real(9, set.percentile_95);
        real(10, set.percentile_99);
        statement->BindInt64(11, now);
        statement->BindInt64(12, set.adjustments);
        statement->BindInt64(13, set.false_positives);
        statement->BindInt64(14, set.true_positives);
        statement->Execute();
      },
      "CHE:SaveThreshold");
}

// Everything is summed under one lock, so the figures belong to the same moment and learning plus
// stable equals total.
ThresholdStatistics AdaptiveThresholdManager::GetStatistics() const {
  std::lock_guard lock(mutex_);
  ThresholdStatistics stats;
  stats.total = static_cast<std::int32_t>(thresholds_.size());
  for (const auto& [key, set] : thresholds_) {
    if (set.learning) {
      ++stats.learning;
    } else {
      ++stats.stable;
    }
    stats.adjustments += set.adjustments;
    stats.false_positives += set.false_positives;
    stats.true_positives += set.true_positives;
    // The entries of one component share a sum across metrics and states: 2 adjustments for CPU
    // temperature and 3 for CPU utilization give 5 under "CPU". A component without adjustments
    // still appears, with 0.
    stats.adjustments_by_component[key.component_type] += set.adjustments;
  }
  stats.average_multiplier = 1.0;
  return stats;
}

}  // namespace Vantorix::CHE
