#pragma once
// The confidence calculator: five component figures, each on a 0 to 100
// scale, become one weighted score with a risk level and a piece of advice.
//
// A figure the caller cannot supply (its member is missing, or the system
// has no such measurement) is left empty and does not count: the score is
// the weighted mean of the supplied figures, their weights renormalised to
// sum to 1. With all five supplied this is the plain weighted sum. Callers
// pass fractions multiplied by 100 and read score / 100 as a confidence.
//
// Thread safety: every member takes the calculator's mutex.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

// Five figures in weight order (0 to 100 each); empty: not supplied.
struct ComponentScores {
  std::array<std::optional<double>, 5> figures{};
};

struct ConfidenceAssessment {
  ComponentScores scores;              // the input, copied
  double score = 0.0;                  // weighted, 0 to 100
  std::int32_t active_components = 0;  // supplied figures above 0
  bool exceeds_threshold = false;      // score >= the alert threshold
  std::string risk_level;
  std::string recommendation;
};

// The calculator's standing figures: the first four are always 0, the
// fifth is the alert threshold.
struct CurrentConfidence {
  std::array<double, 5> figures{};
};

class ConfidenceCalculator {
 public:
  ConfidenceCalculator();

  // Kept for the engine; the calculator does not use it.
  void SetDbHandler(Database::DbOperationsHandler* handler);

  ConfidenceAssessment Assess(const ComponentScores& scores) const;
  CurrentConfidence GetCurrentConfidence() const;
  // Divides each weight by their sum when that is above 0.
  void NormalizeWeights();

  static constexpr double kAlertThreshold = 75.0;

 private:
  mutable std::mutex mutex_;
  Database::DbOperationsHandler* db_handler_ = nullptr;       // guarded by mutex_
  std::array<double, 5> weights_{0.25, 0.2, 0.2, 0.15, 0.2};  // guarded by mutex_
  const double alert_threshold_ = kAlertThreshold;
};

}  // namespace Vantorix::CHE
