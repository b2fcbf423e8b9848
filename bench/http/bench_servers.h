#pragma once
// The servers of an HTTP benchmark in process: a telemetry service on a free
// loopback port (its collector at the normal pace, latency probes off), kept
// where the host keeps it, and the HTTP server in front of it on a free port,
// wired to it as the host wires them. Stopped in the host's order when the
// object goes.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/service-engine/grpc_server_holder.h"
#include "Core/service-engine/http_bridge_wiring.h"

namespace Vantorix::bench {

class BenchServers {
 public:
  BenchServers() = default;
  BenchServers(const BenchServers&) = delete;
  BenchServers& operator=(const BenchServers&) = delete;
  ~BenchServers() { Stop(); }

  // Whether both servers run (the reason on stderr when not); the user
  // interface folder is made below the root.
  bool Start(const std::filesystem::path& root) {
    vantorix::hardware::HardwareMonitorOptions monitor;
    monitor.network.measure_latency = false;
    grpc_ = std::make_shared<vantorix::service::GrpcServer>(
        std::make_unique<vantorix::service::HardwareMonitorServiceImpl>(monitor));
    if (!grpc_->Start("127.0.0.1:0")) {
      std::fprintf(stderr, "gRPC server did not start\n");
      return false;
    }
    Vantorix::StoreGrpcServer(grpc_);
    const std::filesystem::path ui = root / "ui";
    std::filesystem::create_directories(ui);
    std::ofstream(ui / "index.html") << "<!DOCTYPE html><html><body>bench</body></html>";
    if (!http_.Start(0, ui.string())) {
      std::fprintf(stderr, "HTTP server did not start\n");
      return false;
    }
    Vantorix::WireHttpBridge(http_);
    // The collector's first cycles fill its caches and process lists.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return true;
  }

  void Stop() {
    http_.Stop();
    if (grpc_) {
      (void)Vantorix::TakeGrpcServer();
      grpc_->Stop();
      grpc_.reset();
    }
  }

  vantorix::service::HttpServer& Http() { return http_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(http_.GetListeningPort()); }

 private:
  std::shared_ptr<vantorix::service::GrpcServer> grpc_;
  vantorix::service::HttpServer http_;
};

}  // namespace Vantorix::bench
