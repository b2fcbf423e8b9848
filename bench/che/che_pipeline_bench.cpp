// The engine's worker over a stream of 70-metric collector batches: every
// item through the per-sample pipeline and the learning-phase step, with
// the template's log levels (the engine category at TRACE), below a
// temporary platform root. One worker thread does the work, so the figure
// is one core's.
//
// Each iteration queues 100 batches while the worker is held, then times
// the drain. Reported: metric items per second of wall time (the iteration
// time) and items per second of the process's processor time over the
// drain ("items_per_cpu_s"); the calling thread sleeps meanwhile, so that
// is the worker's own cost, the figure that counts on a loaded machine.

#include <time.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "Core/che/che_engine.h"
#include "bench/che/collector_batch.h"

namespace {

using namespace Vantorix;
constexpr int kBatchesPerIteration = 100;

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void PipelineStream70(benchmark::State& state) {
  const auto engine = CHE::CHEEngine::CreateForTesting();
  engine->Start();
  const CHE::CHEEngine::TelemetryBatch batch = bench::CollectorBatch();
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    engine->HoldWorkerForTesting(true);
    for (int i = 0; i < kBatchesPerIteration; ++i) engine->ProcessTelemetryBatch(batch);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ProcessCpuSeconds();
    engine->HoldWorkerForTesting(false);
    if (!engine->WaitUntilDrained(std::chrono::minutes(5))) state.SkipWithError("the worker did not drain");
    cpu_seconds += ProcessCpuSeconds() - cpu_start;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const auto items = state.iterations() * kBatchesPerIteration * static_cast<std::int64_t>(batch.metrics.size());
  state.SetItemsProcessed(items);
  state.counters["items_per_cpu_s"] = cpu_seconds > 0 ? static_cast<double>(items) / cpu_seconds : 0.0;
  state.counters["ms_per_batch_cpu"] =
      items > 0 ? cpu_seconds * 1000.0 / static_cast<double>(state.iterations() * kBatchesPerIteration) : 0.0;
  state.counters["samples"] = static_cast<double>(engine->GetTotalSamples());
  engine->Stop();
}
BENCHMARK(PipelineStream70)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
