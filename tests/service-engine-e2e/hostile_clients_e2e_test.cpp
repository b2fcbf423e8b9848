// The real service, default settings, under local clients that mean harm:
// telemetry streams that are never read, 2,000 connection attempts held open
// and random bytes to every method. A new connection's HealthCheck must keep
// answering within 100 ms, the service must drop what its clients left
// behind, and its threads and memory must come back afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "service-engine-e2e/service_sandbox.h"
#include "support/grpc_flood.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantorix::testing::EstablishedConnections;
using vantorix::testing::Footprint;
using vantorix::testing::HealthProbe;
using vantorix::testing::HostileFlood;
using vantorix::testing::NewConnection;
using vantorix::testing::Percentile;
using vantorix::testing::ReadFootprint;
using vantorix::testing::ServiceSandbox;

constexpr int kPort = 50051;

bool HealthCheckAnswers() {
  auto stub = vantorix::HardwareMonitorService::NewStub(NewConnection(kPort));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 2s);
  vantorix::HealthCheckResponse response;
  return stub->HealthCheck(&context, vantorix::HealthCheckRequest(), &response).ok();
}

// What a well-behaved desktop client does first: a stream it reads, a few
// calls. The service's threads and buffers for that exist before the
// baseline is taken.
void WarmUp() {
  auto stub = vantorix::HardwareMonitorService::NewStub(NewConnection(kPort));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  vantorix::StreamTelemetryRequest request;
  request.set_interval_ms(250);
  auto reader = stub->StreamTelemetry(&context, request);
  vantorix::TelemetrySnapshot snapshot;
  for (int i = 0; i < 8 && reader->Read(&snapshot); ++i) {
  }
  context.TryCancel();
  reader->Finish();
  for (int i = 0; i < 10; ++i) HealthCheckAnswers();
}

TEST(HostileClients, NeitherStalledNorFloodingClientsLockOthersOutOrLeaveAnythingBehind) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ServiceSandbox::WaitFor(HealthCheckAnswers, 30s)) << sandbox.Log("grpc_server");
  WarmUp();
  ASSERT_TRUE(ServiceSandbox::WaitFor([] { return EstablishedConnections(kPort) == 0; }, 20s));
  const Footprint before = ReadFootprint(pid);
  ASSERT_GT(before.threads, 0u);

  HealthProbe probe(kPort, 50ms);
  probe.Start();
  HostileFlood flood(kPort);
  const auto streams_opened = Clock::now();
  flood.OpenStalledStreams(200);
  flood.HoldSilentConnections(2000);
  // Random bytes, ten rounds a second for ten seconds, while the rest holds on.
  Footprint peak = before;
  while (Clock::now() - streams_opened < 10s) {
    flood.SendRandomBytes(1);
    const Footprint now = ReadFootprint(pid);
    peak.threads = std::max(peak.threads, now.threads);
    peak.rss_bytes = std::max(peak.rss_bytes, now.rss_bytes);
    std::this_thread::sleep_for(100ms);  // load pacing, not a wait for the service
  }
  const auto clients_closed = Clock::now();
  const std::size_t held = flood.LeavingConnections();
  flood.CloseLeaving();

  // The stalled readers never close: the service must end their connections
  // within 30 s of their last read (which was none), and those of the others
  // within 30 s of their close. The probe goes on until only its own
  // connection may be left.
  const auto deadline = std::max(clients_closed, streams_opened) + 30s;
  auto remaining = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  ServiceSandbox::WaitFor([] { return EstablishedConnections(kPort) <= 1; }, remaining());
  probe.Stop();
  EXPECT_TRUE(ServiceSandbox::WaitFor([] { return EstablishedConnections(kPort) == 0; }, remaining()))
      << EstablishedConnections(kPort) << " connections still established " << 30 << " s after the run";
  std::printf("%zu of %zu stalled readers have seen their connection end\n", flood.StalledClosedByServer(),
              flood.StalledConnections());

  const auto latencies = probe.Latencies();
  const auto failures = probe.Failures();
  std::printf("HealthCheck over a new connection during the flood: %zu answered, %zu failed; p50 %.1f ms, "
              "p99 %.1f ms, max %.1f ms\n",
              latencies.size(), failures.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back());
  EXPECT_GT(latencies.size(), 100u);
  EXPECT_TRUE(failures.empty()) << failures.size() << " probes failed, the first after " << failures.front() << " ms";
  ASSERT_FALSE(latencies.empty());
  EXPECT_LT(latencies.back(), 100.0);

  // Threads and memory come back to within 10 % of their values before.
  Footprint after{};
  const bool recovered = ServiceSandbox::WaitFor(
      [&] {
        after = ReadFootprint(pid);
        return after.threads * 10 <= before.threads * 11 && after.rss_bytes * 10 <= before.rss_bytes * 11;
      },
      60s);
  std::printf("service threads %u before, %u at most during, %u after; resident %llu KiB before, %llu KiB at most "
              "during, %llu KiB after; %zu stalled and %zu other connections\n",
              before.threads, peak.threads, after.threads, static_cast<unsigned long long>(before.rss_bytes >> 10),
              static_cast<unsigned long long>(peak.rss_bytes >> 10),
              static_cast<unsigned long long>(after.rss_bytes >> 10), flood.StalledConnections(), held);
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(HealthCheckAnswers());

  flood.ReleaseStalled();
  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 20s));
}

}  // namespace
