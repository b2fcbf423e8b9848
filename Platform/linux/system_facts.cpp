/*
 * Finds the host name, the effective user's name and the hardware address of a preferred wired
 * interface. Kernel files are located through SysPath and read with the sysfs helpers; gethostname
 * is the fallback for the host name. Each lookup returns an empty string when it finds nothing,
 * and none keeps state.
 */
#include "Platform/system_facts.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "Platform/ascii_text.h"
#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {
namespace {

std::string FirstLine(const std::filesystem::path& path) {
  return linux_backend::Trim(linux_backend::ReadLine(path).value_or(std::string()));
}

}  // namespace

std::string HostName() {
  std::string name = FirstLine(SysPath("proc/sys/kernel/hostname"));
  if (!name.empty()) return name;
  char buffer[256] = {};
  // Holding back one byte of the zeroed buffer keeps the name terminated even if it is truncated.
  if (::gethostname(buffer, sizeof(buffer) - 1) == 0) return buffer;
  return {};
}

std::string CurrentUserName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when no entry exists, so result must be checked. pw_name points into
  // buffer and is copied into the returned string before buffer is destroyed.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_name != nullptr) {
    return result->pw_name;
  }
  return {};
}

std::string PrimaryEthernetAddress() {
  namespace fs = std::filesystem;
  struct Candidate {
    bool physical;
    long index;
    std::string address;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  const fs::path net = SysPath("sys/class/net");
  for (const auto& entry : fs::directory_iterator(net, ec)) {
    const fs::path dir = entry.path();
    if (dir.filename() == "lo") continue;
    if (FirstLine(dir / "type") != "1") continue;  // ARPHRD_ETHER
    // Wireless adapters report type 1 as well, so the type check alone would let them in.
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) continue;
    const std::string address = ToLowerAscii(FirstLine(dir / "address"));
    if (address.empty() || address == "00:00:00:00:00:00") continue;
    const long index = static_cast<long>(linux_backend::ReadInt(dir / "ifindex").value_or(0));
    candidates.push_back({fs::exists(dir / "device", ec), index, address});
  }
  // Interfaces with a device link win over those without, and the lower index decides within each
  // group: a linked interface with index 3 beats an unlinked one with index 2.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.physical != b.physical) return a.physical;
    return a.index < b.index;
  });
  return candidates.empty() ? std::string() : candidates.front().address;
}

}  // namespace vantorix::platform
