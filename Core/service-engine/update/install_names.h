#pragma once
// The one table from the product's Windows file names, as manifests, plans
// and version reports use them, to the Linux installation: each name's path
// relative to the installation folder (the parent of bin/).
// Pure; any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace Vantorix {

// "VantorixService.exe" -> "bin/vantorix-service", ...; letter case ignored.
// Empty for a name the product does not install.
std::optional<std::filesystem::path> InstalledRelativePath(std::string_view windows_name);

// The product's own services: the service itself and the sensor program's.
inline constexpr const char* kOwnServiceName = "VantorixService";
inline constexpr const char* kSensorServiceName = "VantorixLHMService";

// The services the updater may stop and start: the product's own.
bool IsProductService(std::string_view name);

}  // namespace Vantorix
