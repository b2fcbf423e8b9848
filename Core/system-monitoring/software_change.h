#pragma once
// The records of the installed-software monitor: one installed program and
// one detected change.

#include <cstdint>
#include <string>

namespace Vantorix::SystemMonitoring {

struct SoftwareInfo {
  std::string name;
  std::string version;
  std::string publisher;
  std::string install_location;
  std::int64_t size_bytes = 0;
};

struct SoftwareChange {
  std::string change_id;       // 32 lower-case hexadecimal digits
  std::int64_t timestamp = 0;  // Unix seconds, one value for all changes of one scan
  std::string change_type;     // "install", "update" or "uninstall"
  std::string software_name;
  std::string version_before;  // empty for an install
  std::string version_after;   // empty for an uninstall
  std::string publisher;
  std::int64_t size_bytes = 0;
  std::string install_location;  // empty for an uninstall
};

}  // namespace Vantorix::SystemMonitoring
