/*
 * Decides where system files are looked up and where the platform layer keeps its own data. Two
 * roots sit in one mutex-guarded store; each comes from the environment on first use unless its
 * setter ran before, and is then reused. The folder functions build on the platform root, or on
 * fixed system paths when it is empty, while SysPath places a relative path below the system root.
 */
#include "Platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace vantorix::platform {
namespace {

struct Roots {
  std::mutex mutex;  // guards both optionals
  std::optional<std::filesystem::path> system;
  std::optional<std::filesystem::path> platform;
};

Roots& GetRoots() {
  // Built on the first call, which the language makes thread-safe, so code running during static
  // initialisation can use it too.
  static Roots roots;
  return roots;
}

std::filesystem::path FromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset.
  if (value != nullptr && *value != '\0') return value;
  return fallback;
}

}  // namespace

std::filesystem::path SystemRoot() {
  Roots& roots = GetRoots();
  std::lock_guard lock(roots.mutex);
  // Once filled, later changes to the environment variable have no effect.
  if (!roots.system) roots.system = FromEnv("VANTORIX_SYSROOT", "/");
  return *roots.system;
}

void SetSystemRoot(const std::filesystem::path& root) {
  Roots& roots = GetRoots();
  std::lock_guard lock(roots.mutex);
  roots.system = root.empty() ? std::filesystem::path("/") : root;
}

std::filesystem::path SysPath(std::string_view relative) { return JoinSubPath(SystemRoot(), relative); }

std::filesystem::path PlatformRoot() {
  Roots& roots = GetRoots();
  std::lock_guard lock(roots.mutex);
  if (!roots.platform) roots.platform = FromEnv("VANTORIX_PLATFORM_ROOT", "");
  return *roots.platform;
}

void SetPlatformRoot(const std::filesystem::path& root) {
  Roots& roots = GetRoots();
  std::lock_guard lock(roots.mutex);
  // An empty root is stored too and counts as set: the environment is not asked again and the
  // folder functions use their fixed paths.
  roots.platform = root;
}

std::filesystem::path ProgramDataFolder() {
  const auto root = PlatformRoot();
  return root.empty() ? std::filesystem::path("/var/lib") : root / "ProgramData";
}

std::filesystem::path RegistryFolder() {
  const auto root = PlatformRoot();
  return root.empty() ? std::filesystem::path("/var/lib/vantorix-platform/registry") : root / "registry";
}

std::filesystem::path ServicesFolder() {
  const auto root = PlatformRoot();
  return root.empty() ? std::filesystem::path("/var/lib/vantorix-platform/services") : root / "services";
}

std::filesystem::path PipeFolder() {
  const auto root = PlatformRoot();
  return root.empty() ? std::filesystem::path("/run/vantorix") : root / "pipes";
}

// Drops empty, "." and ".." parts, so a leading slash cannot replace base. ".." is skipped, not
// resolved: "a/../b" gives base/a/b.
std::filesystem::path JoinSubPath(const std::filesystem::path& base, std::string_view sub_path) {
  std::filesystem::path result = base;
  std::size_t start = 0;
  while (start <= sub_path.size()) {
    std::size_t end = sub_path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = sub_path.size();
    std::string_view part = sub_path.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") result /= std::string(part);
    start = end + 1;
  }
  return result;
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace vantorix::platform
