#pragma once
// The list of installed programs, in place of the Uninstall keys of the
// registry: one entry per installed dpkg package (var/lib/dpkg below the
// system root). Thread-safe; never throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorix::platform {

struct InstalledProgram {
  std::string key_name;                 // the package name (the sub-key name of the registry form)
  std::string display_name;             // the package name
  std::string display_version;          // Version
  std::string publisher;                // Maintainer
  std::string install_location;         // dpkg keeps none: empty
  std::string install_date;             // YYYYMMDD of the package's file list, empty when unknown
  std::int64_t estimated_size_kib = 0;  // Installed-Size
};

struct InstalledSoftwareList {
  bool readable = false;                   // the status database could be read
  std::vector<InstalledProgram> programs;  // status-file order
  std::size_t malformed_entries = 0;       // skipped, the rest still listed
};

InstalledSoftwareList ListInstalledSoftware();

}  // namespace vantorix::platform
