// ProcessTelemetryBatch of a 70-metric batch on the calling thread: the
// collector's whole cost of handing a batch to the engine. The engine runs
// (its worker drains the queue meanwhile, as in the service) with the
// engine category at the template's TRACE, below a temporary platform root.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "Core/che/che_engine.h"
#include "bench/che/collector_batch.h"

namespace {

using namespace Vantorix;

void ProcessTelemetryBatch70(benchmark::State& state) {
  const auto engine = CHE::CHEEngine::CreateForTesting();
  engine->Start();
  const CHE::CHEEngine::TelemetryBatch batch = bench::CollectorBatch();
  for (auto _ : state) {
    engine->ProcessTelemetryBatch(batch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.metrics.size()));
  state.counters["metrics_per_batch"] = static_cast<double>(batch.metrics.size());
  engine->WaitUntilDrained(std::chrono::minutes(5));
  engine->Stop();
}
BENCHMARK(ProcessTelemetryBatch70)->Unit(benchmark::kMicrosecond);

}  // namespace
