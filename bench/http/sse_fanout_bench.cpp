// The telemetry channel's fan-out: the cpu view's document (80 processes)
// broadcast once a second to 16 telemetry clients for 20 s. Each client
// reads on a thread of its own and notes when each frame was complete.
// Targets: every client receives every frame within 20 ms of the broadcast,
// and the broadcast call (on the collector's thread) takes under 5 ms. A
// second run adds one client that never reads: the broadcast call stays
// under the 2 s send time-out (it only queues) and the reading clients still
// get every frame in time. The identity is set, as in the service.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/sse_telemetry_json.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"
#include "Platform/tcp_socket.h"
#include "bench/http/bench_root.h"
#include "proto/hardware_service.pb.h"
#include "proto/message_json.h"
#include "proto/telemetry.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sixteen readers with 20 frames each make 320 expected deliveries a run. At one frame a second
// the broadcasts span about 19 s, from the first to the last.
constexpr int kClients = 16;
constexpr int kFrames = 20;

// The cpu view's document with 80 processes.
std::string CpuViewDocument(int sequence) {
  // The sequence number only moves the timestamp, so the frames of a run differ in content while
  // their load stays the same: 16 core values, one adapter and 80 processes, with CPU shares
  // falling from 80 to 1.
  vantorix::TelemetrySnapshot snapshot;
  auto* cpu = snapshot.mutable_cpu();
  cpu->set_utilization_percent(37.5);
  cpu->set_temperature_celsius(61);
  cpu->set_frequency_ghz(3.8);
  for (int i = 0; i < 16; ++i) cpu->add_core_usages(10.0 + i);
  auto* adapter = snapshot.add_network_adapters();
  adapter->set_adapter_id("eth0");
  adapter->set_adapter_name("Ethernet");
  vantorix::GetCpuProcessesResponse processes;
  for (int i = 0; i < 80; ++i) {
    auto* p = processes.add_processes();
    p->set_pid(1000 + i);
    p->set_name("process-" + std::to_string(i));
    p->set_executable_path("/usr/lib/bench/process-" + std::to_string(i));
    p->set_cpu_percent(80.0 - i);
    p->set_memory_mb(1024 * (i + 1));
    p->set_state("Running");
  }
  processes.set_timestamp_ms(1700000000000LL + sequence);
  std::string list;
  vantorix::MessageToJson(processes, &list);
  // The two lists are already JSON text, so they are joined as they are; quoting or escaping them
  // here would break the document.
  return "{\"sensors\":" + vantorix::service::BuildTelemetryJson(snapshot, 1) + ",\"cpuProcesses\":" + list + "}";
}

// One reading client. The thread appends to arrivals without a lock, so other threads may read it
// only after the join.
struct Reader {
  vantorix::platform::TcpConnection connection;
  std::vector<Clock::time_point> arrivals;  // one per data frame after the opening
  std::thread thread;
};

// Opens a telemetry stream; false when the opening did not come.
bool Open(int port, vantorix::platform::TcpConnection& connection) {
  int error = 0;
  connection = vantorix::platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port), &error);
  if (!connection.IsOpen()) return false;
  // A result of 0 means the request went out within 5 s. The response headers and the opening
  // event stay in the socket for ReadFrames to consume.
  return connection.SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s) == 0;
}

// Collects bytes until the wanted number of frames is complete. A closed connection, an error or
// the deadline ends it early and leaves arrivals short, which Run counts as missing frames.
void ReadFrames(Reader& reader, int frames) {
  std::string text;
  char buffer[1 << 16];
  bool opened = false;
  int seen = 0;
  // For 20 frames this gives 50 s, well beyond the broadcasts, so a lost frame ends the thread
  // instead of blocking the join.
  const auto deadline = Clock::now() + std::chrono::seconds(frames + 30);
  while (seen < frames) {
    int error = 0;
    const long got = reader.connection.Receive(buffer, sizeof(buffer), deadline, &error);
    if (got <= 0) return;
    text.append(buffer, static_cast<std::size_t>(got));
    if (!opened) {
      // The response headers end in a blank line too, so counting starts only after the opening
      // event. If that event is split over two reads, text keeps the first part and the next pass
      // searches again.
      const std::size_t at = text.find("data: {\"type\":\"connected\"}\n\n");
      if (at == std::string::npos) continue;
      text.erase(0, at + 29);
      opened = true;
    }
    // A read need not match a frame. With one and a half frames in text, the first is stamped and
    // removed and the half waits for more bytes; two frames completed by one read get nearly the
    // same time.
    for (std::size_t end; (end = text.find("\n\n")) != std::string::npos;) {
      reader.arrivals.push_back(Clock::now());
      text.erase(0, end + 2);
      ++seen;
    }
  }
}

