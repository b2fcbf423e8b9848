/*
 * Takes verdicts on alerts, keeps running figures from them and turns them into proposed
 * adjustments and ranked recommendations. A verdict gets its component and metric from the
 * database first, and then enters the queue, the counters and the patterns under one lock.
 * AnalyzeFeedback empties the queue, while the counters and patterns live on, so recommendations
 * rest on the verdicts of the object's whole life. Database writes are handed to the handler as
 * they arise, and without a handler everything in memory still works.
 */
#include "Core/che/feedback_learning.h"

#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr const char* kUnknown = "Unknown";

// The placeholders are filled by position, so the column order must match the value list in
// SaveFeedback.
constexpr const char* kVerdictSql =
    "INSERT INTO feedback_learning (feedback_id, alert_id, feedback_type, component_type, metric_name, "
    "confidence_score, user_comment, severity_rating, was_helpful, learning_impact, timestamp) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Outcomes share the table with the verdicts. Their rows name outcome_id and no feedback_id, and
// the value list in SaveLearningOutcome must keep this order.
constexpr const char* kOutcomeSql =
    "INSERT INTO feedback_learning (outcome_id, adjustment_count, expected_fp_reduction, expected_fn_reduction, "
    "confidence_improvement, validated, actual_improvement, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// prefix + a number drawn uniformly from 10000000..99999999 (always 8 digits).
std::string MakeId(const char* prefix) {
  // The generator is made anew for each call, so there is no shared state and RecordFeedback can
  // draw an id without holding the mutex.
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> digits(10'000'000, 99'999'999);
  return prefix + std::to_string(digits(generator));
}

double Ratio(int numerator, int denominator) {
  // A zero denominator gives 0 instead of NaN, which would spread into the precision, recall and
  // F1 figures.
  return denominator == 0 ? 0.0 : static_cast<double>(numerator) / static_cast<double>(denominator);
}

// The records grouped by component type, in a fixed (sorted) order.
std::map<std::string, int> CountByComponent(const std::vector<FeedbackRecord>& records) {
  std::map<std::string, int> groups;
  for (const FeedbackRecord& r : records) ++groups[r.component_type];
  return groups;
}

}  // namespace

// Only a reference to the clock is kept, so the clock must outlive this object.
FeedbackLearning::FeedbackLearning(const Clock& clock) : clock_(clock) {}

std::string FeedbackLearning::MetricFromDetails(const std::string& details) {
  static constexpr std::string_view kHead = "metric=";
  // A text shorter than the head simply compares unequal. "metric=usage, value=91" yields "usage";
  // without a comma the rest of the text is the name.
  if (details.compare(0, kHead.size(), kHead) != 0) return {};
  const std::size_t end = details.find(',', kHead.size());
  return details.substr(kHead.size(), end == std::string::npos ? std::string::npos : end - kHead.size());
}

// Both halves start as "Unknown" and are replaced one by one, so a row with a component but no
// readable metric still gives its component. Takes no lock, as it touches only the atomic handler
// pointer.
std::pair<std::string, std::string> FeedbackLearning::AlertComponentAndMetric(const std::string& alert_id) const {
  std::pair<std::string, std::string> result{kUnknown, kUnknown};
  // Loaded once, so the null check and the query use the same pointer.
  Database::DbOperationsHandler* handler = db_handler_.load();
  if (handler == nullptr || alert_id.empty()) return result;
  Database::DbRows rows;
  const Database::DbResult query = handler->QueryRowsBound(
      "SELECT component_type, technical_details FROM alerts WHERE alert_id = ? LIMIT 1", {alert_id}, rows);
  if (!query.success || rows.empty() || rows[0].size() < 2) return result;
  if (!rows[0][0].empty()) result.first = rows[0][0];
  const std::string metric = MetricFromDetails(rows[0][1]);
  if (!metric.empty()) result.second = metric;
  return result;
}

void FeedbackLearning::RecordFeedback(const std::string& alert_id, int feedback_type, const std::string& comment,
                                      int severity_rating) {
  FeedbackRecord record;
  record.feedback_id = MakeId("FB");
  record.alert_id = alert_id;
  record.feedback_type = feedback_type;
  record.user_comment = comment;
  record.severity_rating = severity_rating;
  // The steady time serves in memory, where clock changes must not matter; the Unix seconds go
  // into the database row.
  record.timestamp = clock_.SteadyNow();
  record.recorded_at = clock_.UnixSeconds();
  // The query runs before ProcessFeedback takes the mutex, so a slow database does not hold up
  // other threads here.
  auto [component, metric] = AlertComponentAndMetric(alert_id);
  record.component_type = std::move(component);
  record.metric_name = std::move(metric);
  ProcessFeedback(record);
}

