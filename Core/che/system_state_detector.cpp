/*
 * Scores a workload record against a table of built-in profiles and picks the best accepted one.
 * ScoreAll adds up weights for matching ranges, steadiness and key processes, and
 * ComputeConfidence then rates the winner by a separate formula, so score and confidence are
 * different numbers. DetectState feeds the histories first and may change the held state;
 * ClassifyState uses the same scoring without touching anything. The scoring helpers take no lock
 * and rely on the public callers holding the mutex.
 */
#include "Core/che/system_state_detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "Platform/ascii_text.h"

namespace Vantorix::CHE {
namespace {

using vantorix::platform::ToLowerAscii;

constexpr double kSwitchConfidence = 0.5;
constexpr std::int64_t kSwitchSeconds = 3;

// The rows are filled by position: state, name, CPU minimum, maximum and variance limit, GPU
// minimum and maximum, memory change limit, disk minimum and maximum, key processes. A field
// inserted in the middle of StateProfile shifts the numbers after it, and since they are all
// doubles the compiler may accept that.
std::vector<StateProfile> BuildProfiles() {
  using S = SystemState;
  return {
      {S::IDLE, "IDLE", 0, 5, 2, 0, 2, 0.1, 0, 10, {}},
      {S::WORKING,
       "WORKING",
       15,
       40,
       15,
       0,
       10,
       5,
       5,
       50,
       {"chrome.exe", "firefox.exe", "msedge.exe", "code.exe", "devenv.exe", "outlook.exe", "teams.exe"}},
      {S::GAMING,
       "GAMING",
       60,
       90,
       10,
       70,
       99,
       2,
       10,
       100,
       {"game.exe", "GTA5.exe", "csgo.exe", "valorant.exe", "minecraft.exe", "fortnite.exe"}},
      {S::STREAMING,
       "STREAMING",
       20,
       30,
       5,
       15,
       40,
       3,
       5,
       30,
       {"obs.exe", "obs64.exe", "zoom.exe", "teams.exe", "discord.exe", "streamlabs.exe"}},
      {S::COMPILING,
       "COMPILING",
       90,
       100,
       5,
       0,
       10,
       10,
       50,
       200,
       // With the compilers proper behind gcc and g++, the assembler and
       // linker they run, the compiler cache and the build tool cmake drives
       // on Linux: the busiest processes of a build there.
       {"cl.exe", "gcc.exe", "g++.exe", "javac.exe", "msbuild.exe", "cmake.exe", "make.exe", "cc1plus.exe", "cc1.exe",
        "ninja.exe", "as.exe", "ld.exe", "ccache.exe"}},
      {S::MAINTENANCE,
       "MAINTENANCE",
       10,
       50,
       20,
       0,
       5,
       5,
       100,
       500,
       {"TrustedInstaller.exe", "svchost.exe", "MsMpEng.exe", "defrag.exe", "SearchIndexer.exe"}},
      {S::CRYPTO_MINING, "CRYPTO_MINING", 95, 100, 2, 95, 100, 0.5, 0, 10, {}},
      {S::INFECTED, "INFECTED", 0, 100, 30, 0, 100, 20, 0, 500, {}},
  };
}

const std::vector<StateProfile>& Profiles() {
  // Built once on first use and never changed afterwards, so the pointers FindProfile hands out
  // stay valid.
  static const std::vector<StateProfile> profiles = BuildProfiles();
  return profiles;
}

// Both ends inclusive; a NaN is in no range.
bool InRange(double value, double min, double max) { return value >= min && value <= max; }

bool CpuInRange(const StateMetrics& m, const StateProfile& p) { return InRange(m.cpu_usage, p.cpu_min, p.cpu_max); }
bool GpuInRange(const StateMetrics& m, const StateProfile& p) { return InRange(m.gpu_usage, p.gpu_min, p.gpu_max); }
bool DiskInRange(const StateMetrics& m, const StateProfile& p) {
  return InRange(m.disk_io_rate, p.disk_io_min, p.disk_io_max);
}
// With fewer than 2 values the variance is 0, so a new detector counts as steady for every
// profile.
bool CpuSteady(const std::deque<double>& cpu, const StateProfile& p) {
  return SystemStateDetector::ComputeVariance(cpu) <= p.cpu_variance_max;
}

// The newest memory value against the one before it; 0 with fewer than 2.
double MemoryChange(const std::deque<double>& memory) {
  // DetectState appends the record's own memory value before scoring, so there this is the change
  // up to that record. In ClassifyState it is the change between the last two recorded values,
  // whatever the record says.
  if (memory.size() < 2) return 0.0;
  return std::fabs(memory[memory.size() - 1] - memory[memory.size() - 2]);
}
bool MemorySteady(const std::deque<double>& memory, const StateProfile& p) {
  return MemoryChange(memory) <= p.memory_change_rate;
}

int ProcessHits(const StateMetrics& m, const StateProfile& p) {
  // The joined copy is made only when there are extra names. The lists are not merged by name, so
  // a process in both counts twice.
  if (m.extra_processes.empty()) return SystemStateDetector::CountProcessMatches(m.running_processes, p.key_processes);
  std::vector<std::string> all = m.running_processes;
  all.insert(all.end(), m.extra_processes.begin(), m.extra_processes.end());
  return SystemStateDetector::CountProcessMatches(all, p.key_processes);
}

std::string WithoutExe(const std::string& lower_name) {
  constexpr std::string_view kExe = ".exe";
  // Expects a lower-cased name. The strict size test leaves a bare ".exe" alone, so the result is
  // empty only for an empty name.
  if (lower_name.size() > kExe.size() && lower_name.ends_with(kExe)) {
    return lower_name.substr(0, lower_name.size() - kExe.size());
  }
  return lower_name;
}

}  // namespace

// Counting from construction means the first ordinary switch out of UNKNOWN also waits 3 seconds.
SystemStateDetector::SystemStateDetector(const Clock& clock) : clock_(clock), last_switch_(clock.SteadyNow()) {}

const StateProfile* SystemStateDetector::FindProfile(SystemState state) {
  for (const StateProfile& profile : Profiles()) {
    if (profile.state == state) return &profile;
  }
  // UNKNOWN has no row and ends here. The scoring code dereferences the result unchecked, so every
  // state it scores must keep its row in BuildProfiles.
  return nullptr;
}

double SystemStateDetector::ComputeVariance(const std::deque<double>& values) {
  if (values.size() < 2) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  // Divides by the full count: 10 and 20 have mean 15 and squares summing to 50, giving 25. That
  // is too unsteady for WORKING's limit of 15, yet below INFECTED's 30.
  return squares / static_cast<double>(values.size());
}

int SystemStateDetector::CountProcessMatches(const std::vector<std::string>& processes,
                                             const std::vector<std::string>& keys) {
  if (processes.empty() || keys.empty()) return 0;
  std::vector<std::string> lower_keys;
  lower_keys.reserve(keys.size());
  for (const std::string& key : keys) lower_keys.push_back(ToLowerAscii(key));
  int hits = 0;
  for (const std::string& process : processes) {
    const std::string name = ToLowerAscii(process);
    for (const std::string& key : lower_keys) {
      // A name without the Windows extension (a Linux process) is the key's
      // own program when it equals the key without it.
      if (name.find(key) != std::string::npos || name == WithoutExe(key)) {
        ++hits;
        // One hit per process is enough: "cmake.exe" holds both "cmake.exe" and "make.exe" but
        // must count once.
        break;
      }
    }
  }
  return hits;
}

std::optional<SystemState> SystemStateDetector::WorkloadOfProcess(const std::string& process) {
  if (process.empty()) return std::nullopt;
  // Order decides for a name listed twice: teams.exe is a key of both STREAMING and WORKING and
  // comes back as STREAMING. The other profiles have no key processes to match.
  for (const SystemState state : {SystemState::GAMING, SystemState::COMPILING, SystemState::STREAMING,
                                  SystemState::MAINTENANCE, SystemState::WORKING}) {
    if (CountProcessMatches({process}, FindProfile(state)->key_processes) > 0) return state;
  }
  return std::nullopt;
}

bool SystemStateDetector::ScoreWorking(const StateMetrics& m, const std::deque<double>& cpu, double& score) const {
  const StateProfile& p = *FindProfile(SystemState::WORKING);
  score = 0.0;
  if (CpuInRange(m, p)) score += 0.25;
  if (GpuInRange(m, p)) score += 0.15;
  const int hits = ProcessHits(m, p);
  // One matching process earns 0.175, two or more the full 0.35.
  if (hits > 0) score += 0.35 * std::min(0.5 * hits, 1.0);
  if (DiskInRange(m, p)) score += 0.15;
  if (CpuSteady(cpu, p)) score += 0.1;
  return score > 0.5;
}

bool SystemStateDetector::ScoreCompiling(const StateMetrics& m, double& score) const {
  const StateProfile& p = *FindProfile(SystemState::COMPILING);
  score = 0.0;
  if (CpuInRange(m, p)) score += 0.35;
  if (ProcessHits(m, p) > 0) score += 0.35;
  if (DiskInRange(m, p)) score += 0.2;
  if (GpuInRange(m, p)) score += 0.1;
  // A processor in range plus one build tool gives 0.7 and is accepted; processor and disk without
  // a tool give 0.55 and are not.
  return score > 0.6;
}

bool SystemStateDetector::ScoreCryptoMining(const StateMetrics& m, const std::deque<double>& cpu,
                                            const std::deque<double>& memory, double& score) const {
  const StateProfile& p = *FindProfile(SystemState::CRYPTO_MINING);
  score = 0.0;
  const bool cpu_in = CpuInRange(m, p);
  const bool gpu_in = GpuInRange(m, p);
  if (cpu_in && gpu_in) {
    score += 0.6;
  } else if (cpu_in || gpu_in) {
    score += 0.3;
  }
  if (CpuSteady(cpu, p)) score += 0.2;
  if (DiskInRange(m, p)) score += 0.1;
  if (MemorySteady(memory, p)) score += 0.1;
  // With only one of the two loads in range the sum stops at 0.7, which the strict comparison
  // rejects. Both loads in range still need a steady processor, or a quiet disk together with
  // steady memory.
  return score > 0.7;
}

SystemStateDetector::Winner SystemStateDetector::ScoreAll(const StateMetrics& m, const std::deque<double>& cpu,
                                                          const std::deque<double>& memory) const {
  Winner winner;
  bool have = false;
  // Profiles in their scoring order; the first of equal scores wins.
  auto offer = [&](SystemState state, double score, bool accepted) {
    // A rejected score never competes, however high. If every profile is rejected, the winner
    // stays UNKNOWN with score 0.
    if (!accepted) return;
    if (!have || score > winner.score) {
      winner = {state, score};
      have = true;
    }
  };

  {
    const StateProfile& p = *FindProfile(SystemState::IDLE);
    double s = 0.0;
    if (CpuInRange(m, p)) s += 0.3;
    if (CpuSteady(cpu, p)) s += 0.2;
    if (GpuInRange(m, p)) s += 0.2;
    if (DiskInRange(m, p)) s += 0.15;
    if (MemorySteady(memory, p)) s += 0.15;
    // A machine is idle only with its processor at rest, however calm the rest.
    offer(SystemState::IDLE, s, s > 0.5 && CpuInRange(m, p));
  }
  {
    const StateProfile& p = *FindProfile(SystemState::GAMING);
    double s = 0.0;
    if (GpuInRange(m, p)) s += 0.4;
    if (CpuInRange(m, p)) s += 0.25;
    if (ProcessHits(m, p) > 0) s += 0.25;
    if (CpuSteady(cpu, p)) s += 0.1;
    // Graphics load is required in effect: processor, process and steadiness together reach only
    // 0.6, which is not above the limit.
    offer(SystemState::GAMING, s, s > 0.6);
  }
  {
    double s = 0.0;
    const bool accepted = ScoreCompiling(m, s);
    offer(SystemState::COMPILING, s, accepted);
  }
  {
    const StateProfile& p = *FindProfile(SystemState::STREAMING);
    double s = 0.0;
    if (ProcessHits(m, p) > 0) s += 0.4;
    if (CpuInRange(m, p)) s += 0.2;
    if (GpuInRange(m, p)) s += 0.2;
    if (m.network_rate > 1) s += 0.15;
    if (CpuSteady(cpu, p)) s += 0.05;
    offer(SystemState::STREAMING, s, s > 0.5);
  }
  {
    const StateProfile& p = *FindProfile(SystemState::MAINTENANCE);
    double s = 0.0;
    if (DiskInRange(m, p)) s += 0.4;
    if (ProcessHits(m, p) > 0) s += 0.3;
    if (CpuInRange(m, p)) s += 0.15;
    if (GpuInRange(m, p)) s += 0.1;
    if (CpuSteady(cpu, p)) s += 0.05;
    offer(SystemState::MAINTENANCE, s, s > 0.5);
  }
  {
    double s = 0.0;
    const bool accepted = ScoreWorking(m, cpu, s);
    offer(SystemState::WORKING, s, accepted);
  }
  {
    double s = 0.0;
    const bool accepted = ScoreCryptoMining(m, cpu, memory, s);
    offer(SystemState::CRYPTO_MINING, s, accepted);
  }
  {
    // Its variance and memory limits are lower limits: unrest points to it.
    const StateProfile& p = *FindProfile(SystemState::INFECTED);
    double s = 0.0;
    if (ComputeVariance(cpu) >= p.cpu_variance_max) s += 0.3;
    if (MemoryChange(memory) >= p.memory_change_rate) s += 0.3;
    // Looks for a lopsided load: a busy processor with hardly any disk traffic, or heavy disk
    // traffic with the processor nearly at rest.
    if ((m.cpu_usage > 80 && m.disk_io_rate < 10) || (m.disk_io_rate > 200 && m.cpu_usage < 20)) s += 0.3;
    if (m.network_rate > 5 && m.process_count < 100) s += 0.1;
    // Two of the three 0.3 signs make 0.6 and fall short; it takes the network sign as well, or
    // all three.
    offer(SystemState::INFECTED, s, s > 0.6);
  }
  return winner;
}

double SystemStateDetector::ComputeConfidence(const StateMetrics& m, SystemState state,
                                              const std::deque<double>& cpu) const {
  const StateProfile* p = FindProfile(state);
  if (p == nullptr) return 0.0;
  // A profile without key processes gets the neutral half, worth 0.2 of the confidence. One that
  // has them but finds none running gets 0, so three fitting ranges give 0.45 and cannot cause an
  // ordinary switch, while four give 0.6.
  double process_ratio = 0.5;
  if (!p->key_processes.empty()) {
    process_ratio =
        std::min(static_cast<double>(ProcessHits(m, *p)) / static_cast<double>(p->key_processes.size()), 1.0);
  }
  double range = 0.0;
  if (CpuInRange(m, *p)) range += 0.25;
  if (GpuInRange(m, *p)) range += 0.25;
  if (DiskInRange(m, *p)) range += 0.25;
  if (CpuSteady(cpu, *p)) range += 0.25;
  return 0.4 * process_ratio + 0.6 * range;
}

SystemState SystemStateDetector::DetectState(const StateMetrics& metrics, double& confidence) {
  std::lock_guard lock(mutex_);
  // Recording comes before scoring, so the variance and the memory change include this record.
  cpu_history_.push_back(metrics.cpu_usage);
  if (cpu_history_.size() > kHistorySize) cpu_history_.pop_front();
  memory_history_.push_back(metrics.memory_usage);
  if (memory_history_.size() > kHistorySize) memory_history_.pop_front();
  const Clock::SteadyTime now = clock_.SteadyNow();

  const Winner winner = ScoreAll(metrics, cpu_history_, memory_history_);
  const double winner_confidence = ComputeConfidence(metrics, winner.state, cpu_history_);
  // This rates the winner, not the returned state: when a switch is held back, the caller gets the
  // old state with the confidence of its challenger.
  confidence = winner_confidence;

  // The cast cuts to whole seconds, so 2.9 seconds count as 2 and do not yet allow a switch.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - last_switch_).count();
  // A machine is idle only with its processor at rest: an idle state the
  // record no longer fits is left at once for what the record is (unknown
  // when no profile takes it). Kept until a confident switch, it called a
  // build that held every core idle for minutes.
  const bool idle_left = current_state_ == SystemState::IDLE && !CpuInRange(metrics, *FindProfile(SystemState::IDLE));
  // An UNKNOWN winner has confidence 0 and so can only replace IDLE; any other state is held while
  // no profile accepts the record.
  if (winner.state != current_state_ &&
      (idle_left || (winner_confidence >= kSwitchConfidence && since >= kSwitchSeconds))) {
    current_state_ = winner.state;
    // Leaving idle restarts the wait too, so the next ordinary switch comes 3 seconds later at the
    // earliest.
    last_switch_ = now;
  }
  confidence_ = winner_confidence;
  return current_state_;
}

// The held state plays no part here, so results may change from call to call without any delay.
SystemState SystemStateDetector::ClassifyState(const StateMetrics& metrics, double& confidence) const {
  std::lock_guard lock(mutex_);
  const Winner winner = ScoreAll(metrics, cpu_history_, memory_history_);
  confidence = ComputeConfidence(metrics, winner.state, cpu_history_);
  return winner.state;
}

// Leaves last_switch_ and confidence_ as they were, so the 3-second wait still runs from the last
// switch or from construction.
void SystemStateDetector::SetStateForTesting(SystemState state) {
  std::lock_guard lock(mutex_);
  current_state_ = state;
}

SystemState SystemStateDetector::GetCurrentState() const {
  std::lock_guard lock(mutex_);
  return current_state_;
}

// Locks separately from GetCurrentState, so a DetectState on another thread can fall between the
// two calls; use DetectState's own results when the pair must match.
double SystemStateDetector::GetConfidence() const {
  std::lock_guard lock(mutex_);
  return confidence_;
}

// The copy is made under the lock, so later updates do not alter what the caller holds.
std::vector<double> SystemStateDetector::CpuHistory() const {
  std::lock_guard lock(mutex_);
  return {cpu_history_.begin(), cpu_history_.end()};
}

std::vector<double> SystemStateDetector::MemoryHistory() const {
  std::lock_guard lock(mutex_);
  return {memory_history_.begin(), memory_history_.end()};
}

}  // namespace Vantorix::CHE
