// The model stages' cost per batch and the LSTM's memory.
//
// LstmScorePerBatch: what stage 8 adds once per batch, the LSTM's anomaly
// score of the current record (its feature vector into the sequence buffer,
// one encoder step, twenty decoder steps, the error recorded), with the
// engine's configuration and a full buffer; the counter buffer_MB is the
// sequence buffer's memory after 10,000 samples.
//
// PipelineBatch70: one 70-metric collector batch through the engine's worker
// with both models present (the evolving network and the LSTM), handed over
// and drained, wall time per batch: every stage of the pipeline, the LSTM
// score included, and the LSTM's training runs on their own thread as the
// schedule starts them. The engine category at the template's TRACE, below a
// temporary platform root.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "Core/che/che_engine.h"
#include "Core/che/lstm_network.h"
#include "bench/che/collector_batch.h"

namespace {

using namespace Vantorix;

using bench::CollectorBatch;

CHE::StateMetrics Record(int i) {
  CHE::StateMetrics m;
  m.cpu_usage = 20.0 + i % 30;
  m.gpu_usage = 35.0 + i % 11;
  m.memory_usage = m.memory_utilization = 48.0 + i % 5;
  m.disk_io_rate = 12.0;
  m.network_rate = 3.0;
  m.cpu_temperature = 54.0 + i % 3;
  m.gpu_temperature = 61.0;
  m.process_count = 10;
  return m;
}

void LstmScorePerBatch(benchmark::State& state) {
  CHE::LSTMNetwork lstm;
  lstm.Initialize(CHE::CHEEngine::LstmConfig(), 7);
  for (int i = 0; i < 10000; ++i) lstm.AddSample(Record(i));
  state.counters["buffer_MB"] = static_cast<double>(lstm.Buffer()->MemoryBytes()) / (1024.0 * 1024.0);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lstm.GetAnomalyScore(Record(i++)));
  // The automatic run of every 1100th score trains on its own thread; the
  // figure is the scoring thread's.
  lstm.StopTraining();
}
BENCHMARK(LstmScorePerBatch)->Unit(benchmark::kMillisecond);

void PipelineBatch70(benchmark::State& state) {
  const auto engine = CHE::CHEEngine::CreateForTesting();
  engine->Lstm()->Initialize(CHE::CHEEngine::LstmConfig());
  engine->Start();
  const CHE::CHEEngine::TelemetryBatch batch = CollectorBatch();
  for (auto _ : state) {
    engine->ProcessTelemetryBatch(batch);
    engine->WaitUntilDrained(std::chrono::minutes(5));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.metrics.size()));
  state.counters["lstm_scores"] = engine->Lstm()->GetPredictionCount();
  engine->Stop();
}
BENCHMARK(PipelineBatch70)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
