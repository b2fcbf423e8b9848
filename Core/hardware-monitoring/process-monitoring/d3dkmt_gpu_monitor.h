#pragma once
// D3DKMTGpuMonitor: per-process graphics memory and engine use.
//
// On Linux the adapters come from <root>/sys/class/drm (cardN with a driver)
// and the per-process figures from the DRM clients in /proc/<pid>/fdinfo
// (drm-engine-* busy nanoseconds, drm-memory-*/drm-total-* sizes). A machine
// without a graphics adapter fails Initialize, and the owner goes on without
// graphics figures.
//
// Utilisation is the largest per-engine busy delta since the previous sample of
// that process (each engine keeps its own previous value), divided by the
// elapsed time and the engine's capacity.
//
// No lock: the owner never runs two calls at once (GetProcessStats changes the
// sample history).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace vantorix::hardware {

struct GpuNode {
  std::uint32_t node_index = 0;
  std::string engine_name;
};

struct GpuAdapter {
  std::string card;         // "card0"
  std::string driver;       // "i915", "amdgpu"
  std::string pci_slot;     // "0000:00:02.0"; empty when not a PCI device
  std::string device_path;  // /sys/class/drm/card0/device target
};

struct GpuSample {
  // Busy time per engine node ("<pdev>/<engine>", summed over the process's
  // clients of that device), 100-ns units.
  std::map<std::string, std::uint64_t> engine_running_time;
  std::int64_t sampled_at = 0;         // steady clock, ns
  std::uint64_t start_time_ticks = 0;  // the process the sample belongs to
};

struct ProcessGpuStats {
  std::uint32_t pid = 0;
  std::string process_name;  // image file name, or "Unknown"
  std::uint64_t dedicated_bytes = 0;
  std::uint64_t shared_bytes = 0;
  double utilization = 0.0;        // percent 0..100
  std::string engine_name;         // busiest engine; empty when none ran
  std::uint64_t running_time = 0;  // busiest engine's running time, 100-ns units
};

class D3DKMTGpuMonitor {
 public:
  D3DKMTGpuMonitor();
  // The clock of the samples' times; it must outlive the monitor.
  explicit D3DKMTGpuMonitor(const Vantorix::Clock& clock);
  ~D3DKMTGpuMonitor();
  D3DKMTGpuMonitor(const D3DKMTGpuMonitor&) = delete;
  D3DKMTGpuMonitor& operator=(const D3DKMTGpuMonitor&) = delete;

  // True when at least one adapter was found (or the monitor was already ready).
  bool Initialize();
  // One sample: every process using graphics, largest memory first. Empty when
  // not initialised.
  std::vector<ProcessGpuStats> GetProcessStats();
  void Shutdown();

  const std::vector<GpuAdapter>& adapters() const { return adapters_; }

 private:
  bool EnumerateGpuAdapters();

  const Vantorix::Clock* clock_;
  std::vector<GpuAdapter> adapters_;
  bool initialized_ = false;
  // Previous sample per process, keyed by pid; forgotten 6 s after its last sample.
  std::map<std::uint32_t, GpuSample> previous_samples_;
};

// Display name of a DRM engine, after the engine types of the graphics kernel:
// "3D", "Video Decode", "Video Encode", "Video Processing", "Copy"; any other
// engine keeps the driver's own name.
std::string GpuEngineDisplayName(const std::string& drm_engine);

}  // namespace vantorix::hardware
