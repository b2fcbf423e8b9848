// Time to build the engine summary (the "che-summary" event and the status
// routes' nested views) on a well-learned engine: 1000 activity patterns,
// 2000 behavioural signatures and 10,000 alert-pipeline rows of the last
// hour in a real database file. Target: under 5 ms per summary.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/che_status_views.h"
#include "Core/che/che_engine.h"
#include "Core/che/pattern_memory.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Platform/paths.h"
#include "bench/grpc/bench_support.h"

namespace {

// Sets the percentile resolution too: with 200 sorted samples the p99 index is 200 * 99 / 100 =
// 198, the second slowest, so one outlier shows up in the maximum but not in p99.
constexpr int kSummaries = 200;

// Needs the tables to exist already. Both inserts generate their rows inside SQLite with a
// recursive counter, so one statement each fills a table; if the first fails, the second isn't run
// and the result is false.
bool Fill(Vantorix::Database::DbOperationsHandler& db) {
  // 10,000 pipeline rows passing ever fewer stages, and 2000 signatures.
  const char* pipeline =
      "INSERT INTO che_alert_pipeline (timestamp, anomaly_id, stage1_deviation, stage2_correlation, stage3_context,"
      " stage4_temporal, stage5_ensemble, stage6_confidence, stage7_generated)"
      " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
      " SELECT CAST(strftime('%s','now') AS INTEGER) - (i % 3000), 'a' || i, i % 10 < 9, i % 10 < 8, i % 10 < 7,"
      " i % 10 < 6, i % 10 < 5, i % 10 < 4, i % 10 < 3 FROM n;";
  // The counter makes each process name and path distinct; average CPU cycles through 0 to 99 and
  // average memory climbs from 1 to 2000.
  const char* signatures =
      "INSERT INTO che_behavioral_signatures (machine_id, process_name, process_path, avg_cpu_usage, avg_memory_mb)"
      " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
      " SELECT 'local', 'process_' || i, '/usr/bin/process_' || i, i % 100, i FROM n;";
  // The stage flags nest: i % 10 = 5 passes stages 1 to 4 and fails 5 to 7. Over 10,000 rows, 9000
  // pass stage 1 and 3000 reach stage 7. Ages stay below 3000 s, leaving about 600 s before the
  // oldest rows are more than an hour old.
  return db.ExecuteSQL(pipeline).success && db.ExecuteSQL(signatures).success;
}

// CPU time of the calling thread, in milliseconds.
double ThreadCpuMs() {
  // Time spent waiting for a core doesn't count here, unlike in the steady-clock figures. For
  // example, 1 s and 500,000,000 ns give 1500 ms.
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  // Must come first: it points the platform root at a fresh temporary folder, and the database
  // path below is built from that root.
  vantorix::bench::PrepareEnvironment(1000, 1000);
  auto& db = *Vantorix::Database::DbOperationsHandler::GetInstance();
  const std::string file = (vantorix::platform::PlatformRoot() / "bench.db").string();
  // The order matters and short-circuits: open the file, create the tables, then insert into them.
  if (!db.Initialize(file).success || !Vantorix::Database::DatabaseSchema::CreateAllTables() || !Fill(db)) {
    std::fprintf(stderr, "database not prepared\n");
    return 1;
  }
  const auto engine = Vantorix::CHE::CHEEngine::CreateForTesting();
  for (int i = 0; i < 1000; ++i) {
    Vantorix::CHE::ActivityPattern p;
    p.pattern_id = "activity_" + std::to_string(i);
    p.cpu_signature.assign(60, 50.0);
    p.memory_signature.assign(60, 40.0);
    p.disk_signature.assign(60, 10.0);
    engine->Patterns()->AddActivityPatternForTesting(std::move(p));
  }
  // Printed before the timing so a reader can check that the engine really sees the filled data.
  const Vantorix::CHE::CHEEngine::Statistics s = engine->GetStatistics();
  const Vantorix::CHE::CHEEngine::AlertPipelineStats pipeline = engine->GetAlertPipelineStats(1);
  std::printf("engine: %d patterns, %d signatures, %d pipeline rows in the window\n", s.totalPatternsLearned,
              s.totalBehavioralSignatures, pipeline.totalProcessed);

  std::size_t bytes = vantorix::service::CheSummaryView(*engine).size();  // warm-up
  std::vector<double> ms;
  // Reserved up front so that no push_back reallocates inside the CPU measurement.
  ms.reserve(kSummaries);
  const double cpu_start = ThreadCpuMs();
  for (int i = 0; i < kSummaries; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bytes = vantorix::service::CheSummaryView(*engine).size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Read before the sort, so only the summary loop and its clock reads are charged.
  const double cpu_per_summary = (ThreadCpuMs() - cpu_start) / kSummaries;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("summary: %zu bytes; %d summaries: mean %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms (target < 5 ms)\n",
              bytes, kSummaries, sum / kSummaries, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  std::printf(
      "summary: CPU time of the building thread %.3f ms per summary (the wall figures include waits for a "
      "busy machine's cores)\n",
      cpu_per_summary);
  // Where the time goes: each nested view alone, and the pipeline query.
  auto time_of = [](const char* what, auto&& call) {
    // No separate warm-up here: the figure is the plain mean of 20 calls, first one included.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) (void)call();
    std::printf("  %-22s %.3f ms\n", what,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 20);
  };
  time_of("status", [&] { return vantorix::service::CheStatusView(*engine); });
  time_of("statistics", [&] { return vantorix::service::CheStatisticsView(*engine); });
  time_of("pipeline query", [&] { return engine->GetAlertPipelineStats(1); });
  time_of("engine statistics", [&] { return engine->GetStatistics(); });
  time_of("learning progress", [&] { return vantorix::service::CheLearningProgressView(*engine); });
  time_of("ensemble", [&] { return vantorix::service::CheEnsembleView(*engine); });
  time_of("thresholds", [&] { return vantorix::service::CheThresholdsView(*engine); });
  time_of("feedback", [&] { return vantorix::service::CheFeedbackView(*engine); });
  // Kept until after the last timed call, since the pipeline query reads the database.
  db.Shutdown();
  return 0;
}
