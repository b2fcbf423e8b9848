/*
 * Decides whether a file may be run or read as data, judging by who owns and who can write the
 * file and its folder. Both public functions share IsTrustedFile and differ only in the demand for
 * an execute bit. A refusal can carry a short reason, while success leaves the caller's string
 * untouched.
 */
#include "Platform/executable_trust.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vantorix::platform {
namespace {

// Accepts root or the effective user as owner and no write bit for group or others: 0755 passes,
// 0775 does not.
bool OwnedSafely(const struct stat& info) {
  const bool owner_ok = info.st_uid == 0 || info.st_uid == ::geteuid();
  return owner_ok && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsTrustedFile(const std::filesystem::path& path, bool needs_execute, std::string* reason) {
  const auto refuse = [reason](const char* why) {
    if (reason != nullptr) *reason = why;
    return false;
  };
  try {
    // The file itself may be a link (Debian's merged /usr); what is checked is
    // what would be read or run, and the folder that holds it.
    std::error_code ec;
    // Resolving links first makes parent_path() the folder of the real file, not that of the link.
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec) return refuse("the file cannot be found");
    struct stat file {};
    struct stat folder {};
    if (::stat(resolved.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return refuse("it is not a regular file");
    if (!OwnedSafely(file)) return refuse("the file may be written by others");
    if (::stat(resolved.parent_path().c_str(), &folder) != 0 || !OwnedSafely(folder)) {
      return refuse("its folder may be written by others");
    }
    // One execute bit of the three is enough.
    if (needs_execute && (file.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      return refuse("the file is not executable");
    }
    return true;
  } catch (const std::exception&) {
    // An exception, such as a failed allocation, counts as a refusal and does not reach the
    // caller.
    return refuse("it cannot be checked");
  }
}

}  // namespace

bool IsTrustedExecutable(const std::filesystem::path& path, std::string* reason) {
  return IsTrustedFile(path, true, reason);
}

bool IsTrustedDataFile(const std::filesystem::path& path, std::string* reason) {
  return IsTrustedFile(path, false, reason);
}

}  // namespace vantorix::platform
