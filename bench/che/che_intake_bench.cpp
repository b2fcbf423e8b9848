// ProcessTelemetryBatch of a 70-metric batch on the calling thread: the
// collector's whole cost of handing a batch to the engine. The engine runs
// (its worker drains the queue meanwhile, as in the service) with the
// engine category at the template's TRACE, below a temporary platform root.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "Core/che/che_engine.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/paths.h"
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

int main(int argc, char** argv) {
  char pattern[] = "/tmp/vantorix-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  vantorix::platform::SetPlatformRoot(root);
  Logger::GetInstance().SetLogDirectory(DataFolder());
  // The template leaves the engine category at TRACE.
  Logger::GetInstance().SetCategoryLevel(CHE_ENGINE, LogLevel::TRACE);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
