// The per-process network monitor against real loopback sockets.
#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_verdict_source.h"
#include "Platform/paths.h"
#include "support/loopback_pair.h"
#include "support/wait_until.h"

namespace vantorix::hardware {
namespace {

using testing::LoopbackPair;
using testing::MakeLoopbackPair;

void SendAll(int from, int to, std::size_t bytes) {
  std::vector<char> chunk(65536, 'x');
  std::size_t sent = 0;
  std::size_t received = 0;
  while (received < bytes) {
    if (sent < bytes) {
      const ssize_t n = ::send(from, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    const ssize_t r = ::recv(to, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (r > 0) received += static_cast<std::size_t>(r);
  }
}

using testing::WaitUntil;

NetworkProcessMonitorOptions FastOptions() {
  NetworkProcessMonitorOptions options;
  options.poll_interval_ms = 200;
  options.traffic_interval_ms = 50;
  options.administrator = true;
  return options;
}

TEST(NetworkProcessMonitor, PollIntervalFollowsTheProcessPoll) {
  EXPECT_EQ(NetworkPollIntervalMs(500), 5000u);
  EXPECT_EQ(NetworkPollIntervalMs(2000), 10000u);
  EXPECT_EQ(NetworkPollIntervalMs(20000), 60000u);
}

TEST(NetworkProcessMonitor, LoopbackTrafficShowsInTheNetworkView) {
  platform::SetSystemRoot("/");
  const auto self = static_cast<std::uint32_t>(::getpid());
  ProcessMonitor monitor;
  auto owned = std::make_unique<NetworkProcessMonitor>(FastOptions());
  const NetworkProcessMonitor& network = *owned;
  monitor.SetNetworkMonitorForTesting(std::move(owned));
  // No security checker: its hash lookups (DNS, over TCP when an answer is
  // long) would add this process's own traffic to the pairs'.
  monitor.SetVerdictSourceForTesting(nullptr);
  ASSERT_TRUE(monitor.Initialize());
  // Sockets opened after the baseline sample count whole.
  ASSERT_TRUE(WaitUntil([&] { return network.TrafficSamples() >= 1; }, std::chrono::seconds(10)));

  LoopbackPair v4, v6;
  ASSERT_TRUE(MakeLoopbackPair(AF_INET, v4));
  const bool have_v6 = MakeLoopbackPair(AF_INET6, v6);
  // A poll under way now may have read the socket tables before the sockets
  // were there; the one after it has seen them.
  const std::uint64_t polls_before = network.CompletedPolls();
  constexpr std::size_t kV4Bytes = 3'000'000;
  constexpr std::size_t kV6Bytes = 1'000'000;
  const auto start = std::chrono::steady_clock::now();
  SendAll(v4.client.Get(), v4.server.Get(), kV4Bytes);
  if (have_v6) SendAll(v6.client.Get(), v6.server.Get(), kV6Bytes);
  const std::size_t expected = kV4Bytes + (have_v6 ? kV6Bytes : 0);

  // The process sent and received every byte (both ends are ours), over both
  // families. The rate is figured over windows of a second or more, and the
  // bytes may fall into two of them, the second only partly filled; the rate
  // reads 0 one window after the traffic ended. So the highest rate is taken
  // from the monitor itself on every step (cheap, and a window lasts a second
  // at least), while the view, whose refresh walks every process and can take
  // longer than a window on a loaded machine, is checked for the totals.
  ProcessInfo found{};
  ProcessNetworkStats peak{};
  const auto keep_peak = [&] {
    const auto stats = network.GetStatsForPid(self);
    if (stats.send_bytes_per_sec > peak.send_bytes_per_sec) peak = stats;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        keep_peak();
        if (network.CompletedPolls() < polls_before + 2) return false;
        monitor.Update();
        keep_peak();
        for (const auto& p : monitor.GetTopNetworkProcesses(1000)) {
          if (p.pid == self) found = p;
        }
        return found.pid == self && found.network_total_send_bytes >= expected &&
               found.network_total_recv_bytes >= expected && peak.send_bytes_per_sec > 0;
      },
      std::chrono::seconds(20)));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Bytes sent count retransmissions too (a loaded machine makes the kernel
  // probe with a resent segment now and then); bytes received count once.
  EXPECT_GE(found.network_total_send_bytes, expected);
  EXPECT_LE(found.network_total_send_bytes, expected + expected / 100);
  EXPECT_EQ(found.network_total_recv_bytes, expected);
  // Listener, client and accepted socket per family; IPv6 sockets count too.
  EXPECT_GE(found.connections_count, have_v6 ? 6u : 3u);
  EXPECT_DOUBLE_EQ(found.network_io_bytes_per_sec, found.network_send_bytes_per_sec + found.network_recv_bytes_per_sec);
  // A window of at least one second in which at most everything was sent,
  // and the fuller of two windows carries at least half of it.
  EXPECT_LE(peak.send_bytes_per_sec, static_cast<double>(expected + expected / 100) / 1.0);
  EXPECT_GE(peak.send_bytes_per_sec * (elapsed + 1.0), static_cast<double>(expected) * 0.5);
  monitor.Shutdown();
}

// The full socket dump walks the kernel's whole socket hash: it runs to find
// new sockets, and the sockets already known are followed by exact lookups.
TEST(NetworkProcessMonitor, KnownSocketsAreFollowedByExactLookupsAndStillCounted) {
  platform::SetSystemRoot("/");
  const auto self = static_cast<std::uint32_t>(::getpid());
  NetworkProcessMonitor monitor(FastOptions());
  ASSERT_TRUE(monitor.Start());
  LoopbackPair pair;
  ASSERT_TRUE(MakeLoopbackPair(AF_INET, pair));
  // Once the pair has been seen by a dump, later samples look it up.
  const auto at_start = monitor.GetTrafficSampleCounts();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto now = monitor.GetTrafficSampleCounts();
        return now.dumps > at_start.dumps && now.exact_lookups > at_start.exact_lookups;
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetStatsForPid(self).pid == self; }, std::chrono::seconds(5)));
  const ProcessNetworkStats before = monitor.GetStatsForPid(self);
  const auto lookups_before = monitor.GetTrafficSampleCounts().exact_lookups;

