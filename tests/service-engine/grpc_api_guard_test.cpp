// The gRPC API's guards in the host: the start that retries a taken port, and
// the watchdog that checks a new connection can still be made, against real
// sockets and a real gRPC server on 127.0.0.1.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Core/service-engine/grpc_listen_retry.h"
#include "Core/service-engine/grpc_watchdog.h"
#include "Platform/event_log.h"
#include "Platform/unique_fd.h"
#include "grpc-server/service_fixture.h"

namespace Vantorix {
namespace {

using namespace std::chrono_literals;

// WARN and ERROR records reach the event log: the observer sees them.
class ObservedReports {
 public:
  // The callback captures this, so the object must stay at one address for as long as the observer
  // is set. Reports can come from another thread, such as the watchdog's, so every access to the
  // list takes the mutex. The text arrives as a string_view and is copied into a string of its
  // own.
  ObservedReports() {
    vantorix::platform::SetEventObserver([this](std::string_view, vantorix::platform::EventType, std::string_view m) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(m);
    });
  }
  // Unhooks the observer in the destructor body, which runs before the mutex and the list are
  // destroyed, so a later report finds no dangling this.
  ~ObservedReports() { vantorix::platform::SetEventObserver(nullptr); }
  // Hands over the messages and leaves the list empty, so each call returns just what was reported
  // since the call before. The tests rely on this to split one run into phases.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Counts messages, not occurrences: a message that holds the part twice still adds one. The
// comparison is with case.
std::size_t CountContaining(const std::vector<std::string>& messages, const std::string& part) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.find(part) != std::string::npos;
  return n;
}

std::vector<std::string> GrpcOnly(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // search the rest of the message.
    if (m.rfind("[gRPC]", 0) == 0) out.push_back(m);
  }
  return out;
}

