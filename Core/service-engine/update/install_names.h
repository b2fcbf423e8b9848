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

// The services the updater may stop and start: the product's own.
bool IsProductService(std::string_view name);

}  // namespace Vantorix
