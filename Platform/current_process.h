#pragma once
// Facts about this process, its limit on open descriptors and its heap.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

std::uint32_t CurrentProcessId() noexcept;
// The user whose rights this process acts with (the effective user id).
std::uint32_t EffectiveUserId() noexcept;

// This process's environment now, "NAME=value" each, in its order (to hand
// on to a child whole).
std::vector<std::string> CurrentEnvironment();

// The first shared library mapped into this process whose file name begins
// with file_name_prefix ("libjsoncpp.so"), from this process's own memory map
// (never below the system root); empty when none is.
std::filesystem::path LoadedLibraryPath(std::string_view file_name_prefix);

// Hands memory the allocator holds free back to the system (after a burst of
// work has ended), so the resident size follows what is in use. Cheap enough
// for once every few seconds, not for every call.
void ReturnFreeMemoryToSystem() noexcept;

// The limit on open descriptors (RLIMIT_NOFILE); values above 2^63 mean unlimited.
struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

std::optional<DescriptorLimit> GetDescriptorLimit() noexcept;

// What RaiseDescriptorLimit did.
struct DescriptorLimitRaise {
  DescriptorLimit before;
  DescriptorLimit after;
  int error = 0;  // errno of the failed getrlimit/setrlimit; 0 on success
};

// Raises the soft limit on open descriptors to the hard limit (a process may
// always do so); nothing changes when they are equal. Descriptors above 1023
// are then possible: nothing of this process may use select(2).
DescriptorLimitRaise RaiseDescriptorLimit() noexcept;

// How many descriptors this process holds now (the entries of /proc/self/fd,
// never below the system root: these are this process's own). Empty when
// they cannot be counted, e.g. with no descriptor free for the listing.
std::optional<std::uint64_t> OpenDescriptorCount() noexcept;

// True for the errors that mean no descriptor was free (EMFILE: this
// process's limit; ENFILE: the system's).
bool IsDescriptorExhaustion(int error) noexcept;

// Caps the C library's heap arenas at `arenas` (glibc M_ARENA_MAX). Left to
// itself glibc gives each thread that allocates under contention an arena of
// its own, up to eight per processor, each holding freed memory of its own:
// a service of many mostly idle threads pays megabytes for it. Call before
// threads start. A MALLOC_ARENA_MAX in the environment wins; false then, or
// when the C library refuses.
bool LimitHeapArenas(int arenas) noexcept;

}  // namespace vantorix::platform
