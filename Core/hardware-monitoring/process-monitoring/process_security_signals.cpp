/*
 * Collects evidence about a process and its executable, and reduces it to one verdict. The file
 * checks cover content scan, package ownership, entropy and digest; the process check looks at the
 * parent and the number of open handles. A digest can then be looked up in a DNS zone. The
 * functions share no state: a caller gathers their results in SecuritySignals and passes that to
 * DecideVerdict. Failures come back as ordinary values such as false, 0.0, an empty string or -1.
 */
#include "Core/hardware-monitoring/process-monitoring/process_security_signals.h"

#include <array>
#include <cmath>
#include <string_view>

#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"
#include "Platform/content_scan.h"
#include "Platform/dns_query.h"
#include "Platform/dpkg_database.h"
#include "Platform/file_digest.h"
#include "Platform/paths.h"
#include "Platform/process_behavior.h"
#include "Platform/safe_file.h"

namespace vantorix::hardware {
namespace {

using platform::ToLowerAscii;

constexpr std::size_t kBlockBytes = 8192;

// Vendors whose packaged files count as trusted. The distribution itself
// ("debian", "ubuntu": their maintainers' addresses carry the name) stands
// where the operating system's vendor stands on other platforms.
constexpr std::array<std::string_view, 9> kTrustedVendors{"microsoft", "google",   "mozilla", "adobe", "nvidia",
                                                          "intel",     "blizzard", "debian",  "ubuntu"};

// Only absolute paths reach the package check. Callers test the optional first and then its
// fields, since a result can be present without vouching for the file.
std::optional<platform::PackageProvenance> Provenance(const std::string& path, const KeepGoing& keep_going) {
  if (path.empty() || path.front() != '/') return platform::PackageProvenance{};
  return platform::VerifyPackageProvenance(path, keep_going);
}

}  // namespace

bool ScanFileWithAmsi(const std::string& path) {
  return platform::ScanFileContent(platform::SysPath(path)) != platform::ContentScanResult::kDetected;
}

bool VerifyAuthenticodeSignature(const std::string& path, const KeepGoing& keep_going) {
  const auto provenance = Provenance(path, keep_going);
  return provenance && provenance->listed && provenance->checksum_matches;
}

double CalculateFileEntropy(const std::string& path, const KeepGoing& keep_going) {
  std::array<std::uint64_t, 256> counts{};
  std::uint64_t total = 0;
  const auto status = platform::ReadRegularFileBlocks(platform::SysPath(path), kMaxExaminedBytes, kBlockBytes,
                                                      [&](std::span<const std::byte> block) {
                                                        // The test for an empty std::function comes first
                                                        // because calling one throws; without a callback the
                                                        // read simply runs on.
                                                        if (keep_going && !keep_going()) return false;
                                                        for (std::byte b : block)
                                                          ++counts[static_cast<unsigned char>(b)];
                                                        total += block.size();
                                                        return true;
                                                      });
  // Other statuses fall through, so a file cut off at kMaxExaminedBytes is judged by the bytes
  // counted so far. The total == 0 test also prevents a division by zero below.
  if (status == platform::FileReadStatus::kOpenFailed || status == platform::FileReadStatus::kNotRegular ||
      status == platform::FileReadStatus::kStopped || total == 0) {
    return 0.0;
  }
  double entropy = 0.0;
  for (std::uint64_t count : counts) {
    // Absent byte values must be skipped: log2(0) is minus infinity, and 0 times that is NaN,
    // which would spoil the sum.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(total);
    // Two byte values at p = 0.5 each add 0.5, giving 1.0; all 256 values equally frequent give
    // 8.0.
    entropy -= p * std::log2(p);
  }
  return entropy;
}

bool CheckProcessBehavior(std::uint32_t pid) {
  const auto facts = platform::ReadProcessBehaviorFacts(pid);
  if (!facts) return false;
  bool suspicious = false;
  if (facts->parent_pid != 0) {
    const std::string parent = ToLowerAscii(facts->parent_name);
    if ((parent == "cmd.exe" || parent == "powershell.exe") && !facts->parent_is_self) suspicious = true;
  }
  const std::uint32_t handles = facts->open_handle_count;
  // Exactly 5000 handles is only logged as elevated; 5001 raises the signal.
  if (handles > 5000) {
    suspicious = true;
    VLOG_INFO(Vantorix::SENSORS, "[SECURITY API] Unusually high handle count: {}", handles);
  } else if (handles > 2000) {
    VLOG_INFO(Vantorix::SENSORS, "[SECURITY API] Elevated handle count: {} (monitoring)", handles);
  }
  return suspicious;
}

bool CheckFileMetadata(const std::string& path, const KeepGoing& keep_going) {
  if (path.empty() || !platform::StatRegularFile(platform::SysPath(path))) return false;
  const auto provenance = Provenance(path, keep_going);
  if (!provenance || !provenance->listed || !provenance->checksum_matches) {
    if (path.find("\\Windows\\") == std::string::npos && path.find("/Windows/") == std::string::npos) {
      VLOG_INFO(Vantorix::SENSORS, "[SECURITY API] No version information found for: {}", path);
    }
    return false;
  }
  const std::string vendor = ToLowerAscii(provenance->maintainer);
  for (std::string_view trusted : kTrustedVendors) {
    // A substring match on the lower-cased maintainer, so "Ubuntu Developers" matches "ubuntu".
    if (vendor.find(trusted) != std::string::npos) return true;
  }
  return false;
}

std::string ComputeFileSha256(const std::string& path, const KeepGoing& keep_going) {
  platform::Digest sha(platform::DigestKind::kSha256);
  const auto status = platform::ReadRegularFileBlocks(platform::SysPath(path), kMaxExaminedBytes, kBlockBytes,
                                                      [&](std::span<const std::byte> block) {
                                                        if (keep_going && !keep_going()) return false;
                                                        sha.Update(block);
                                                        return sha.Ok();
                                                      });
  // Unlike the entropy, a digest of part of a file is useless, so anything but a complete read
  // gives an empty string.
  if (status != platform::FileReadStatus::kComplete) return {};
  return sha.FinalHex();
}

std::string MalwareHashQueryName(const std::string& hash, const std::string& zone) {
  // 64 digits become 32 + "." + 32; a hash of 63 digits or fewer stays one label.
  std::string name = hash.size() > 63 ? hash.substr(0, 32) + "." + hash.substr(32) : hash;
  return name + "." + zone;
}

int LookupMalwareHash(const std::string& hash, const std::string& zone, std::chrono::seconds timeout) {
  if (hash.empty() || zone.empty()) return -1;
  const auto answer = platform::QueryDnsA(MalwareHashQueryName(hash, zone), timeout);
  switch (answer.status) {
    case platform::DnsQueryStatus::kAnswered:
      // Only the first record counts, and it must be an A record (type 1) holding 127.0.0.2. Any
      // other answer is -1, not "unlisted", which takes a name error.
      if (!answer.records.empty() && answer.records.front().type == 1 &&
          answer.records.front().ipv4 == std::array<std::uint8_t, 4>{127, 0, 0, 2}) {
        return 0;
      }
      return -1;
    case platform::DnsQueryStatus::kNameError:
      return 1;
    case platform::DnsQueryStatus::kNoAnswer:
      break;
  }
  return -1;
}

std::string DecideVerdict(const SecuritySignals& s) {
  int signals = (!s.clean ? 1 : 0) + (!s.is_signed ? 1 : 0) + (s.entropy > 7.5 ? 1 : 0) + (s.behaviour ? 1 : 0) +
                (!s.trusted ? 1 : 0);
  int checks = 5;
  if (s.hash_computed && s.hash_answer != -1) {
    checks = 6;
    if (s.hash_answer == 0) ++signals;
  }
  // Integer division sets the limit: 5 / 2 allows one signal, 6 / 2 allows two. A file outside any
  // package is both unsigned and untrusted, so its two signals give 2 < 2, "SUSPICIOUS", without a
  // registry answer, but 2 < 3, "SAFE", when the registry says not listed. A detection or an
  // entropy above 7.5 decides alone, whatever the count.
  return s.clean && s.entropy <= 7.5 && signals < checks / 2 ? "SAFE" : "SUSPICIOUS";
}

}  // namespace vantorix::hardware