TEST(GrpcListenRetry, TakenPortIsTriedAgainWithGrowingPauses) {
  struct Case {
    const char* name;
    std::vector<ListenOutcome> outcomes;  // the last one repeats
    int stop_after_sleeps;                // -1: never
    bool listening;
    std::vector<long> sleeps_s;
  } cases[] = {
      {"listens at once", {ListenOutcome::kListening}, -1, true, {}},
      {"port free on the fourth try",
       {ListenOutcome::kPortUnavailable, ListenOutcome::kPortUnavailable, ListenOutcome::kPortUnavailable,
        ListenOutcome::kListening},
       -1,
       true,
       {1, 2, 4}},
      {"pauses stop growing at a minute",
       {ListenOutcome::kPortUnavailable, ListenOutcome::kPortUnavailable, ListenOutcome::kPortUnavailable,
        ListenOutcome::kPortUnavailable, ListenOutcome::kPortUnavailable, ListenOutcome::kPortUnavailable,
        ListenOutcome::kPortUnavailable, ListenOutcome::kPortUnavailable, ListenOutcome::kListening},
       -1,
       true,
       {1, 2, 4, 8, 16, 32, 60, 60}},
      {"a stop ends the retries", {ListenOutcome::kPortUnavailable}, 2, false, {1, 2}},
      {"a failed service is not retried", {ListenOutcome::kServiceFailed}, -1, false, {}},
  };
  for (const Case& c : cases) {
    ObservedReports reports;
    std::size_t tries = 0;
    std::vector<long> sleeps;
    ListenRetryHooks hooks;
    // tries++ gives the index before the increment, and min holds it at the last entry. With the
    // single outcome of the stop case, every try reads index 0 and the port stays taken.
    hooks.try_listen = [&] { return c.outcomes[std::min(tries++, c.outcomes.size() - 1)]; };
    // Turns true through the recorded pauses: with a limit of 2 it is false after the pause of 1 s
    // and true after the one of 2 s, which leaves {1, 2}.
    hooks.stopping = [&] { return c.stop_after_sleeps >= 0 && static_cast<int>(sleeps.size()) >= c.stop_after_sleeps; };
    // Records the pause and returns at once, so the minute-long pauses cost the test no time.
    hooks.sleep = [&](std::chrono::steady_clock::duration d) {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    EXPECT_EQ(ListenWithRetry(hooks, "127.0.0.1:50051"), c.listening) << c.name;
    EXPECT_EQ(sleeps, c.sleeps_s) << c.name;
    const auto told = reports.Take();
    // The capital C keeps the two texts apart: "Still cannot listen" doesn't match here. Three
    // pauses of 1, 2 and 4 s therefore mean one first report and two "Still" reports, while a
    // start without a pause reports neither.
    EXPECT_EQ(CountContaining(told, "Cannot listen on 127.0.0.1:50051"), c.sleeps_s.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(CountContaining(told, "Still cannot listen on 127.0.0.1:50051"),
              c.sleeps_s.empty() ? 0u : c.sleeps_s.size() - 1)
        << c.name;
  }
}

// A listening TCP socket that never accepts: the kernel completes the
// handshake, nobody answers, as with a server that has no descriptor left.
class SilentListener {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. If a
  // call fails, port_ stays 0, which the test must check before it uses the port.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_.Get(), 16) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }

 private:
  // Held open for the object's lifetime; closing it would make connections be refused instead of
  // left unanswered.
  vantorix::platform::UniqueFd fd_;
  int port_ = 0;
};

// The probe reads target by reference at each check, so one watchdog can be led from a good server
// to a silent one and back. A failure is reported when an episode begins, and a successful check
// ends the episode.
TEST(GrpcConnectionWatchdog, AServerThatAcceptsNoNewConnectionIsAClearError) {
  vantorix::testing::TestRoots roots;
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  // Port 0 asks for any free port, so the real number must be read back after the start.
  vantorix::service::GrpcServer server(
      std::make_unique<vantorix::service::HardwareMonitorServiceImpl>(vantorix::testing::QuietMonitorOptions()));
  ASSERT_TRUE(server.Start("127.0.0.1:0"));
  const std::string good = "127.0.0.1:" + std::to_string(server.GetListeningPort());
  const std::string bad = "127.0.0.1:" + std::to_string(silent.port());

  std::string target = good;
  ObservedReports reports;
  GrpcConnectionWatchdog watchdog("API", [&](std::string* failure) {
    // The good server gets all the time a loaded machine may need; the
    // silent one is given up on at the probe's time-out.
    return ProbeNewGrpcConnection(target, target == good ? 30s : 2s, failure);
  });
  EXPECT_TRUE(watchdog.CheckOnce());
  EXPECT_TRUE(GrpcOnly(reports.Take()).empty());

  target = bad;
  EXPECT_FALSE(watchdog.CheckOnce());
  // Fails inside the same episode and must add no report, hence the single message expected below.
  EXPECT_FALSE(watchdog.CheckOnce());
  auto told = GrpcOnly(reports.Take());  // the collector may warn meanwhile
  ASSERT_EQ(told.size(), 1u) << "told once per episode";
  EXPECT_NE(told[0].find("[gRPC] A new connection to API cannot be made: "), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("open descriptors "), std::string::npos) << told[0];
  EXPECT_NE(told[0].find(" allowed"), std::string::npos) << told[0];

  target = good;
  EXPECT_TRUE(watchdog.CheckOnce());
  target = bad;
  EXPECT_FALSE(watchdog.CheckOnce());
  EXPECT_EQ(CountContaining(reports.Take(), "cannot be made"), 1u) << "a new episode is told again";
  server.Stop();
}

TEST(GrpcConnectionWatchdog, ChecksOnItsOwnThreadAndStopsAtOnce) {
  ObservedReports reports;
  // Atomic because the watchdog's thread counts while the test's thread reads.
  std::atomic<int> checks{0};
  GrpcConnectionWatchdog watchdog(
      "API",
      [&](std::string* failure) {
        ++checks;
        *failure = "refused";
        return false;
      },
      20ms);
  watchdog.Start();
  // Bounds the wait: if the thread never checks, the loop ends after 20 s and the count below
  // fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (checks.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto stop_started = std::chrono::steady_clock::now();
  watchdog.Stop();
  EXPECT_GE(checks.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 2s);
  // Three or more failures in a row are one episode, so they give one report, which carries the
  // probe's own failure text.
  EXPECT_EQ(CountContaining(reports.Take(), "cannot be made: refused"), 1u);

  // With an hour between checks, a Stop that slept out the interval would hang here; it has to
  // wake the waiting thread.
  GrpcConnectionWatchdog long_wait(
      "API", [](std::string*) { return true; }, 1h);
  long_wait.Start();
  const auto started = std::chrono::steady_clock::now();
  long_wait.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace Vantorix
