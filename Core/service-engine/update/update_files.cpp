/*
 * Expands update packages, swaps files and folders into place, clears folders and finds or ends
 * running processes. Extraction tries the archive library first and falls back to tar, whose
 * result is walked and checked before it counts. Replacements keep the old content beside the
 * target and finish with a rename, so the slow or failing work happens before the target changes.
 * The copy, replace and extract functions turn filesystem exceptions into a logged false.
 * Processes are matched by their executable link, not by their command line.
 */
#include "Core/service-engine/update/update_files.h"

#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "Core/service-engine/update/install_names.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"
#include "Platform/proc_process.h"
#include "Platform/process_end.h"
#include "Platform/process_runner.h"
#include "Platform/safe_file.h"

namespace Vantorix {
namespace {

using vantorix::platform::ToLowerAscii;

namespace fs = std::filesystem;
namespace platform = vantorix::platform;

constexpr std::chrono::minutes kTarTimeLimit{10};
constexpr int kRemoveAttempts = 10;
constexpr std::chrono::milliseconds kRemovePause{100};
constexpr std::chrono::seconds kKillWait{5};
constexpr fs::perms kDefaultFolderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec;

// Appends to the last name instead of adding a path element: "bin/app" with ".bak" gives
// "bin/app.bak". The result lies in the same folder as the original, which lets the later renames
// stay within one folder.
fs::path WithSuffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// What tar left must pass the archive facility's rules too.
bool CheckExpandedTree(const fs::path& root, const platform::ArchiveLimits& limits, std::string* problem) {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  // Links to folders are not followed, so the walk stays inside the root. Errors throw, and
  // ExpandArchiveWithTar turns them into a failure.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The status of the entry itself is needed: a followed link would pass as the regular file it
    // points to.
    const fs::file_status status = it->symlink_status();
    // Folders count as well. The count rises before the test, so a limit of 3 accepts three
    // entries and refuses at the fourth.
    if (++entries > limits.max_entries) {
      *problem = "too many entries";
      return false;
    }
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      *problem = "not a regular file or folder: " + it->path().string();
      return false;
    }
    // A hard link to a file elsewhere looks like any regular file; only a link count above 1 shows
    // it. A count that cannot be read differs from 1 too and is refused.
    const std::optional<std::uint64_t> links = platform::HardLinkCount(it->path());
    const std::optional<platform::FileIdentity> file = platform::StatRegularFile(it->path());
    if (links != std::uint64_t{1} || !file) {
      *problem = "hard link: " + it->path().string();
      return false;
    }
    bytes += static_cast<std::uint64_t>(file->size_bytes);
    // Tested after each file, so a total equal to the limit passes: with a limit of 100, files of
    // 60 and 40 are accepted and one more byte is refused.
    if (bytes > limits.max_total_bytes) {
      *problem = "too large";
      return false;
    }
  }
  return true;
}

// Best effort: errors are not reported, as RemoveDirectoryWithRetries simply tries the removal
// again. The top folder is opened up first, since otherwise its entries could not be listed.
void MakeWritable(const fs::path& folder) {
  std::error_code error;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, error);
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The directory test follows links, so links are excluded separately; otherwise the mode of a
    // folder outside the tree could change. Each folder gets its permissions before the iterator
    // steps on and descends into it.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
}

// The executable link's path, without the kernel's " (deleted)".
std::string WithoutDeletedMark(const std::string& link) {
  std::string path = link;
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/app (deleted)" has 18 characters; cutting the 10 of the mark leaves "/opt/app". Text
  // that is nothing but the mark is kept, so the result is not emptied.
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string ExecutableBaseName(const std::string& link) {
  return fs::path(WithoutDeletedMark(link)).filename().string();
}

}  // namespace

// The new content is written in full under the staged name and only the final rename touches the
// target. A failure at any earlier step leaves the old file in place.
bool CopyFileWithBackup(const fs::path& source, const fs::path& target) {
  const fs::path staged = WithSuffix(target, ".tmp");
  try {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::optional<fs::perms> mode;
    if (fs::exists(target)) {
      const fs::path backup = WithSuffix(target, ".bak");
      std::error_code ignored;
      // Removed first so that a link under the backup name is not written through by the copy.
      fs::remove(backup, ignored);
      // A copy, not a rename, so the target stays present while the new file is being staged.
      fs::copy_file(target, backup, fs::copy_options::overwrite_existing);
      mode = fs::status(target).permissions();
    }
    // Whatever lies under the staged name goes first: a link there is never
    // written through.
    std::error_code ignored;
    fs::remove(staged, ignored);
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
    // Set before the rename, so the target never appears without its old permission bits. For a
    // new target the mode stays as the copy left it.
    if (mode) fs::permissions(staged, *mode);
    fs::rename(staged, target);
    return true;
  } catch (const fs::filesystem_error& e) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    VLOG_ERROR(SERVICE_ENGINE, "CopyFileWithBackup failed: {}", e.what());
    return false;
  }
}

