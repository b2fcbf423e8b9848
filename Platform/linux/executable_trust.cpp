#include "Platform/executable_trust.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vantorix::platform {
namespace {

bool OwnedSafely(const struct stat& info) {
  const bool owner_ok = info.st_uid == 0 || info.st_uid == ::geteuid();
  return owner_ok && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsTrustedFile(const std::filesystem::path& path, bool needs_execute) {
  try {
    // The file itself may be a link (Debian's merged /usr); what is checked is
    // what would be read or run, and the folder that holds the name.
    const std::filesystem::path resolved = std::filesystem::canonical(path);
    struct stat file {};
    struct stat folder {};
    if (::stat(resolved.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    if (needs_execute && (file.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
    if (!OwnedSafely(file)) return false;
    if (::stat(resolved.parent_path().c_str(), &folder) != 0 || !OwnedSafely(folder)) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool IsTrustedExecutable(const std::filesystem::path& path) { return IsTrustedFile(path, true); }

bool IsTrustedDataFile(const std::filesystem::path& path) { return IsTrustedFile(path, false); }

}  // namespace vantorix::platform
