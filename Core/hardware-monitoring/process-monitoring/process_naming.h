#pragma once
// How a process gets its name and path in the process table.
//
// The name is the kernel's comm from stat; when the executable's file name
// begins with it (comm is cut at 15 bytes), the whole file name is used. When
// the exe link cannot be read (kernel threads, no permission), a cut comm is
// completed from the first argument of cmdline when that begins with it.
//
// A service host ("svchost.exe", any case, run through a Windows
// compatibility layer) whose executable lies outside the system folders
// ("\system32\svchost.exe", "\syswow64\svchost.exe", either separator, any
// case) is marked in its name: kSuspiciousNamePrefix + name. Only a read
// executable path is tested; without one the name stays plain.

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/proc_process.h"

namespace vantorix::hardware {

inline constexpr std::string_view kSuspiciousNamePrefix = "?????? SUSPICIOUS: ";

// The name without kSuspiciousNamePrefix.
std::string_view UnmarkedName(std::string_view name);

struct ProcessNaming {
  std::string name;
  std::string executable_path;  // empty when the exe link cannot be read
};

ProcessNaming NameProcess(const platform::ProcessHandle& handle, const platform::ProcStat& stat);

// Pure part of NameProcess: comm, exe link target (may be empty), argv[0] (may be empty).
ProcessNaming NameFromParts(const std::string& comm, const std::string& exe, const std::string& argv0);

// Removes a trailing ".exe" (exact case) from names of at least 5 characters.
std::string StripExeSuffix(const std::string& name);

// "3D / 1h 5m 30s": engine name and running time (100-ns units) when it lies
// between 1 s and 365 days; the engine name alone otherwise.
std::string GpuEngineText(const std::string& engine_name, std::uint64_t running_time_100ns);

}  // namespace vantorix::hardware