// Moves the source instead of copying it, so the source path is gone after success. Both must lie
// on the same filesystem, because a rename cannot cross to another one; such a failure goes
// through the restore below.
bool ReplaceDirectoryWithBackup(const fs::path& source, const fs::path& target) {
  const fs::path backup = WithSuffix(target, ".bak");
  bool moved_aside = false;
  try {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::error_code ignored;
    // The folder swapped in is made by a private temporary folder (0700):
    // it takes the old folder's mode, 0755 when there was none, so what
    // other accounts could read before they still can.
    const fs::file_status old_status = fs::symlink_status(target, ignored);
    fs::permissions(source,
                    fs::is_directory(old_status) ? old_status.permissions() & fs::perms::mask : kDefaultFolderMode,
                    fs::perm_options::replace);
    if (fs::exists(target)) {
      // A folder cannot be renamed onto one that has contents, so the previous backup has to go
      // before the old folder takes its name.
      fs::remove_all(backup, ignored);
      fs::rename(target, backup);
      moved_aside = true;
    }
    // Clears what the existence test does not see, such as a link whose target is missing; a
    // folder cannot be renamed onto that.
    fs::remove_all(target, ignored);
    fs::rename(source, target);
    return true;
  } catch (const fs::filesystem_error& e) {
    // The old folder goes back, so a failed replacement never leaves the
    // target missing.
    if (moved_aside) {
      std::error_code restore;
      // Anything now under the target name would block the rename back. The error tested below is
      // the one left by that rename.
      fs::remove_all(target, restore);
      fs::rename(backup, target, restore);
      if (restore) {
        VLOG_ERROR(SERVICE_ENGINE, "ReplaceDirectoryWithBackup could not restore '{}' from its backup: {}",
                   target.string(), restore.message());
      }
    }
    VLOG_ERROR(SERVICE_ENGINE, "ReplaceDirectoryWithBackup failed: {}", e.what());
    return false;
  }
}

// On false the destination may still hold extracted files, as nothing is cleaned up here; callers
// must not use its contents. The tar options keep owners and exact modes recorded in the archive
// from being applied, which tar would otherwise do when run as root.
bool ExpandArchiveWithTar(const fs::path& archive, const fs::path& destination, const platform::ArchiveLimits& limits) {
  try {
    fs::create_directories(destination);
    platform::ProcessRunOptions options;
    options.time_limit = kTarTimeLimit;
    options.merge_stderr = true;
    // Never a shell: the names go to tar as arguments, whatever they hold.
    const platform::ProcessRunResult run = platform::RunProcess(
        {"tar", "--no-same-owner", "--no-same-permissions", "-xf", archive.string(), "-C", destination.string()},
        options);
    if (!run.started || run.timed_out) {
      VLOG_ERROR(SERVICE_ENGINE, "tar failed to launch for '{}'(dst='{}')", archive.string(), destination.string());
      return false;
    }
    // A run that did not exit normally fails whatever its exit code holds, and any non-zero code
    // counts as failure.
    if (!run.exited || run.exit_code != 0) {
      VLOG_ERROR(SERVICE_ENGINE, "tar exited with code {} for '{}'", run.exit_code, archive.string());
      return false;
    }
    std::string problem;
    if (!CheckExpandedTree(destination, limits, &problem)) {
      VLOG_ERROR(SERVICE_ENGINE, "tar extraction of '{}' refused: {}", archive.string(), problem);
      return false;
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    VLOG_ERROR(SERVICE_ENGINE, "tar extraction failed: {}", e.what());
    return false;
  }
}

bool ExtractPackage(const fs::path& package, const fs::path& destination, const platform::ArchiveLimits& limits) {
  try {
    std::error_code ignored;
    // A link to a folder is not taken as a package folder; it goes down the archive path.
    if (fs::is_directory(fs::symlink_status(package))) {
      // A copied package folder starts from an empty destination, so files of an earlier
      // extraction do not mix with it. Links inside the package are left out of the copy.
      fs::remove_all(destination, ignored);
      fs::create_directories(destination);
      fs::copy(package, destination,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::skip_symlinks);
      return true;
    }
    // A package file is an archive whatever its name: one the reader cannot
    // open fails, so a raw file never stands in for a folder's contents.
    fs::create_directories(destination);
    const platform::ArchiveResult result = platform::ExtractArchive(package, destination, limits);
    if (result.Ok()) return true;
    // Only an archive the library cannot read goes to tar; one it refused stays refused.
    if (result.status != platform::ArchiveStatus::kUnreadable) {
      VLOG_ERROR(SERVICE_ENGINE, "ExtractPackage refused '{}': {} ({})", package.string(),
                 platform::ArchiveStatusName(result.status), result.detail);
      return false;
    }
    if (ExpandArchiveWithTar(package, destination, limits)) return true;
    VLOG_ERROR(SERVICE_ENGINE, "ExtractPackage failed: could not expand '{}' using libarchive or tar",
               package.string());
    return false;
  } catch (const fs::filesystem_error& e) {
    VLOG_ERROR(SERVICE_ENGINE, "ExtractPackage failed: {}", e.what());
    return false;
  }
}

void RemoveUpdateSubfolders(const fs::path& updates_folder) {
  std::error_code error;
  // A missing updates folder means there is nothing to remove, so it returns without a log line.
  if (!fs::is_directory(updates_folder, error)) return;
  // Counts folders and files alike: two folders and one file are logged as removed_dirs=3.
  int removed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(updates_folder)) {
    const fs::file_status status = entry.symlink_status();
    if (fs::is_directory(status)) {
      if (RemoveDirectoryWithRetries(entry.path())) ++removed;
    } else if (fs::is_regular_file(status)) {
      std::error_code ignored;
      if (fs::remove(entry.path(), ignored)) ++removed;
    }
  }
  VLOG_INFO(SERVICE_ENGINE, "RemoveUpdateSubfolders('{}'): removed_dirs={}", updates_folder.string(), removed);
}

