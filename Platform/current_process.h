#pragma once
// Facts about this process, and its limit on open descriptors.

#include <cstdint>
#include <optional>

namespace vantorix::platform {

std::uint32_t CurrentProcessId() noexcept;
// The user whose rights this process acts with (the effective user id).
std::uint32_t EffectiveUserId() noexcept;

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

// True for the errors that mean no descriptor was free (EMFILE: this
// process's limit; ENFILE: the system's).
bool IsDescriptorExhaustion(int error) noexcept;

}  // namespace vantorix::platform
