#pragma once
// Where the platform layer reads system facts and keeps its own state.
//
// System root (VANTORIX_SYSROOT, default "/"): every Linux backend reads
// proc/, sys/, etc/ and var/lib/dpkg/ below it, so tests point it at fixture trees.
// Platform root (VANTORIX_PLATFORM_ROOT): the stand-ins for ProgramData, the
// registry store, the service database and the pipe folder. Unset, they are the
// system locations (/var/lib, /var/lib/vantorix-platform/..., /run/vantorix);
// set to R, they are R/ProgramData, R/registry, R/services and R/pipes.
//
// The roots are read from the environment on first use; SetSystemRoot and
// SetPlatformRoot override them (tests). All functions are thread-safe.

#include <filesystem>
#include <string_view>

namespace vantorix::platform {

std::filesystem::path SystemRoot();
void SetSystemRoot(const std::filesystem::path& root);

// SystemRoot() joined with a relative path written with '/' ("proc/meminfo").
std::filesystem::path SysPath(std::string_view relative);

// Empty when no platform root is set.
std::filesystem::path PlatformRoot();
void SetPlatformRoot(const std::filesystem::path& root);

// The ProgramData known folder.
std::filesystem::path ProgramDataFolder();
std::filesystem::path RegistryFolder();
std::filesystem::path ServicesFolder();
std::filesystem::path PipeFolder();

// Joins a sub-path written with '\' or '/' component by component
// ("Vantorix\\database" -> base/Vantorix/database). Empty, "." and ".."
// components are dropped, so a sub-path never leaves the base.
std::filesystem::path JoinSubPath(const std::filesystem::path& base, std::string_view sub_path);

// This executable's own path (/proc/self/exe); empty when it cannot be read.
std::filesystem::path ExecutablePath();

}  // namespace vantorix::platform