struct RunFigures {
  double slowest_broadcast_ms = 0;
  double slowest_delivery_ms = 0;
  int missing = 0;
};

// Opens the streams, waits until the server counts them, broadcasts at a fixed pace, then joins
// the readers and compares times.
RunFigures Run(vantorix::service::HttpServer& server, bool with_stalled) {
  const int port = server.GetListeningPort();
  // Sized once, because each thread holds a reference to its element; growing the vector later
  // would move the elements away.
  std::vector<Reader> readers(kClients);
  for (auto& reader : readers) Open(port, reader.connection);
  // Lives until Run returns, so the unread connection stays open through every broadcast.
  vantorix::platform::TcpConnection stalled;
  if (with_stalled) Open(port, stalled);
  for (auto& reader : readers) reader.thread = std::thread([&reader] { ReadFrames(reader, kFrames); });
  // A broadcast sent before a stream is registered would miss that client, so the count must reach
  // 16, or 17 with the stalled one, first.
  const std::size_t expected = static_cast<std::size_t>(kClients + (with_stalled ? 1 : 0));
  while (server.StreamClientCount() < expected) std::this_thread::sleep_for(10ms);

  // Built ahead, so that serialising does not eat into the one-second pace.
  std::vector<std::string> documents;
  for (int i = 0; i < kFrames; ++i) documents.push_back(CpuViewDocument(i));
  std::vector<Clock::time_point> sent;
  RunFigures figures;
  auto next = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(next);
    // Advances from the planned time, not from now, so a slow call does not shift later
    // broadcasts.
    next += 1s;
    const auto started = Clock::now();
    server.BroadcastTelemetry(documents[i]);
    const auto took = Clock::now() - started;
    // The time before the call, so a delivery figure includes the time spent in the broadcast
    // itself.
    sent.push_back(started);
    figures.slowest_broadcast_ms =
        std::max(figures.slowest_broadcast_ms, std::chrono::duration<double, std::milli>(took).count());
  }
  for (auto& reader : readers) reader.thread.join();
  for (const auto& reader : readers) {
    figures.missing += kFrames - static_cast<int>(reader.arrivals.size());
    // Arrival i is paired with broadcast i, which relies on frames coming in order. Both bounds
    // matter, as a reader may hold fewer times than were sent.
    for (std::size_t i = 0; i < reader.arrivals.size() && i < sent.size(); ++i) {
      figures.slowest_delivery_ms = std::max(
          figures.slowest_delivery_ms, std::chrono::duration<double, std::milli>(reader.arrivals[i] - sent[i]).count());
    }
  }
  return figures;
}

}  // namespace

int main() {
  const std::optional<fs::path> started = Vantorix::bench::StartHttpBenchRoot("sse-bench");
  if (!started) return 1;
  const fs::path root = *started;
  fs::create_directories(root / "ui");
  std::ofstream(root / "ui" / "index.html") << "<html></html>";

  vantorix::service::HttpServerOptions options;
  // Room for the stalled client beside the 16 readers.
  options.max_streams = kClients + 1;
  vantorix::service::HttpServer server(options);
  if (!server.Start(0, (root / "ui").string())) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::printf("cpu view document: %zu bytes\n", CpuViewDocument(0).size());
  const RunFigures plain = Run(server, false);
  std::printf("16 clients, 20 frames at 1 Hz: slowest broadcast call %.3f ms, slowest delivery %.2f ms, %d missing\n",
              plain.slowest_broadcast_ms, plain.slowest_delivery_ms, plain.missing);
  server.Stop();
  // Port 0 may yield another port after the restart, so Run asks the server for it each time.
  server.Start(0, (root / "ui").string());
  const RunFigures stalled = Run(server, true);
  std::printf(
      "16 clients and one that never reads: slowest broadcast call %.3f ms, slowest delivery %.2f ms, %d missing\n",
      stalled.slowest_broadcast_ms, stalled.slowest_delivery_ms, stalled.missing);
  server.Stop();
  const bool ok = plain.slowest_broadcast_ms < 5 && plain.slowest_delivery_ms < 20 && plain.missing == 0 &&
                  stalled.slowest_broadcast_ms < 2000 && stalled.missing == 0;
  std::printf("  target (delivery < 20 ms, broadcast < 5 ms; stalled: broadcast < 2 s): %s\n", ok ? "met" : "MISSED");
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
