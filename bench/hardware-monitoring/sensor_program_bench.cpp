// Round trips of "BATCH:ALL\n" to a real sensor program, and the client's
// cutting and parsing of the answer.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "Platform/child_process.h"
#include "Platform/local_socket.h"
#include "Platform/paths.h"

namespace {

using namespace vantorix;

// Construction starts the sensor program and connects to it; destruction stops it and deletes its
// temporary root.
struct Program {
  Program() {
    char pattern[] = "/tmp/vantorix-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern must be a writable array.
    root = ::mkdtemp(pattern);
    platform::SetPlatformRoot(root);
    platform::SpawnRequest request;
    // The benchmark lies in the build's bench/, beside its bin/.
    request.executable = platform::ExecutablePath().parent_path().parent_path() / "bin" / "LHM" / "VantorixLHMService";
    request.arguments = {std::to_string(::getpid())};
    request.environment = {"VANTORIX_PLATFORM_ROOT=" + root.string()};
    int error = 0;
    child = platform::ChildProcess::Spawn(request, &error);
    // Waits at most 200 × 10 ms = 2 s for the socket file; after a timeout the connect is still
    // tried, and callers see the outcome through IsOpen().
    for (int i = 0; i < 200 && !std::filesystem::exists(hardware::LHMServiceSocketPath()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    socket = platform::MessageSocket::Connect(hardware::LHMServiceSocketPath(), &error);
  }
  ~Program() {
    socket.Close();
    if (child) {
      child->Signal(SIGTERM);
      // The child gets up to 2 s to exit before its folder is removed.
      child->WaitForExit(std::chrono::milliseconds(2000));
    }
    // With an error code, remove_all reports a failed deletion without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string Ask() {
    socket.Send("BATCH:ALL\n");
    int error = 0;
    return socket.Receive(std::chrono::milliseconds(5000), 1 << 24, &error);
  }
  std::filesystem::path root;
  std::optional<platform::ChildProcess> child;
  platform::MessageSocket socket;
};

Program& Shared() {
  // Built on the first call, so both benchmarks use one child and one connection, ended at normal
  // process exit.
  static Program program;
  return program;
}

void BM_BatchAllRoundTrip(benchmark::State& state) {
  Program& p = Shared();
  if (!p.socket.IsOpen()) {
    state.SkipWithError("sensor program did not start");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) bytes = p.Ask().size();
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
// Wall time counts the wait for the other process, which this thread's CPU time would miss.
BENCHMARK(BM_BatchAllRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseAnswer(benchmark::State& state) {
  // Fetched once before the timed loop, so only parsing is measured.
  const std::string answer = Shared().Ask();
  for (auto _ : state) benchmark::DoNotOptimize(hardware::ParseBatchAnswer(answer));
}
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
