// The engine routes of the HTTP server in process: /api/che/summary and
// /api/che/decision-records at 50 requests/s each, at the same time, for
// 10 s, driven by Debian's hey (one worker per route paced with -q, one
// connection per request). The engine's decision manager holds 200 open
// tracks (100 alarms, 100 early warnings) and its culprit search reads the
// live process list, taken from a running telemetry service through the
// host's bridge. Target: p99 under 20 ms for both routes, no errors.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <json/json.h>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Core/che/che_engine.h"
#include "Core/shared-utils/clock.h"
#include "bench/http/bench_root.h"
#include "bench/http/bench_servers.h"
#include "bench/http/hey_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Vantorix::CHE::CHEEngine;

constexpr int kTracksPerTier = 100;

// 100 alarms and 100 early warnings, each its own proposal key.
void OpenTracks(CHEEngine& engine) {
  auto& manager = engine.DecisionManagerForTesting();
  for (int i = 0; i < 2 * kTracksPerTier; ++i) {
    Vantorix::CHE::ProposedEvent event;
    event.kind = i % 2 == 0 ? "che_anomaly" : "bottleneck";
    event.component_type = i % 3 == 0 ? "CPU" : "Memory";
    event.component_id = "GLOBAL";
    event.metric_name = fmt::format("metric_{}", i);
    event.units = "%";
    event.value = 90 + i % 10;
    event.reference = 85;
    event.severity = 2;
    event.summary = fmt::format("Load of metric {} is high", i);
    event.evidence = "Load above its threshold";
    event.reason_codes = {"load_high", "sustained"};
    event.source = "CHE";
    event.ttl_s = 3600;
    const bool alarm = i < kTracksPerTier;
    event.confidence = alarm ? 0.8 : 0.6;
    manager.SubmitProposal(event);
    if (!alarm) manager.SubmitProposal(event);
  }
}

// A protobuf JSON number: 64-bit integers come as strings.
double Number(const Json::Value& value) {
  if (value.isNumeric()) return value.asDouble();
  if (value.isString()) return std::strtod(value.asCString(), nullptr);
  return 0;
}

// The live process list as the engine's culprit search keeps it.
int FeedProcesses(CHEEngine& engine, vantorix::service::GrpcBridge& bridge) {
  Json::Value list;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::string text = bridge.GetCpuProcessesJson(100);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &list, &errors)) return 0;
  int fed = 0;
  for (const Json::Value& process : list["processes"]) {
    CHEEngine::ProcessSample sample;
    sample.process_name = process["name"].asString();
    sample.cpu_percent = Number(process["cpuPercent"]);
    sample.memory = Number(process["memoryMb"]);
    sample.time = Vantorix::CHE::WallTicks(Vantorix::SystemClock());
    engine.RecordProcessSample(sample);
    ++fed;
  }
  return fed;
}

}  // namespace

int main() {
  const std::optional<fs::path> started = Vantorix::bench::StartHttpBenchRoot("http-engine-bench");
  if (!started) return 1;
  const fs::path root = *started;

  Vantorix::bench::BenchServers servers;
  if (!servers.Start(root)) return 1;

  CHEEngine& engine = CHEEngine::GetInstance();
  OpenTracks(engine);
  const int processes = FeedProcesses(engine, *servers.Http().GetGrpcBridge());
  std::printf("open tracks: %zu alarms, %zu early warnings; %d live processes fed\n", engine.GetActiveAlarms().size(),
              engine.GetEarlyWarnings().size(), processes);

  const std::string base = servers.BaseUrl();
  auto summary =
      std::async(std::launch::async, [&] { return Vantorix::bench::RunHey(base + "/api/che/summary", 1, 50); });
  auto records = std::async(std::launch::async,
                            [&] { return Vantorix::bench::RunHey(base + "/api/che/decision-records", 1, 50); });
  const Vantorix::bench::HeyFigures s = summary.get();
  const Vantorix::bench::HeyFigures r = records.get();
  servers.Stop();
  if (!s.ran || !r.ran) {
    std::fprintf(stderr, "hey did not run (is Debian's hey installed?):\n%s\n%s\n", s.output.c_str(), r.output.c_str());
    return 1;
  }
  Vantorix::bench::Print("/api/che/summary at 50 requests/s", s);
  Vantorix::bench::Print("/api/che/decision-records at 50 requests/s", r);
  auto met = [](const Vantorix::bench::HeyFigures& f) {
    return f.p99_ms >= 0 && f.p99_ms < 20 && f.other == 0 && !f.errors && f.ok > 0;
  };
  const bool ok = met(s) && met(r);
  std::printf("  target (p99 < 20 ms, no errors): %s\n", ok ? "met" : "MISSED");
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
