#include "Core/hardware-monitoring/process-monitoring/d3dkmt_gpu_monitor.h"

#include <chrono>

namespace vantorix::hardware {
namespace {
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

D3DKMTGpuMonitor::D3DKMTGpuMonitor() : D3DKMTGpuMonitor(Clock(SteadyNowNs)) {}
D3DKMTGpuMonitor::D3DKMTGpuMonitor(Clock clock) : clock_(std::move(clock)) {}
D3DKMTGpuMonitor::~D3DKMTGpuMonitor() { Shutdown(); }

bool D3DKMTGpuMonitor::Initialize() {
  if (initialized_) return true;
  if (!EnumerateGpuAdapters()) {
    Shutdown();
    return false;
  }
  initialized_ = true;
  return true;
}

// Graphics clients are not read yet: no adapter is reported.
bool D3DKMTGpuMonitor::EnumerateGpuAdapters() { return false; }

std::vector<ProcessGpuStats> D3DKMTGpuMonitor::GetProcessStats() { return {}; }

void D3DKMTGpuMonitor::Shutdown() {
  adapters_.clear();
  initialized_ = false;
}

}  // namespace vantorix::hardware
