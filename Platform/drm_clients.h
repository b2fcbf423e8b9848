#pragma once
// The DRM clients of a process, in place of the kernel-mode graphics
// statistics: every open DRM file of a process has an fdinfo entry with
// "drm-driver", "drm-pdev", "drm-client-id", "drm-engine-<name>: <ns> ns",
// "drm-engine-capacity-<name>" and memory lines ("drm-total-<region>",
// older drivers "drm-memory-<region>"), in KiB/MiB or bytes.
//
// Parsers are pure; ReadProcessDrmClients reads the fd links of one process and
// the fdinfo of those that name a device under /dev/dri/. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/proc_process.h"

namespace vantorix::platform {

struct DrmEngineBusy {
  std::string engine;          // driver's name: "render", "gfx", "video", "copy", ...
  std::uint64_t busy_ns = 0;   // cumulative busy time
  std::uint32_t capacity = 1;  // engines of this class
};

struct DrmMemoryRegion {
  std::string region;  // "system", "vram", "local0", "gtt", ...
  std::uint64_t bytes = 0;
};

struct DrmClient {
  std::string driver;
  std::string pdev;  // PCI slot of the device, "0000:00:02.0"; empty when not given
  std::optional<std::uint64_t> client_id;
  std::vector<DrmEngineBusy> engines;
  std::vector<DrmMemoryRegion> memory;  // drm-total-* when given, else drm-memory-*
};

// Empty when the text is not a DRM client's fdinfo (no drm-driver line).
std::optional<DrmClient> ParseDrmFdinfo(std::string_view text);

// The DRM clients of one process; several descriptors of one client (same
// pdev and client id) count once.
std::vector<DrmClient> ReadProcessDrmClients(const ProcessHandle& process);

}  // namespace vantorix::platform
