// The real service, default settings, under local clients that mean harm:
// telemetry streams that are never read, 2,000 connection attempts held open
// and random bytes to every method. A new connection's HealthCheck must keep
// answering at once (the 100 ms figure itself is the benchmark's), the
// service must drop what its clients left behind, its threads must come back
// afterwards, and a second flood must not grow its memory again.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service-engine-e2e/service_sandbox.h"
#include "support/grpc_flood.h"
#include "support/wait_until.h"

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
using vantorix::testing::WaitUntil;

constexpr int kGrpcPort = 50051;

bool HealthCheckAnswers() { return vantorix::testing::HealthCheckAnswers(kGrpcPort); }

TEST(HostileClients, NeitherStalledNorFloodingClientsLockOthersOutOrLeaveAnythingBehind) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(HealthCheckAnswers, 30s)) << sandbox.Log("grpc_server");
  const Footprint before = vantorix::testing::SettledFootprint(pid, kGrpcPort);
  const auto threads_before = vantorix::testing::ThreadNameCounts(pid);
  ASSERT_GT(before.threads, 0u);

  HealthProbe probe(kGrpcPort, 50ms);
  HostileFlood flood(kGrpcPort);
  const auto [streams_opened, peak] = vantorix::testing::RunHostileFlood(flood, pid, before, [&] { probe.Start(); });
  const auto clients_closed = Clock::now();
  const std::size_t held = flood.LeavingConnections();
  flood.CloseLeaving();

  // The stalled readers never close: the service must end their connections
  // within 30 s of their last read (which was none), and those of the others
  // within 30 s of their close. The probe goes on until only its own
  // connection may be left.
  const auto deadline = std::max(clients_closed, streams_opened) + 30s;
  auto remaining = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  WaitUntil([] { return EstablishedConnections(kGrpcPort) <= 1; }, remaining());
  probe.Stop();
  EXPECT_TRUE(WaitUntil([] { return EstablishedConnections(kGrpcPort) == 0; }, remaining()))
      << EstablishedConnections(kGrpcPort) << " connections still established " << 30 << " s after the run";
  std::printf("%zu of %zu stalled readers have seen their connection end\n", flood.StalledClosedByServer(),
              flood.StalledConnections());

  const auto latencies = probe.Latencies();
  const auto failures = probe.Failures();
  std::printf(
      "HealthCheck over a new connection during the flood: %zu answered, %zu failed; p50 %.1f ms, "
      "p99 %.1f ms, max %.1f ms\n",
      latencies.size(), failures.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
      latencies.empty() ? 0.0 : latencies.back());
  for (const auto& [ms, at] : probe.Slowest()) std::printf("  slow probe: %.1f ms, %.1f s into the run\n", ms, at);
  // Every probe is answered within its deadline, so the probes cannot have
  // been fewer than the flood's ten seconds hold of deadlines and pauses. The
  // 100 ms goal is measured by bench/grpc (flood.sh) on a quiet machine; a
  // loaded machine stretches each answer, never past the deadline.
  EXPECT_TRUE(failures.empty()) << failures.size() << " probes failed, the first after " << failures.front();
  EXPECT_GE(latencies.size(), static_cast<std::size_t>(10s / (vantorix::testing::kHealthProbeDeadline + 50ms)));
  ASSERT_FALSE(latencies.empty());

  // Threads come back to within 10 % of their count before.
  const bool threads_back = WaitUntil([&] { return ReadFootprint(pid).threads * 10 <= before.threads * 11; }, 60s);
  EXPECT_TRUE(threads_back) << "threads before: " << vantorix::testing::DescribeThreads(threads_before)
                            << "\nthreads after: "
                            << vantorix::testing::DescribeThreads(vantorix::testing::ThreadNameCounts(pid));

  // The allocator keeps a flood's high-water mark for reuse, and how high it
  // goes depends on how the flood's connections met the service's threads,
  // so the resident size after one flood says little. What a flood leaves
  // behind shows in a second, equal one: memory kept per connection (3,400
  // of them a flood) grows the size again; reused memory does not.
  const Footprint after_first = vantorix::testing::SteadyFootprint(pid);
  {
    HostileFlood again(kGrpcPort);
    vantorix::testing::RunHostileFlood(again, pid, after_first);
    again.CloseLeaving();
    again.ReleaseStalled();
  }
  EXPECT_TRUE(WaitUntil([] { return EstablishedConnections(kGrpcPort) == 0; }, 30s))
      << EstablishedConnections(kGrpcPort) << " connections still established after the second flood";
  const Footprint after = vantorix::testing::SteadyFootprint(pid);
  std::printf(
      "service threads %u before, %u at most during, %u after; resident %llu KiB before, %llu KiB at most "
      "during, %llu KiB after one flood, %llu KiB after two (anonymous %llu, %llu, %llu KiB); %zu stalled and "
      "%zu other connections a flood\n",
      before.threads, peak.threads, after.threads, static_cast<unsigned long long>(before.rss_bytes >> 10),
      static_cast<unsigned long long>(peak.rss_bytes >> 10),
      static_cast<unsigned long long>(after_first.rss_bytes >> 10),
      static_cast<unsigned long long>(after.rss_bytes >> 10),
      static_cast<unsigned long long>(before.rss_anon_bytes >> 10),
      static_cast<unsigned long long>(after_first.rss_anon_bytes >> 10),
      static_cast<unsigned long long>(after.rss_anon_bytes >> 10), flood.StalledConnections(), held);
  // While open, a flood's connections cost the service about 2.5 KiB each
  // (the peak over the size before); keeping that for every ended one grows
  // the size by more than 2 KiB a connection, where the allocator's reuse
  // has moved it by at most 1.2 KiB a connection (a busy two-core machine).
  const std::uint64_t connections = flood.StalledConnections() + held;
  EXPECT_LE(after.rss_bytes, after_first.rss_bytes + connections * 2048)
      << "the second flood grew the service's resident size again";
  EXPECT_LE(after.threads * 10, before.threads * 11);
  EXPECT_TRUE(HealthCheckAnswers());

  flood.ReleaseStalled();
  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 20s));
}

}  // namespace
