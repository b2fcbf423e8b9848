/*
 * Samples how much graphics memory each process holds and how busy its most active engine is.
 * Initialize has to succeed first, because GetProcessStats returns nothing without it and matches
 * DRM clients against the adapters kept there. Each call sums a process's clients over those
 * adapters and compares the sums with that process's entry in previous_samples_, which it then
 * replaces. A process seen for the first time therefore reports memory and running time, but zero
 * utilization.
 */
#include "Core/hardware-monitoring/process-monitoring/d3dkmt_gpu_monitor.h"

#include <algorithm>
#include <map>

#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "Platform/display_adapters.h"
#include "Platform/drm_clients.h"
#include "Platform/proc_process.h"
#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

// Drivers that expose a DRM device without a graphics engine of their own
// (firmware framebuffer, virtual test devices), as the basic render driver is.
constexpr const char* kNoEngineDrivers[] = {"simpledrm", "vkms", "vgem"};
// 3,650 days in 100-ns units: larger running times are not believed.
constexpr std::uint64_t kMaxRunningTime = 3'153'600'000'000'000;
constexpr std::int64_t kForgetAfterNs = 6'000'000'000;

// Tests only the length and the separators: "0000:00:02.0" has 12 characters with colons at 4 and
// 7 and a dot at 10. A device directory named otherwise leaves pci_slot empty.
bool IsPciSlot(const std::string& name) {
  // dddd:bb:dd.f
  return name.size() == 12 && name[4] == ':' && name[7] == ':' && name[10] == '.';
}

// Dedicated memory lives on the device (VRAM, local memory); everything else
// is system memory the device maps, which counts as shared.
bool IsDedicatedRegion(const std::string& region) { return region.starts_with("vram") || region.starts_with("local"); }

std::string ImageName(const platform::ProcessHandle& process) {
  const auto exe = process.ReadLink("exe");
  if (!exe) return "Unknown";
  const auto slash = exe->rfind('/');
  return platform::SanitizeUtf8(exe->substr(slash == std::string::npos ? 0 : slash + 1));
}

}  // namespace

// The lookup is exact and case-sensitive, which is why "enc" and "enc_1" both have entries. A name
// outside the table is cleaned to valid UTF-8 and shown as it is.
std::string GpuEngineDisplayName(const std::string& engine) {
  static const std::map<std::string, std::string> names = {
      {"render", "3D"},
      {"gfx", "3D"},
      {"rcs", "3D"},
      {"gpu", "3D"},
      {"fragment", "3D"},
      {"vertex-tiler", "3D"},
      {"video", "Video Decode"},
      {"dec", "Video Decode"},
      {"vcs", "Video Decode"},
      {"jpeg", "Video Decode"},
      {"enc", "Video Encode"},
      {"enc_1", "Video Encode"},
      {"video-enhance", "Video Processing"},
      {"vecs", "Video Processing"},
      {"copy", "Copy"},
      {"dma", "Copy"},
      {"bcs", "Copy"},
      {"sdma", "Copy"},
  };
  const auto it = names.find(engine);
  return it == names.end() ? platform::SanitizeUtf8(engine) : it->second;
}

D3DKMTGpuMonitor::D3DKMTGpuMonitor() : D3DKMTGpuMonitor(Vantorix::SystemClock()) {}
D3DKMTGpuMonitor::D3DKMTGpuMonitor(const Vantorix::Clock& clock) : clock_(&clock) {}
D3DKMTGpuMonitor::~D3DKMTGpuMonitor() {
  Shutdown();
  previous_samples_.clear();
}

bool D3DKMTGpuMonitor::Initialize() {
  // A repeated call does not enumerate again, so a card added later is noticed only after Shutdown
  // and a new Initialize.
  if (initialized_) return true;
  if (!EnumerateGpuAdapters()) {
    Shutdown();
    return false;
  }
  initialized_ = true;
  return true;
}

bool D3DKMTGpuMonitor::EnumerateGpuAdapters() {
  adapters_.clear();
  for (const auto& adapter : platform::ReadDisplayAdapters()) {
    if (std::any_of(std::begin(kNoEngineDrivers), std::end(kNoEngineDrivers),
                    [&](const char* d) { return adapter.driver == d; })) {
      continue;
    }
    GpuAdapter kept;
    kept.card = "card" + std::to_string(adapter.card);
    kept.driver = adapter.driver;
    kept.device_path = adapter.device.string();
    const std::string slot = adapter.device.filename().string();
    if (IsPciSlot(slot)) kept.pci_slot = slot;
    adapters_.push_back(std::move(kept));
  }
  return !adapters_.empty();
}

// Leaves previous_samples_ alone, so after another Initialize the first delta of a surviving
// process spans the pause.
void D3DKMTGpuMonitor::Shutdown() {
  if (!initialized_ && adapters_.empty()) return;
  adapters_.clear();
  initialized_ = false;
}

