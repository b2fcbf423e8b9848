#include "Core/che/che_decision_manager.h"

#include "Core/che/state_metrics.h"

namespace Vantorix::CHE {

ProposedEvent::ProposedEvent(const Clock& clock) : timestamp(WallTicks(clock)) {}

void CheDecisionManager::SetDbHandler(Database::DbOperationsHandler* handler) {
  std::lock_guard lock(mutex_);
  db_handler_ = handler;
}

Database::DbOperationsHandler* CheDecisionManager::DbHandler() const {
  std::lock_guard lock(mutex_);
  return db_handler_;
}

Decision CheDecisionManager::SubmitProposal(const ProposedEvent&) {
  std::lock_guard lock(mutex_);
  return Decision{};
}

std::vector<AlarmRecord> CheDecisionManager::GetActiveAlarms() const {
  std::lock_guard lock(mutex_);
  return {};
}

std::vector<EarlyWarningRecord> CheDecisionManager::GetEarlyWarnings() const {
  std::lock_guard lock(mutex_);
  return {};
}

}  // namespace Vantorix::CHE