// The mutex is held to the end, so readers never see the counters of a verdict without its ratios
// and pattern. It is not recursive: nothing called from here may lock it again.
void FeedbackLearning::ProcessFeedback(const FeedbackRecord& record) {
  std::lock_guard lock(mutex_);
  pending_feedback_.push_back(record);
  // At 10000 waiting verdicts the oldest gives way. It stays in the counters and patterns, but no
  // later analysis sees it.
  if (pending_feedback_.size() > kMaxPendingFeedback) pending_feedback_.erase(pending_feedback_.begin());
  SaveFeedback(record);

  statistics_.total_feedback++;
  // The first verdict on a component creates its entry with all figures at zero.
  ComponentFeedbackStats& c = component_stats_[record.component_type];
  c.total++;
  c.last_update = clock_.SteadyNow();
  switch (record.feedback_type) {
    case FALSE_POSITIVE:
      statistics_.false_positives++;
      c.false_positives++;
      break;
    case TRUE_POSITIVE:
      statistics_.true_positives++;
      c.true_positives++;
      break;
    case FALSE_NEGATIVE:
      statistics_.false_negatives++;
      c.false_negatives++;
      break;
    // Severity verdicts and unlisted types raise only the totals, and so lower the accuracy but
    // not precision or recall.
    default:
      break;
  }
  statistics_.feedback_by_component[record.component_type]++;
  // The counters must be up to date before this point. With 6 true positives, 2 false positives
  // and 4 false negatives, accuracy is 0.5, precision 0.75, recall 0.6 and F1 about 0.67, and the
  // component's factor becomes 0.25.
  c.accuracy = Ratio(c.true_positives, c.total);
  c.precision = Ratio(c.true_positives, c.true_positives + c.false_positives);
  c.recall = Ratio(c.true_positives, c.true_positives + c.false_negatives);
  const double sum = c.precision + c.recall;
  c.f1_score = sum > 0.0 ? 2.0 * c.precision * c.recall / sum : 0.0;
  // The failure prediction scales its confidence by 1 + this factor.
  statistics_.component_factors[record.component_type] = c.precision - 0.5;
  UpdatePatterns({record});
}

void FeedbackLearning::UpdatePatterns(const std::vector<FeedbackRecord>& records) {
  for (const FeedbackRecord& r : records) {
    // One pattern exists per pair of component and metric, and verdicts of any type count towards
    // it.
    const std::string key = r.component_type + "_" + r.metric_name;
    auto it = patterns_.find(key);
    if (it == patterns_.end()) {
      FeedbackPattern p;
      p.pattern_id = "PAT" + key;
      p.description = "Recurring issue with " + r.component_type + " " + r.metric_name;
      p.occurrences = 1;
      p.components = {r.component_type};
      p.confidence = 0.5;
      // The first verdict of a pair settles the suggested action. Later ones raise only the
      // occurrences and the confidence, which stands at 0.7 after three verdicts and stops at 1.0.
      if (r.feedback_type == FALSE_POSITIVE) {
        p.suggested_action = "Increase threshold for " + r.metric_name;
      } else if (r.feedback_type == FALSE_NEGATIVE) {
        p.suggested_action = "Decrease threshold for " + r.metric_name;
      } else {
        p.suggested_action = "Review detection logic";
      }
      patterns_.emplace(key, std::move(p));
    } else {
      it->second.occurrences++;
      it->second.confidence = std::min(1.0, it->second.confidence + 0.1);
    }
  }
}

