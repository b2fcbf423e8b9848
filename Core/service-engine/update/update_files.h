#pragma once
// The file operations that put verified packages in place, shared by the
// service and the updater program.
//
// Backups lie beside what they replace, named with ".bak" appended (only the
// latest is kept); a replaced file is staged as ".tmp" beside its target and
// renamed onto it, so the target is always either the old or the new file.
// A replaced file keeps the target's permission bits (an executable stays
// executable); anything under the staged name is removed first, so no link
// there is written through. A folder swapped in takes the old folder's mode
// (0755 when there was none); a failed folder replacement puts the old
// folder back. A package file expands through the archive facility
// (Platform/archive.h: regular files and folders only, nothing outside the
// destination, capped), whatever its name; one it cannot read is tried with
// tar, run by argument vector, whose output is checked the same way
// afterwards, and a file neither can read fails (a package folder is copied).
// Every failure is logged (SERVICE_ENGINE) and returned as false.
//
// Thread safety: no state; the operations of one target must not run at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/archive.h"

namespace Vantorix {

bool CopyFileWithBackup(const std::filesystem::path& source, const std::filesystem::path& target);
bool ReplaceDirectoryWithBackup(const std::filesystem::path& source, const std::filesystem::path& target);
bool ExtractPackage(const std::filesystem::path& package, const std::filesystem::path& destination,
                    const vantorix::platform::ArchiveLimits& limits = {});
// The tar fallback alone (tests): tar -xf archive -C destination, then the check.
bool ExpandArchiveWithTar(const std::filesystem::path& archive, const std::filesystem::path& destination,
                          const vantorix::platform::ArchiveLimits& limits = {});

// Removes every folder (not links) and regular file directly in the updates folder.
void RemoveUpdateSubfolders(const std::filesystem::path& updates_folder);
// Up to 10 attempts, 100 ms apart, making the tree writable between them.
bool RemoveDirectoryWithRetries(const std::filesystem::path& folder);

// Ends every process whose executable's base name equals the name (letter
// case ignored; a Windows name of the install table maps to its Linux
// file): SIGTERM, then after the wait SIGKILL, each only while the pid still
// belongs to the process found. False when a process could not be ended.
bool TerminateProcessesByName(const std::string& name, std::chrono::milliseconds wait);
// The live processes whose executable is this very file (an absolute path,
// as the kernel records it; a replaced file's " (deleted)" mark ignored).
std::vector<std::uint32_t> ProcessesRunning(const std::filesystem::path& executable);

}  // namespace Vantorix
