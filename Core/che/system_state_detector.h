#pragma once
// Decides which workload the machine runs from a StateMetrics record: one
// built-in profile per state, a weighted score per profile, the best accepted
// score as the winner and its confidence.
//
// DetectState records the record's CPU and memory figures in the 60-value
// histories, scores, and switches the current state only when the winner
// differs, its confidence is at least 0.5 and at least 3 whole seconds passed
// since the last switch. ClassifyState scores the same way against the
// histories as they are, and neither records nor switches: for records that
// hold only part of the machine's figures, which would otherwise fill the
// histories with zeros and pull the state to IDLE.
//
// The 3-second rule reads the clock's steady reading, so a change of the
// system time neither blocks switching nor allows an early one.
//
// Thread safety: every public member may be called from any thread; one
// mutex (not re-entrant) guards the histories, the state and the confidence,
// and no call leaves the detector while holding it.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

struct StateProfile {
  SystemState state = SystemState::UNKNOWN;
  std::string state_name;
  double cpu_min = 0.0;
  double cpu_max = 0.0;
  double cpu_variance_max = 0.0;  // INFECTED: a lower limit
  double gpu_min = 0.0;
  double gpu_max = 0.0;
  double memory_change_rate = 0.0;  // percentage points between the last two updates; INFECTED: a lower limit
  double disk_io_min = 0.0;
  double disk_io_max = 0.0;
  std::vector<std::string> key_processes;
};

class SystemStateDetector {
 public:
  static constexpr std::size_t kHistorySize = 60;

  // The clock must outlive the detector.
  explicit SystemStateDetector(const Clock& clock = SystemClock());

  // Records the figures, scores every profile, may switch; writes the
  // winner's confidence and returns the current state after a possible switch.
  SystemState DetectState(const StateMetrics& metrics, double& confidence);
  // Scores the record against the histories as they are; writes the winner's
  // confidence and returns the winner (UNKNOWN, confidence 0, when no profile
  // accepts it). Records nothing and never switches.
  SystemState ClassifyState(const StateMetrics& metrics, double& confidence) const;

  SystemState GetCurrentState() const;
  // Tests: sets the current state as a switch would.
  void SetStateForTesting(SystemState state);
  // The confidence of the last DetectState.
  double GetConfidence() const;

  // Copies of the histories, oldest first.
  std::vector<double> CpuHistory() const;
  std::vector<double> MemoryHistory() const;

  // The built-in profile of a state; null for UNKNOWN and values outside the
  // enumeration.
  static const StateProfile* FindProfile(SystemState state);
  // Population variance; 0 with fewer than 2 values.
  static double ComputeVariance(const std::deque<double>& values);
  // Processes whose lower-cased name holds a lower-cased key name; each
  // process counts once.
  static int CountProcessMatches(const std::vector<std::string>& processes, const std::vector<std::string>& keys);
  // The workload whose key processes hold the process, in the scoring order
  // of the profiles; none when no profile names it.
  static std::optional<SystemState> WorkloadOfProcess(const std::string& process);

 private:
  struct Winner {
    SystemState state = SystemState::UNKNOWN;
    double score = 0.0;
  };

  // The scoring over the given histories; the callers hold mutex_.
  Winner ScoreAll(const StateMetrics& metrics, const std::deque<double>& cpu, const std::deque<double>& memory) const;
  double ComputeConfidence(const StateMetrics& metrics, SystemState state, const std::deque<double>& cpu) const;
  bool ScoreWorking(const StateMetrics& metrics, const std::deque<double>& cpu, double& score) const;
  bool ScoreCompiling(const StateMetrics& metrics, double& score) const;
  bool ScoreCryptoMining(const StateMetrics& metrics, const std::deque<double>& cpu, const std::deque<double>& memory,
                         double& score) const;

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<double> cpu_history_;                    // guarded by mutex_, oldest first, at most kHistorySize
  std::deque<double> memory_history_;                 // guarded by mutex_, oldest first, at most kHistorySize
  SystemState current_state_ = SystemState::UNKNOWN;  // guarded by mutex_
  double confidence_ = 0.0;                           // guarded by mutex_
  Clock::SteadyTime last_switch_;                     // guarded by mutex_
};

}  // namespace Vantorix::CHE
