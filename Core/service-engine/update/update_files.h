#pragma once
// The file operations that put verified packages in place, shared by the
// service and the updater program.
//
// Backups lie beside what they replace, named with ".bak" appended (only the
// latest is kept); a replaced file is staged as ".tmp" beside its target and
// renamed onto it, so the target is always either the old or the new file.
// A replaced file keeps the target's permission bits (an executable stays
// executable). A failed folder replacement puts the old folder back.
// Packages ending in ".zip" expand through the archive facility
// (Platform/archive.h: regular files and folders only, nothing outside the
// destination, capped); a zip it cannot read is tried with tar, run by
// argument vector, whose output is checked the same way afterwards. Every
// failure is logged (SERVICE_ENGINE) and returned as false.
//
// Thread safety: no state; the operations of one target must not run at once.

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace Vantorix
