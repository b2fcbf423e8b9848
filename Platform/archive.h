#pragma once
// Expanding an archive (zip, tar and the other formats libarchive reads) into
// a folder, safely enough for packages from the network run as root.
//
// An archive is checked whole before anything is written: every entry must
// be a regular file or a folder (links, hard links, devices, FIFOs and
// sockets are refused), its name relative, without "..", and the entry count
// and the total of the announced sizes within the limits. Expansion then
// writes with libarchive's secure flags (no "..", no absolute names, no path
// through a symbolic link), without the archive's owners or special mode
// bits (files 0644, folders 0755), and counts the bytes actually written
// against the same total, so an archive whose headers lie stops there too.
// The destination must be an existing folder; a refused or failed archive
// may leave part of its files in it (callers use a fresh temporary folder
// and remove it).
//
// Thread safety: every call may run on any thread; each expansion runs on a
// thread of its own with a working folder of its own (the process's is never
// changed).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vantorix::platform {

struct ArchiveLimits {
  std::size_t max_entries = 5000;
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
};

enum class ArchiveStatus {
  kOk,
  kUnreadable,      // not an archive libarchive can read (or the file cannot be opened)
  kUnsafeEntry,     // a link, device or other special entry, or a name that leaves the folder
  kTooManyEntries,  // more entries than max_entries
  kTooLarge,        // more bytes than max_total_bytes
  kWriteFailed,     // the destination could not be written
};

struct ArchiveResult {
  ArchiveStatus status = ArchiveStatus::kUnreadable;
  std::string detail;  // the offending entry's name or libarchive's message
  std::size_t entries = 0;
  std::uint64_t bytes = 0;

  bool Ok() const { return status == ArchiveStatus::kOk; }
};

// "ok", "unreadable", "unsafe entry", ...
const char* ArchiveStatusName(ArchiveStatus status);

// True for an entry name that stays inside a folder: not empty, relative, no
// ".." component, no NUL.
bool IsSafeArchiveEntryName(const std::string& name);

ArchiveResult ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             const ArchiveLimits& limits = {});

}  // namespace vantorix::platform
