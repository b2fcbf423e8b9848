#pragma once
// The engine's ensemble voter record: the weights of the five detection
// models whose agreement the engine counts for the pipeline's ensemble stage,
// and the voting settings beside them. Apart from its database handler,
// nothing reads or changes it after construction.

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

class EnsembleVoter {
 public:
  struct ModelPerformance {
    std::unordered_map<std::string, int> correct_votes;
    std::unordered_map<std::string, int> total_votes;
  };

  // Not owned; null until the engine's initialisation sets it.
  void SetDbHandler(Database::DbOperationsHandler* handler) {
    std::lock_guard lock(mutex_);
    db_handler_ = handler;
  }
  Database::DbOperationsHandler* DbHandler() {
    std::lock_guard lock(mutex_);
    return db_handler_;
  }
  const std::unordered_map<std::string, double>& ModelWeights() const { return model_weights_; }

 private:
  Database::DbOperationsHandler* db_handler_ = nullptr;  // guarded by mutex_
  const int min_votes_ = 3;
  const double consensus_threshold_ = 0.6;
  const double minority_threshold_ = 0.4;
  const std::unordered_map<std::string, double> model_weights_{
      {"lstm", 1.5}, {"neural", 1.0}, {"pattern", 1.2}, {"statistical", 0.8}, {"context", 1.0}};
  const double low_confidence_percent_ = 30.0;
  const double high_confidence_percent_ = 70.0;
  const bool weighted_voting_ = true;
  ModelPerformance performance_;
  std::vector<std::string> vote_history_;
  std::mutex mutex_;
};

}  // namespace Vantorix::CHE
