/*
 * Answers two questions from fixed tables: which Linux path stands for a Windows file name, and
 * whether a service name belongs to the product.
 */
#include "Core/service-engine/update/install_names.h"

#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/product_names.h"
#include "Platform/ascii_text.h"

namespace Vantorix {
namespace {

using vantorix::platform::ToLowerAscii;

struct InstallName {
  const char* windows;
  const char* linux_path;
};

// The paths must stay relative, since joining an absolute one to the installation folder would
// discard that folder.
constexpr InstallName kNames[] = {
    {"Vantorix.exe", "bin/Vantorix"},
    {"VantorixService.exe", "bin/vantorix-service"},
    {"VantorixLHMService.exe", "bin/LHM/VantorixLHMService"},
    {"VantorixUpdater.exe", "bin/VantorixUpdater"},
    {"smartctl64.exe", "bin/smartctl"},
    {"jsoncpp.dll", "lib/libjsoncpp.so"},
    {"libprotobuf.dll", "lib/libprotobuf.so"},
};

constexpr const char* kProductServices[] = {kServiceName, kSensorServiceName};

}  // namespace

std::optional<std::filesystem::path> InstalledRelativePath(std::string_view windows_name) {
  // Both sides are lowered, so "SMARTCTL64.EXE" matches; the whole name is compared, so callers
  // strip folders first.
  const std::string wanted = ToLowerAscii(std::string(windows_name));
  for (const InstallName& name : kNames) {
    if (ToLowerAscii(name.windows) == wanted) return std::filesystem::path(name.linux_path);
  }
  return std::nullopt;
}

bool IsProductService(std::string_view name) {
  for (const char* service : kProductServices) {
    // Unlike the file names, service names must match in case.
    if (name == service) return true;
  }
  return false;
}

}  // namespace Vantorix
