// GetCpuProcesses latency (p50, p99) at 100 requests per second from one
// client while the collector runs, and the age of each StreamTelemetry
// snapshot when it reaches the client. Target: p99 under 5 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "bench/grpc/bench_support.h"
#include "proto/hardware_service.grpc.pb.h"

using namespace std::chrono_literals;

namespace {

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main() {
  vantorix::bench::PrepareEnvironment(1000, 2000);
  vantorix::service::GrpcServer server(
      std::make_unique<vantorix::service::HardwareMonitorServiceImpl>(vantorix::bench::BenchMonitorOptions()));
  if (!server.Start("127.0.0.1:0")) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server.GetListeningPort()), grpc::InsecureChannelCredentials());
  auto stub = vantorix::HardwareMonitorService::NewStub(channel);
  std::this_thread::sleep_for(3s);  // let the collector settle

  constexpr int kRequests = 1000;  // 10 s at 100 per second
  std::vector<double> latencies;
  latencies.reserve(kRequests);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    std::this_thread::sleep_until(next);
    next += 10ms;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    vantorix::GetCpuProcessesRequest request;
    vantorix::GetCpuProcessesResponse response;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = stub->GetCpuProcesses(&context, request, &response);
    const auto end = std::chrono::steady_clock::now();
    if (!status.ok()) {
      std::fprintf(stderr, "request %d failed: %s\n", i, status.error_message().c_str());
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::printf("GetCpuProcesses at 100 rps: %zu requests, p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 5 ms)\n",
              latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
              *std::max_element(latencies.begin(), latencies.end()));

  // Stream: each snapshot's time stamp is whole seconds of the collection's
  // start, so its age at arrival reads between the true age and the true age
  // plus one second; the minimum over many snapshots approaches the true age.
  grpc::ClientContext stream_context;
  vantorix::StreamTelemetryRequest stream_request;
  stream_request.set_interval_ms(250);
  auto reader = stub->StreamTelemetry(&stream_context, stream_request);
  std::vector<double> ages;
  vantorix::TelemetrySnapshot snapshot;
  const auto stream_start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - stream_start < 10s && reader->Read(&snapshot)) {
    const double now_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    ages.push_back(now_ms - static_cast<double>(snapshot.timestamp().seconds()) * 1000.0 -
                   snapshot.timestamp().nanos() / 1e6);
  }
  stream_context.TryCancel();
  reader->Finish();
  if (!ages.empty()) {
    std::printf(
        "StreamTelemetry at 250 ms: %zu snapshots in 10 s (%.2f per second); age at arrival (second-resolution "
        "stamp) min %.1f ms, p50 %.1f ms, max %.1f ms\n",
        ages.size(), static_cast<double>(ages.size()) / 10.0, *std::min_element(ages.begin(), ages.end()),
        Percentile(ages, 0.5), *std::max_element(ages.begin(), ages.end()));
  }
  server.Stop();
  return 0;
}
