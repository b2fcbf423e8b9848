#pragma once
// The users' verdicts on alerts. Every verdict updates the running
// statistics, the per-component accuracy figures and the recurring-issue
// patterns; an analysis takes the verdicts not analysed yet and proposes
// adjustments of detection settings (a threshold multiplier per component, a
// system severity threshold) as a LearningOutcome. Applying an outcome only
// counts and logs its adjustments: no detector setting changes here.
//
// A verdict names its alert by id; the alert's component type and metric
// come from its alerts row (the metric at the head of its technical details,
// "metric=<name>, ..."), "Unknown" when no row matches, so analyses and the
// per-component factors group by the real component. Verdicts and outcomes
// are written to feedback_learning with bound values and wall-clock seconds.
//
// Thread safety: every public member may be called from any thread; one
// mutex guards the pending verdicts, patterns, per-component figures and
// statistics. Database tasks run later on the writer thread on copies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

enum FeedbackType : int {
  FALSE_POSITIVE = 0,
  TRUE_POSITIVE = 1,
  FALSE_NEGATIVE = 2,
  SEVERITY_TOO_LOW = 3,
  SEVERITY_TOO_HIGH = 4,
};

struct FeedbackRecord {
  std::string feedback_id;  // "FB" + 8 decimal digits
  std::string alert_id;
  int feedback_type = FALSE_POSITIVE;
  double confidence_score = 0.5;
  std::string component_type = "Unknown";
  std::string metric_name = "Unknown";
  std::string user_comment;
  int severity_rating = 0;
  bool was_helpful = false;
  Clock::SteadyTime timestamp{};
  bool processed = false;
  double learning_impact = 0.0;
  std::int64_t recorded_at = 0;  // seconds since 1970, as stored
};

struct LearningAdjustment {
  std::string component;  // a component type, or "System"
  std::string parameter;  // "threshold_multiplier" or "severity_threshold"
  double old_value = 0.0;
  double new_value = 0.0;
  std::string reason;
};

struct LearningOutcome {
  std::string outcome_id;  // "LO" + 8 decimal digits
  std::vector<std::string> feedback_ids;
  std::vector<LearningAdjustment> adjustments;
  double expected_fp_reduction = 0.0;
  double expected_fn_reduction = 0.0;
  double confidence_improvement = 0.0;
  bool validated = false;
  double actual_improvement = 0.0;
  Clock::SteadyTime timestamp{};
  std::int64_t analysed_at = 0;  // seconds since 1970, as stored
};

struct FeedbackPattern {
  std::string pattern_id;
  std::string description;
  int occurrences = 0;
  std::vector<std::string> components;
  std::string suggested_action;
  double confidence = 0.0;
};

struct ComponentFeedbackStats {
  int total = 0;
  int true_positives = 0;
  int false_positives = 0;
  int false_negatives = 0;
  double accuracy = 0.0;
  double precision = 0.0;
  double recall = 0.0;
  double f1_score = 0.0;
  Clock::SteadyTime last_update{};
};

struct FeedbackStatistics {
  int total_feedback = 0;
  int model_updates = 0;
  int false_positives = 0;
  int true_positives = 0;
  int false_negatives = 0;
  double avg_fp_reduction = 0.0;
  double avg_fn_reduction = 0.0;
  std::unordered_map<std::string, int> feedback_by_component;
  // Per component type: its precision - 0.5 (-0.5 to 0.5).
  std::unordered_map<std::string, double> component_factors;
};

struct FeedbackRecommendation {
  std::string component;
  std::string action;
  double confidence = 0.0;
  std::string reason;
  double priority = 0.0;
};

class FeedbackLearning {
 public:
  static constexpr std::size_t kMaxPendingFeedback = 10000;

  explicit FeedbackLearning(const Clock& clock = SystemClock());

  // Not owned; null means no database reads or writes. Set once, before
  // verdicts arrive from other threads.
  void SetDbHandler(Database::DbOperationsHandler* handler) { db_handler_.store(handler); }

  // Builds a verdict on the alert (its component and metric from its alerts
  // row) and processes it.
  void RecordFeedback(const std::string& alert_id, int feedback_type, const std::string& comment, int severity_rating);
  // Stores, saves and counts one verdict.
  void ProcessFeedback(const FeedbackRecord& record);
  // Analyses every verdict not analysed yet; the outcome is saved.
  LearningOutcome AnalyzeFeedback();
  // Logs each adjustment (on the writer) and counts them.
  void ApplyLearning(const LearningOutcome& outcome);

  // Sorted by priority, highest first.
  std::vector<FeedbackRecommendation> GenerateRecommendations() const;
  FeedbackStatistics GetStatistics() const;
  // Copies for read-outs and tests.
  std::unordered_map<std::string, FeedbackPattern> GetPatterns() const;
  std::unordered_map<std::string, ComponentFeedbackStats> GetComponentStats() const;
  std::size_t PendingCount() const;

  // The component type and metric of the alerts row with this id; both
  // "Unknown" when there is no such row (or no database).
  std::pair<std::string, std::string> AlertComponentAndMetric(const std::string& alert_id) const;
  // The metric name at the head of technical details ("metric=<name>, ..."),
  // empty when the text does not begin so.
  static std::string MetricFromDetails(const std::string& details);

 private:
  void SaveFeedback(const FeedbackRecord& record) const;
  void SaveLearningOutcome(const LearningOutcome& outcome) const;
  void UpdatePatterns(const std::vector<FeedbackRecord>& records);  // caller holds mutex_
  LearningOutcome AnalyzeFalsePositives(const std::vector<FeedbackRecord>& records) const;
  LearningOutcome AnalyzeFalseNegatives(const std::vector<FeedbackRecord>& records) const;
  LearningOutcome AnalyzeSeverityFeedback(const std::vector<FeedbackRecord>& records) const;

  const Clock& clock_;
  std::atomic<Database::DbOperationsHandler*> db_handler_{nullptr};
  std::vector<FeedbackRecord> pending_feedback_;                             // guarded by mutex_
  std::unordered_map<std::string, FeedbackPattern> patterns_;                // guarded by mutex_
  std::unordered_map<std::string, ComponentFeedbackStats> component_stats_;  // guarded by mutex_
  const int min_feedback_count_ = 10;
  const int min_pattern_occurrences_ = 3;
  const double accuracy_threshold_ = 0.6;
  FeedbackStatistics statistics_;  // guarded by mutex_
  mutable std::mutex mutex_;
};

}  // namespace Vantorix::CHE
