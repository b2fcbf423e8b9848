#pragma once
// The version text of one of the product's files, for the version overview
// when the registry records none. Linux files carry no version resource, so:
// the product's own programs (present in the installation) carry the build's
// version; smartctl and the libraries carry the version of the installed
// Debian package that lists the file the service uses (the installation's
// own copy, else smartctl on the system path, else the library this process
// has loaded); a file that is absent, or that no package lists, has none.
//
// Thread-safe. Package look-ups are kept per file and its modification time.
// Raises std::filesystem::filesystem_error when a file's existence cannot be
// determined (other than its absence).

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorix::service {

// windows_name: a name of the install table ("VantorixService.exe",
// "smartctl64.exe", "jsoncpp.dll" ...); empty for any other name.
std::string GetFileVersionString(const std::filesystem::path& install_dir, std::string_view windows_name);

}  // namespace vantorix::service