LearningOutcome FeedbackLearning::AnalyzeFeedback() {
  LearningOutcome outcome;
  {
    // One lock covers the whole run, so no verdict can slip in between the marking and the erasing
    // below. The helpers called under it work on copies and do not lock.
    std::lock_guard lock(mutex_);
    outcome.outcome_id = MakeId("LO");
    outcome.timestamp = clock_.SteadyNow();
    outcome.analysed_at = clock_.UnixSeconds();
    std::vector<FeedbackRecord> false_positives;
    std::vector<FeedbackRecord> false_negatives;
    std::vector<FeedbackRecord> severity;
    // Taken by reference so that the processed mark reaches the queue itself. A true positive is
    // listed in feedback_ids but joins no group.
    for (FeedbackRecord& r : pending_feedback_) {
      if (r.processed) continue;
      outcome.feedback_ids.push_back(r.feedback_id);
      if (r.feedback_type == FALSE_POSITIVE) {
        false_positives.push_back(r);
      } else if (r.feedback_type == FALSE_NEGATIVE) {
        false_negatives.push_back(r);
      } else if (r.feedback_type == SEVERITY_TOO_LOW || r.feedback_type == SEVERITY_TOO_HIGH) {
        severity.push_back(r);
      }
      r.processed = true;
    }
    // Carries over only the adjustments; the expected reductions are copied separately by the
    // callers below.
    const auto append = [&outcome](const LearningOutcome& part) {
      outcome.adjustments.insert(outcome.adjustments.end(), part.adjustments.begin(), part.adjustments.end());
    };
    if (!false_positives.empty()) {
      const LearningOutcome part = AnalyzeFalsePositives(false_positives);
      append(part);
      outcome.expected_fp_reduction = part.expected_fp_reduction;
    }
    if (!false_negatives.empty()) {
      const LearningOutcome part = AnalyzeFalseNegatives(false_negatives);
      append(part);
      outcome.expected_fn_reduction = part.expected_fn_reduction;
    }
    if (!severity.empty()) append(AnalyzeSeverityFeedback(severity));
    if (!outcome.adjustments.empty()) {
      // Each adjustment adds 0.05, so four or more reach the cap of 0.2.
      outcome.confidence_improvement = std::min(0.2, 0.05 * static_cast<double>(outcome.adjustments.size()));
    }
    // Verdicts that led to no adjustment go as well, so the minimum counts in the helpers apply
    // within a single analysis and do not build up over several.
    std::erase_if(pending_feedback_, [](const FeedbackRecord& r) { return r.processed; });
    // An outcome without adjustments is saved too.
    SaveLearningOutcome(outcome);
    if (!outcome.adjustments.empty()) {
      statistics_.model_updates += static_cast<int>(outcome.adjustments.size());
      if (outcome.expected_fp_reduction > 0.0) {
        // The newest run weighs one half and older ones fade: starting from 0, two runs of 0.4
        // give 0.2 and then 0.3. Runs without an expected reduction are left out and do not pull
        // the figure down.
        statistics_.avg_fp_reduction = (statistics_.avg_fp_reduction + outcome.expected_fp_reduction) / 2.0;
      }
      if (outcome.expected_fn_reduction > 0.0) {
        statistics_.avg_fn_reduction = (statistics_.avg_fn_reduction + outcome.expected_fn_reduction) / 2.0;
      }
    }
  }
  return outcome;
}

LearningOutcome FeedbackLearning::AnalyzeFalsePositives(const std::vector<FeedbackRecord>& records) const {
  LearningOutcome part;
  for (const auto& [component, n] : CountByComponent(records)) {
    if (n < 3) continue;
    part.adjustments.push_back(LearningAdjustment{component, "threshold_multiplier", 1.0, 1.1,
                                                  "High false positive rate (" + std::to_string(n) + " reports)"});
    part.expected_fp_reduction = n * 0.1;
  }
  return part;
}

LearningOutcome FeedbackLearning::AnalyzeFalseNegatives(const std::vector<FeedbackRecord>& records) const {
  LearningOutcome part;
  for (const auto& [component, n] : CountByComponent(records)) {
    // Two missed issues are enough here, against three reports for false positives.
    if (n < 2) continue;
    part.adjustments.push_back(LearningAdjustment{component, "threshold_multiplier", 1.0, 0.9,
                                                  "Missed issues (" + std::to_string(n) + " false negatives)"});
    part.expected_fn_reduction = n * 0.15;
  }
  return part;
}

LearningOutcome FeedbackLearning::AnalyzeSeverityFeedback(const std::vector<FeedbackRecord>& records) const {
  LearningOutcome part;
  int too_low = 0;
  int too_high = 0;
  for (const FeedbackRecord& r : records) {
    if (r.feedback_type == SEVERITY_TOO_LOW) too_low++;
    if (r.feedback_type == SEVERITY_TOO_HIGH) too_high++;
  }
  // Needs both a majority and three votes, counted over all components. Three "too low" against
  // one "too high" propose 0.6; four against four propose nothing. At most one adjustment results.
  if (too_low > too_high && too_low >= 3) {
    part.adjustments.push_back(
        LearningAdjustment{"System", "severity_threshold", 0.7, 0.6, "Users reporting higher severity than detected"});
  } else if (too_high > too_low && too_high >= 3) {
    part.adjustments.push_back(
        LearningAdjustment{"System", "severity_threshold", 0.7, 0.8, "Users reporting lower severity than detected"});
  }
  return part;
}

void FeedbackLearning::ApplyLearning(const LearningOutcome& outcome) {
  if (Database::DbOperationsHandler* handler = db_handler_.load()) {
    for (const LearningAdjustment& a : outcome.adjustments) {
      handler->QueueWriteOperation(
          [a] {
            VLOG_INFO(CHE_ENGINE, "[FEEDBACK LEARNING] Applied learning adjustment: {}.{} from {} to {} ({})",
                      a.component, a.parameter, a.old_value, a.new_value, a.reason);
          },
          "Unknown");
    }
  }
  if (outcome.adjustments.empty()) return;
  // Locked only after the tasks are queued, so the mutex is not held while the handler works. The
  // adjustments count even when there is no handler to log them.
  std::lock_guard lock(mutex_);
  statistics_.model_updates += static_cast<int>(outcome.adjustments.size());
}