std::vector<ProcessGpuStats> D3DKMTGpuMonitor::GetProcessStats() {
  if (!initialized_) return {};
  const auto pids = platform::ListProcessIds();
  // Returns before the pruning at the end, so an empty listing leaves the sample history as it
  // was.
  if (pids.empty()) return {};

  // Which adapter a client belongs to: by PCI slot, else by driver.
  auto known_adapter = [this](const platform::DrmClient& client) {
    // A client that names a device must match a slot; a matching driver name does not help it.
    // This keeps two cards with the same driver apart.
    return std::any_of(adapters_.begin(), adapters_.end(), [&](const GpuAdapter& a) {
      return client.pdev.empty() ? client.driver == a.driver : client.pdev == a.pci_slot;
    });
  };

  std::vector<ProcessGpuStats> result;
  for (const std::uint32_t pid : pids) {
    if (pid == 0 || pid == kSystemPid) continue;
    const auto process = platform::ProcessHandle::Open(pid);
    if (!process) continue;
    const auto clients = platform::ReadProcessDrmClients(*process);
    if (clients.empty()) continue;

    ProcessGpuStats stats;
    stats.pid = pid;
    std::map<std::string, std::uint64_t> running;  // engine node -> 100-ns units
    std::map<std::string, std::uint32_t> capacity;
    for (const auto& client : clients) {
      if (!known_adapter(client)) continue;
      for (const auto& region : client.memory) {
        (IsDedicatedRegion(region.region) ? stats.dedicated_bytes : stats.shared_bytes) += region.bytes;
      }
      for (const auto& engine : client.engines) {
        // Clients of one process on the same device and engine share a node: 30 ms and 20 ms busy
        // add up to 500,000 units. An empty pdev gives "/gfx", so the slash is present for the
        // name to be cut out later.
        const std::string node = client.pdev + "/" + engine.engine;
        running[node] += engine.busy_ns / 100;
        capacity[node] = std::max(capacity[node], engine.capacity);
      }
    }
    // Must come before the search for the largest node, or one absurd counter would win it and
    // also be stored as the next baseline.
    std::erase_if(running, [](const auto& node) { return node.second >= kMaxRunningTime; });

    std::uint64_t largest = 0;
    std::string largest_node;
    for (const auto& [node, t] : running) {
      if (t > largest) {
        largest = t;
        largest_node = node;
      }
    }
    if (stats.dedicated_bytes == 0 && stats.shared_bytes == 0 && largest == 0) continue;

    const auto stat = process->ReadStat();
    const std::uint64_t start_time = stat ? stat->start_time_ticks : 0;
    const std::int64_t now = clock_->SteadyNanoseconds();
    // Utilisation is the busiest node's own delta: each node keeps its previous
    // running time, so a change of the busiest node never shows as a jump.
    std::string busiest_node = largest_node;
    const auto previous = previous_samples_.find(pid);
    if (previous != previous_samples_.end() && previous->second.start_time_ticks == start_time) {
      // One second is 1,000,000,000 ns and becomes 10,000,000 units. Less than a microsecond
      // becomes 0 and is skipped, which also prevents a division by zero.
      const std::int64_t elapsed = (now - previous->second.sampled_at) / 1000 * 10;  // 100-ns units
      if (elapsed > 0) {
        // Starts below zero so that a share of 0 still counts as found; with no comparable node
        // the clamp turns -1 into 0.
        double best = -1.0;
        for (const auto& [node, t] : running) {
          const auto before = previous->second.engine_running_time.find(node);
          // A node's sum falls when one of its clients closes; the unsigned subtraction would then
          // wrap, so the node sits out this round.
          if (before == previous->second.engine_running_time.end() || t < before->second) continue;
          // For example, 2,500,000 busy units in 10,000,000 elapsed on an engine of capacity 2
          // give 12.5 percent.
          const double share = static_cast<double>(t - before->second) / static_cast<double>(elapsed) * 100.0 /
                               static_cast<double>(std::max<std::uint32_t>(capacity[node], 1));
          if (share > best) {
            best = share;
            // An idle process keeps the node with the largest accumulated time as its engine name.
            if (share > 0) busiest_node = node;
          }
        }
        stats.utilization = std::clamp(best, 0.0, 100.0);
      }
    }
    if (!busiest_node.empty()) {
      stats.engine_name = GpuEngineDisplayName(busiest_node.substr(busiest_node.find('/') + 1));
      stats.running_time = running[busiest_node];
    }
    stats.process_name = ImageName(*process);
    // Moves running away, so it has to follow the last read of running above.
    previous_samples_[pid] = GpuSample{std::move(running), now, start_time};
    result.push_back(std::move(stats));
  }

  const std::int64_t after = clock_->SteadyNanoseconds();
  std::erase_if(previous_samples_, [after](const auto& s) { return after - s.second.sampled_at >= kForgetAfterNs; });
  std::sort(result.begin(), result.end(), [](const ProcessGpuStats& a, const ProcessGpuStats& b) {
    return a.dedicated_bytes + a.shared_bytes > b.dedicated_bytes + b.shared_bytes;
  });
  return result;
}

}  // namespace vantorix::hardware
