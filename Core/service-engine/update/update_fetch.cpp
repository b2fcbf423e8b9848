// The manager's side of the update feed: the manifest, the packages and their
// check.

#include <system_error>

#include <fmt/format.h>

#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"
#include "Platform/safe_file.h"
#include "proto/update_manifest.pb.h"

namespace Vantorix {
namespace {

using vantorix::platform::ToLowerAscii;

// The manifest carries the digest as raw bytes, not as text, so 64 hexadecimal characters would be
// refused by the length check.
constexpr std::size_t kSha256Bytes = 32;
// 16 << 20 is 16,777,216 bytes. The manifest comes with no size announced in advance, so this cap
// bounds what is read into memory.
constexpr std::uint64_t kMaxManifestBytes = 16u << 20;

// The result is never null: with no configuration loaded, callers get a default-constructed one
// and can dereference it without a test.
std::shared_ptr<const ServiceConfig> Settings() {
  std::shared_ptr<const ServiceConfig> config = ConfigManager::GetInstance().GetConfig();
  return config ? config : std::make_shared<const ServiceConfig>();
}

void PublishQuietly(UpdateManager& manager, const std::string& message, const std::string& label, double progress) {
  try {
    manager.PublishLabelled(UpdateStage::downloading, message, label, progress);
  } catch (...) {
    // A progress record never stops a download.
  }
}

// What every package needs before it is fetched or trusted: a 32-byte digest
// and a size, since the unsigned manifest's digest is the only proof of the
// bytes.
bool HasIntegrityFields(const vantorix::update::Component& component, const std::string& label) {
  if (component.sha256().size() != kSha256Bytes) {
    VLOG_WARN(SERVICE_ENGINE, "Component {} has invalid SHA256 length", label);
    return false;
  }
  // A size field absent from the manifest also reads as 0, so a component that leaves it out is
  // refused here too.
  if (component.size() == 0) {
    VLOG_WARN(SERVICE_ENGINE, "Component {} has no package size", label);
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path UpdateManager::UpdatesDir() const { return UpdatesFolder(); }

void UpdateManager::SetDownloadLimits(const DownloadLimits& limits) {
  std::lock_guard lock(mutex_);
  download_limits_ = limits;
}

// Callers work on a copy taken under the lock. Limits changed during a fetch therefore apply from
// the next fetch on, and the mutex is not held while downloading.
DownloadLimits UpdateManager::GetDownloadLimits() const {
  std::lock_guard lock(mutex_);
  return download_limits_;
}

// Feed roots are tried in order, and the first one that delivers readable bytes decides the
// result. Bytes that do not parse end the load with nullopt; the remaining roots are tried only
// when a manifest could not be fetched or read.
std::optional<vantorix::update::Manifest> UpdateManager::LoadManifest() {
  const std::shared_ptr<const ServiceConfig> config = Settings();
  const DownloadLimits limits = GetDownloadLimits();
  // The check runs on a thread the service does not wait for: its stop (the
  // shut-down mute) ends the manifest download instead of leaving it to run
  // into a stopped service. Package downloads of a run are left alone, as
  // the stop neither aborts nor waits for an update in progress.
  const DownloadCancel stopping = [this] { return ShutdownMuted(); };
  for (const std::string& root : FeedRoots(*config)) {
    const std::string address = AppendCacheBuster(JoinUrl(root, "manifest.pb"));
    std::filesystem::path local;
    std::optional<std::string> bytes;
    if (FetchToFolder(address, UpdateCacheDir(), "manifest.pb", &local, {}, limits, 0, stopping)) {
      // A failed read, like a failed download, leaves bytes empty, so both take the same path to
      // the next root.
      bytes = vantorix::platform::ReadRegularFileText(local, kMaxManifestBytes);
    }
    if (!bytes) {
      // Tested before moving on, because a download ended by the stop looks like an unreachable
      // feed; without this the remaining roots would be tried during shut-down.
      if (ShutdownMuted()) {
        VLOG_INFO(SERVICE_ENGINE, "Update check ended at {}: the service is stopping", address);
        return std::nullopt;
      }
      VLOG_WARN(SERVICE_ENGINE, "Remote manifest unavailable at {} (trying next)", address);
      continue;
    }
    vantorix::update::Manifest manifest;
    if (!manifest.ParseFromString(*bytes)) {
      VLOG_ERROR(SERVICE_ENGINE, "Failed to parse manifest protobuf");
      return std::nullopt;
    }
    const std::string channel = ToLowerAscii(manifest.channel());
    const std::string configured = ToLowerAscii(config->update_channel);
    // Letter case is ignored and an empty name on either side skips the comparison. A mismatch is
    // only logged: the manifest is still returned.
    if (!channel.empty() && !configured.empty() && channel != configured) {
      VLOG_WARN(SERVICE_ENGINE, "Manifest channel '{}' does not match configured channel '{}'", channel, configured);
    }
    return manifest;
  }
  VLOG_ERROR(SERVICE_ENGINE, "Remote manifest not available (no update feed reachable)");
  return std::nullopt;
}

// Fetches the package into the cache and sets local_package only on success. True means fetched,
// not verified: the caller must still pass the path to ValidateSha256, as HandOff does.
bool UpdateManager::EnsureLocalPackage(const vantorix::update::Component& component,
                                       std::filesystem::path& local_package) {
  const std::string label = ComponentLabel(component);
  if (!HasIntegrityFields(component, label)) return false;
  const DownloadLimits limits = GetDownloadLimits();
  const std::filesystem::path cache = UpdateCacheDir();
  const std::string name = PackageCacheName(component);
  // The callback swallows exceptions so that a failing progress record cannot unwind through the
  // fetch. It holds its own copy of the label.
  const DownloadProgress progress = [this, label](std::uint64_t received, std::uint64_t total) {
    try {
      PublishDownloadProgress(label, received, total);
    } catch (...) {
    }
  };
  const std::string& url = component.package_url();
  std::filesystem::path fetched;
  // An absolute address is used exactly as given and has no fallback. Anything else is taken as
  // relative to the feed roots, each tried in turn with a cache buster added.
  const bool absolute = StartsWithIgnoreCase(url, "http://") || StartsWithIgnoreCase(url, "https://");
  if (absolute) {
    PublishQuietly(*this, fmt::format("Downloading package from {}", url), label, 0.0);
    if (!FetchToFolder(url, cache, name, &fetched, progress, limits, component.size())) {
      VLOG_ERROR(SERVICE_ENGINE, "Failed to download package from {}", url);
      return false;
    }
  } else {
    // Stays false when there are no feed roots at all, so an empty list ends as a failure as well.
    bool done = false;
    for (const std::string& root : FeedRoots(*Settings())) {
      const std::string address = AppendCacheBuster(JoinUrl(root, url));
      PublishQuietly(*this, fmt::format("Downloading package from {}", address), label, 0.0);
      if (FetchToFolder(address, cache, name, &fetched, progress, limits, component.size())) {
        done = true;
        break;
      }
      VLOG_WARN(SERVICE_ENGINE, "Package not available at {} (trying next)", address);
    }
    if (!done) {
      VLOG_ERROR(SERVICE_ENGINE, "Package '{}' not available from remote feed(s)", url);
      return false;
    }
  }
  PublishQuietly(*this, fmt::format("Package fetched: {}", fetched.filename().string()), label, 1.0);
  local_package = fetched;
  return true;
}

// Compares the size first, so a truncated or overlong file is refused without being hashed. A
// mismatch is not logged here; HandOff logs it.
bool UpdateManager::ValidateSha256(const vantorix::update::Component& component,
                                   const std::filesystem::path& local_package) const {
  const std::string label = ComponentLabel(component);
  if (!HasIntegrityFields(component, label)) return false;
  const auto identity = vantorix::platform::StatRegularFile(local_package);
  if (!identity || static_cast<std::uint64_t>(identity->size_bytes) != component.size()) return false;
  std::string digest;
  if (!Sha256File(local_package, &digest)) return false;
  // Both sides are lower-case hexadecimal text: the 32 raw bytes become 64 characters, with bytes
  // 0x0A 0xFF written as "0aff".
  return digest == LowerHex(component.sha256());
}

}  // namespace Vantorix