  constexpr std::size_t kBytes = 2'000'000;
  SendAll(pair.client.Get(), pair.server.Get(), kBytes);
  // Other tests open and close sockets meanwhile, and each change of the
  // kernel's socket counts makes a sample a dump: the counting must come
  // out whole either way, and a quiet sample follows the pair by lookup.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const ProcessNetworkStats now = monitor.GetStatsForPid(self);
        return now.total_send_bytes >= before.total_send_bytes + kBytes &&
               now.total_recv_bytes >= before.total_recv_bytes + kBytes &&
               monitor.GetTrafficSampleCounts().exact_lookups > lookups_before;
      },
      std::chrono::seconds(20)));
  EXPECT_GT(monitor.GetTrafficSampleCounts().exact_lookups, lookups_before);
}

TEST(NetworkProcessMonitor, ExitedProcessIsGoneAfterTheNextPoll) {
  platform::SetSystemRoot("/");
  LoopbackPair pair;
  ASSERT_TRUE(MakeLoopbackPair(AF_INET, pair));
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  NetworkProcessMonitor monitor(FastOptions());
  ASSERT_TRUE(monitor.Start());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own connection to the listener; holds it until told to go.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(pair.listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    char c;
    ::read(gate[0], &c, 1);
    ::_exit(0);
  }
  const auto pid = static_cast<std::uint32_t>(child);
  EXPECT_TRUE(WaitUntil([&] { return monitor.GetStatsForPid(pid).connections > 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(monitor.GetStatsForPid(pid).pid, pid);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] { return monitor.GetStatsForPid(pid).pid == 0; }, std::chrono::seconds(2)));
  const ProcessNetworkStats gone = monitor.GetStatsForPid(pid);
  EXPECT_EQ(gone.name, "");
  EXPECT_EQ(gone.connections, 0u);
  ::close(gate[0]);
  ::close(gate[1]);
}

TEST(NetworkProcessMonitor, StopsWithinASecond) {
  platform::SetSystemRoot("/");
  NetworkProcessMonitorOptions options;
  options.administrator = true;  // both threads, with the configured (long) poll interval
  auto monitor = std::make_unique<NetworkProcessMonitor>(options);
  ASSERT_TRUE(monitor->Start());
  EXPECT_TRUE(monitor->Start());  // already running
  // The poll thread has done its first poll and waits for the next.
  ASSERT_TRUE(WaitUntil([&] { return monitor->CompletedPolls() >= 1; }, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  monitor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(NetworkProcessMonitor, UntrackedPidGivesAnEmptyRecord) {
  NetworkProcessMonitor monitor(FastOptions());
  const ProcessNetworkStats stats = monitor.GetStatsForPid(123456789);
  EXPECT_EQ(stats.pid, 0u);
  EXPECT_EQ(stats.name, "");
  EXPECT_EQ(stats.total_send_bytes, 0u);
  EXPECT_TRUE(monitor.GetProcessNetworkStats(10).empty());
}

}  // namespace
}  // namespace vantorix::hardware