// Runs with the mutex held, so it must not call back into a public method that locks. The result
// of the write is not looked at; the counters in memory move on regardless.
void FeedbackLearning::SaveFeedback(const FeedbackRecord& r) const {
  Database::DbOperationsHandler* handler = db_handler_.load();
  if (handler == nullptr) return;
  handler->ExecuteQueuedBound(
      kVerdictSql, {r.feedback_id, r.alert_id, std::int64_t{r.feedback_type}, r.component_type, r.metric_name,
                    r.confidence_score, r.user_comment, std::int64_t{r.severity_rating},
                    std::int64_t{r.was_helpful ? 1 : 0}, r.learning_impact, r.recorded_at});
}

void FeedbackLearning::SaveLearningOutcome(const LearningOutcome& o) const {
  Database::DbOperationsHandler* handler = db_handler_.load();
  if (handler == nullptr) return;
  // Only the number of adjustments is stored. Their parameters and values exist just in the
  // returned outcome and in what ApplyLearning logs.
  handler->ExecuteQueuedBound(kOutcomeSql, {o.outcome_id, static_cast<std::int64_t>(o.adjustments.size()),
                                            o.expected_fp_reduction, o.expected_fn_reduction, o.confidence_improvement,
                                            std::int64_t{o.validated ? 1 : 0}, o.actual_improvement, o.analysed_at});
}

std::vector<FeedbackRecommendation> FeedbackLearning::GenerateRecommendations() const {
  std::vector<FeedbackRecommendation> list;
  std::lock_guard lock(mutex_);
  for (const auto& [component, c] : component_stats_) {
    // Below ten verdicts a component gets no advice from its ratios, though its patterns can still
    // bring some. Past that, one component may collect all three findings.
    if (c.total < min_feedback_count_) continue;
    const double accuracy = Ratio(c.true_positives, c.total);
    if (accuracy < accuracy_threshold_) {
      // The priority is the gap to the threshold in percentage points. 3 true and 7 false
      // positives give an accuracy of 0.3 and so 30, which ranks above the fixed 20 that the same
      // component gets for its false positives.
      list.push_back({component, "Retrain model", 0.9,
                      "Accuracy below threshold (" + std::to_string(static_cast<int>(accuracy * 100.0)) + "%)",
                      (accuracy_threshold_ - accuracy) * 100.0});
    }
    if (c.false_positives > c.true_positives) {
      list.push_back({component, "Increase thresholds", 0.8, "High false positive rate", 20.0});
    }
    // The count is checked as well because recall is also 0 when nothing was found or missed,
    // which is no reason to lower thresholds.
    if (c.false_negatives > 0 && c.recall < 0.7) {
      list.push_back({component, "Decrease thresholds", 0.7, "Low recall rate", 15.0});
    }
  }
  for (const auto& entry : patterns_) {
    const FeedbackPattern& p = entry.second;
    if (p.occurrences < min_pattern_occurrences_) continue;
    // Each occurrence adds 5 with no upper limit: three give 15, and seven give 35, ahead of a
    // retraining advice at 30.
    list.push_back({p.components.empty() ? std::string("System") : p.components.front(), p.suggested_action,
                    p.confidence, p.description, p.occurrences * 5.0});
  }
  // Being stable, the sort leaves ratio findings ahead of patterns of equal priority. Order among
  // tied components is not fixed, as both maps are unordered.
  std::stable_sort(list.begin(), list.end(), [](const FeedbackRecommendation& a, const FeedbackRecommendation& b) {
    return a.priority > b.priority;
  });
  return list;
}

FeedbackStatistics FeedbackLearning::GetStatistics() const {
  // The returned copy is made before the lock is released, so the caller gets one consistent state
  // that later verdicts do not change. The two getters below rely on the same order.
  std::lock_guard lock(mutex_);
  return statistics_;
}

std::unordered_map<std::string, FeedbackPattern> FeedbackLearning::GetPatterns() const {
  std::lock_guard lock(mutex_);
  return patterns_;
}

std::unordered_map<std::string, ComponentFeedbackStats> FeedbackLearning::GetComponentStats() const {
  std::lock_guard lock(mutex_);
  return component_stats_;
}

// Counts the verdicts waiting for the next analysis, at most kMaxPendingFeedback, not all those
// ever received.
std::size_t FeedbackLearning::PendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_feedback_.size();
}

}  // namespace Vantorix::CHE