// A folder that does not exist counts as removed, since remove_all reports no error for it. When
// every attempt fails, the pauses alone add up to 10 x 100 ms, one second, on the calling thread.
bool RemoveDirectoryWithRetries(const fs::path& folder) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error) return true;
    // A folder without write or search permission cannot be emptied.
    MakeWritable(folder);
    std::this_thread::sleep_for(kRemovePause);
  }
  return false;
}

// Paths are compared as text. Normalising turns "/opt/a/../b" into "/opt/b" but resolves no links,
// so a path that leads through a link does not match what the kernel records.
std::vector<std::uint32_t> ProcessesRunning(const fs::path& executable) {
  const std::string wanted = executable.lexically_normal().string();
  std::vector<std::uint32_t> running;
  for (const std::uint32_t pid : platform::ListProcessIds()) {
    const std::string link = platform::LiveExecutablePath(pid);
    if (!link.empty() && WithoutDeletedMark(link) == wanted) running.push_back(pid);
  }
  return running;
}

bool TerminateProcessesByName(const std::string& name, std::chrono::milliseconds wait) {
  const std::optional<fs::path> mapped = InstalledRelativePath(name);
  const std::string wanted = ToLowerAscii(mapped ? mapped->filename().string() : name);
  int error = 0;
  const std::vector<std::uint32_t> pids = platform::ListProcessIds(&error);
  // Without a process list nobody can say that none is running, so this is a failure and not an
  // empty success.
  if (error != 0) return false;
  bool all = true;
  for (const std::uint32_t pid : pids) {
    const platform::ProcessHandle handle = platform::ProcessHandle::ForPid(pid);
    const std::optional<std::string> link = handle.ReadLink("exe");
    // A process whose link cannot be read is passed over and does not make the result false.
    if (!link || ToLowerAscii(ExecutableBaseName(*link)) != wanted) continue;
    // Signals go to live processes only: the live table must agree.
    if (ToLowerAscii(ExecutableBaseName(platform::LiveExecutablePath(pid))) != wanted) continue;
    // The start time pins down the process behind the pid: if the pid is reused, the new process
    // has a different start time and is not the one to end.
    const std::uint64_t started = platform::ProcessStartTicks(pid);
    if (started == 0) continue;  // gone already
    if (platform::EndRecordedProcess(pid, started, wait, kKillWait) == platform::EndProcessResult::kFailed) {
      VLOG_WARN(SERVICE_ENGINE, "Could not end process {} ({})", pid, name);
      // The loop goes on, so one stubborn process does not keep the others from being ended.
      all = false;
    }
  }
  return all;
}

}  // namespace Vantorix
