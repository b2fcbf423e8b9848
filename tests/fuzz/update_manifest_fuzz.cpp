// An update feed's manifest.pb, and what the service derives from each of
// its components: the download address and cache name, the installed
// version rule and the install target, which must never leave the
// installation folder.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Core/service-engine/update/handoff_plan.h"
#include "Core/service-engine/update/install_names.h"
#include "Core/service-engine/update/update_feed.h"
#include "Core/service-engine/update/update_version.h"
#include "proto/update_manifest.pb.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

bool Inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path normal = path.lexically_normal();
  auto p = normal.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == normal.end() || *p != *f) return false;
  }
  return p != normal.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantorix::update::Manifest manifest;
  if (!manifest.ParseFromArray(data, static_cast<int>(size))) return 0;
  const std::filesystem::path install("/opt/vantorix");
  for (const vantorix::update::Component& component : manifest.components()) {
    (void)Vantorix::PackageCacheName(component);
    (void)Vantorix::UrlFileName(component.package_url());
    (void)Vantorix::JoinUrl("https://feed.invalid/main/", component.package_url());
    (void)Vantorix::IsNewerVersion(component.version(), "1.0.0");
    (void)Vantorix::InstalledRelativePath(component.install().target());
    const std::optional<std::filesystem::path> target =
        Vantorix::ResolveInstallTarget(component.install().target(), install);
    if (target && !Inside(*target, install)) std::abort();
  }
  return 0;
}
