// One state step of the engine on one core: the workload detection, pattern
// learning over a full 3600-record history and the pattern update, with the
// activity list holding 999 or 1000 patterns of full-length signatures. At
// 999 every pattern is compared with the whole history and the last one
// learns it (the worst case); at 1000 the list is full and new activity is no
// longer compared. Target: under 50 ms, so a
// state step never holds the engine's worker for long.
//
//   build/bench/state_step_bench
#include <cstdint>

#include <benchmark/benchmark.h>

#include "Core/che/pattern_memory.h"
#include "Core/che/state_metrics.h"
#include "Core/che/system_state_detector.h"
#include "Core/shared-utils/logger.h"

namespace {

using Vantorix::CHE::ActivityPattern;
using Vantorix::CHE::PatternMemory;
using Vantorix::CHE::StateMetrics;
using Vantorix::CHE::SystemState;
using Vantorix::CHE::SystemStateDetector;

StateMetrics Working(double phase) {
  StateMetrics m;
  m.cpu_usage = 35.0 + 5.0 * phase;
  m.memory_usage = m.memory_utilization = 55.0;
  m.gpu_usage = 5.0;
  m.disk_io_rate = 20.0;
  m.network_rate = 2.0;
  return m;
}

void StateStep(benchmark::State& state) {
  Vantorix::Logger::GetInstance().SetGlobalLevel(Vantorix::LogLevel::WARN);
  SystemStateDetector detector;
  PatternMemory memory;
  // Signatures far from the history, put first: compared in full once the
  // history is full, never matched. Learning the history then adds the one
  // pattern that matches and relearns at every step, last in the list.
  const auto patterns = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i + 1 < patterns; ++i) {
    ActivityPattern p;
    p.pattern_id = "activity_" + std::to_string(i);
    p.cpu_signature.assign(PatternMemory::kHistorySize, 100.0);
    p.memory_signature.assign(PatternMemory::kHistorySize, 100.0);
    p.disk_signature.assign(PatternMemory::kHistorySize, 500.0);
    memory.AddActivityPatternForTesting(std::move(p));
  }
  for (std::size_t i = 0; i < PatternMemory::kHistorySize; ++i) {
    memory.LearnFromMetrics(Working(static_cast<double>(i % 7) / 7.0), SystemState::WORKING);
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    StateMetrics m = Working(static_cast<double>(n++ % 7) / 7.0);
    m.Stamp();
    double confidence = 0.0;
    const SystemState detected = detector.DetectState(m, confidence);
    memory.LearnFromMetrics(m, detected);
    memory.UpdatePatterns(m, m.timestamp);
    benchmark::DoNotOptimize(confidence);
  }
  state.counters["activity_patterns"] = static_cast<double>(memory.GetActivityPatterns().size());
}
BENCHMARK(StateStep)->Arg(999)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
