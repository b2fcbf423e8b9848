#pragma once
// The operating system's name, build and architecture, in place of
// RtlGetVersion/GetVersionEx: the name from SysPath("etc/os-release")
// (PRETTY_NAME, else NAME and VERSION_ID), the build and the architecture
// from uname(2) (kernel release, machine). Thread-safe; never throws.

#include <string>
#include <string_view>

namespace vantorix::platform {

struct OsVersion {
  std::string name;          // "Debian GNU/Linux 12 (bookworm)"; "Linux" when os-release is unreadable
  std::string build;         // kernel release, "6.1.0-13-amd64"; empty when uname fails
  std::string architecture;  // "x86_64", "aarch64"; empty when uname fails
};

OsVersion GetOsVersion();

// The display name of an os-release text; empty when it names none.
std::string ParseOsReleaseName(std::string_view text);

}  // namespace vantorix::platform
