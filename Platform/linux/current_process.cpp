/*
 * Answers questions about the running process from libc and /proc, and adjusts its descriptor
 * limit and malloc behaviour. Nothing is cached: each call asks the system afresh. A failed system
 * call comes back as an empty result, false or an errno value.
 */
#include "Platform/current_process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <malloc.h>

extern char** environ;

namespace vantorix::platform {

std::uint32_t CurrentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t EffectiveUserId() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> variables;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    variables.emplace_back(*variable);
  }
  return variables;
}

std::filesystem::path LoadedLibraryPath(std::string_view file_name_prefix) {
  // Each mapping line ends in the mapped file's absolute path, when it has one.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    // Anonymous mappings and names such as [heap] hold no slash and are skipped.
    if (slash == std::string::npos) continue;
    const std::filesystem::path path = line.substr(slash);
    // The prefix is matched against the file name alone, so "libc.so" finds /usr/lib/libc.so.6.
    // The first match in address order wins.
    if (path.filename().string().starts_with(file_name_prefix)) return path;
  }
  return {};
}

void ReturnFreeMemoryToSystem() noexcept { ::malloc_trim(0); }

std::optional<DescriptorLimit> GetDescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return DescriptorLimit{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

DescriptorLimitRaise RaiseDescriptorLimit() noexcept {
  DescriptorLimitRaise result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.before = {static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
  result.after = result.before;
  if (limit.rlim_cur == limit.rlim_max) return result;
  // A process may raise its soft limit up to the hard one without privileges; going past that
  // would need them.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  // Reached once setrlimit has succeeded; on failure, after still equals before.
  result.after.soft = result.after.hard;
  return result;
}

std::optional<std::uint64_t> OpenDescriptorCount() noexcept {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", leaving one numeric entry per open descriptor.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open the listing shows four entries, and 3 is returned.
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

bool IsDescriptorExhaustion(int error) noexcept { return error == EMFILE || error == ENFILE; }

bool LimitHeapArenas(int arenas) noexcept {
  // A limit set in the environment takes precedence; false then means nothing was changed.
  if (arenas <= 0 || std::getenv("MALLOC_ARENA_MAX") != nullptr) return false;
  return ::mallopt(M_ARENA_MAX, arenas) == 1;
}

}  // namespace vantorix::platform
