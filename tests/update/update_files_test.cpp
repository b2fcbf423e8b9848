// The file operations that put packages in place: backups, the folder
// replacement that puts the old folder back, package expansion, clean-up and
// ending processes by name.

#include "Core/service-engine/update/update_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Core/service-engine/update/update_folders.h"
#include "Platform/child_process.h"
#include "Platform/process_runner.h"
#include "Platform/random_id.h"
#include "support/path_decoys.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "support/zip_writer.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WriteArchive;
using vantorix::testing::WriteFile;

// Each copy moves the backup on by one step. The v1 copy makes the target, the v2 copy leaves
// "one" in the .bak file, and the v3 copy overwrites that with "two", so only the content just
// replaced is kept.
TEST(UpdateFiles, ReplacingAFileKeepsOneBackupAndTheTargetsMode) {
  TempFolder folder;
  const fs::path target = folder.path() / "bin" / "VantorixUpdater";
  WriteFile(folder.path() / "v1", "one");
  WriteFile(folder.path() / "v2", "two");
  WriteFile(folder.path() / "v3", "three");
  // Nothing here creates the "bin" folder, so the copy has to make the target's parent folders
  // itself.
  ASSERT_TRUE(CopyFileWithBackup(folder.path() / "v1", target));  // a new file: no backup
  EXPECT_EQ(ReadFile(target), "one");
  EXPECT_FALSE(fs::exists(target.string() + ".bak"));
  // Sets 0750 on the target before two further copies. The check after them passes only if the
  // mode is taken from the file being replaced, not from the new source.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(CopyFileWithBackup(folder.path() / "v2", target));
  ASSERT_TRUE(CopyFileWithBackup(folder.path() / "v3", target));
  EXPECT_EQ(ReadFile(target), "three");
  EXPECT_EQ(ReadFile(target.string() + ".bak"), "two");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // A source that can't be read must change nothing: the target keeps "three" and no half-made
  // .tmp file stays beside it.
  EXPECT_FALSE(CopyFileWithBackup(folder.path() / "missing", target));
  EXPECT_EQ(ReadFile(target), "three");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(UpdateFiles, AFolderReplacementThatFailsLeavesTheOriginalInPlace) {
  TempFolder folder;
  const fs::path target = folder.path() / "ui";
  // The comma expression creates the folder first and then yields the file's path, so the folder
  // exists by the time WriteFile runs.
  WriteFile((fs::create_directories(target), target / "index.html"), "old");
  fs::create_directories(folder.path() / "ui.bak");
  // This file tells a replaced backup from a merged one: had the old folder been moved into an
  // existing ui.bak, "stale" would still be there at the end.
  WriteFile(folder.path() / "ui.bak" / "stale", "stale backup");

  // The second rename fails: its source does not exist.
  EXPECT_FALSE(ReplaceDirectoryWithBackup(folder.path() / "no-such-staging", target));
  EXPECT_EQ(ReadFile(target / "index.html"), "old");

  const fs::path staging = folder.path() / "staging";
  WriteFile((fs::create_directories(staging), staging / "index.html"), "new");
  ASSERT_TRUE(ReplaceDirectoryWithBackup(staging, target));
  EXPECT_EQ(ReadFile(target / "index.html"), "new");
  // "old" can only get here from the ui folder that the failed first call put back, so this also
  // confirms that the restored folder was complete.
  EXPECT_EQ(ReadFile(folder.path() / "ui.bak" / "index.html"), "old");
  EXPECT_FALSE(fs::exists(folder.path() / "ui.bak" / "stale"));  // the old backup went first
  // The staging folder is moved into place rather than copied, so a caller can't use its path
  // after a successful call.
  EXPECT_FALSE(fs::exists(staging));
}

// The staging folder's own private mode must not survive the swap, or other accounts would lose
// access to the installed files. An existing target passes on its mode, such as 0750, and a new
// one gets 0755.
TEST(UpdateFiles, ASwappedInFolderTakesTheOldFoldersModeOrAnOpenOne) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::optional<fs::perms> old_mode;  // none: no folder there before
    fs::perms expected;
  };
  // The name doubles as the target folder's name, so each case needs a different one that is valid
  // as a path component.
  const Case cases[] = {
      {"readable by all", fs::perms(0755), fs::perms(0755)},
      {"kept from others", fs::perms(0750), fs::perms(0750)},
      {"no folder before", std::nullopt, fs::perms(0755)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder.path() / c.name;
    if (c.old_mode) {
      fs::create_directories(target);
      fs::permissions(target, *c.old_mode);
    }
    const fs::path staging = UniqueTempDir(folder.path());  // private, as every staging folder is
    WriteFile(staging / "index.html", "new");
    ASSERT_TRUE(ReplaceDirectoryWithBackup(staging, target));
    // perms::mask also covers the set-id and sticky bits, which perms::all leaves out, so a stray
    // special bit fails the comparison too.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, c.expected);
    EXPECT_EQ(ReadFile(target / "index.html"), "new");
  }
}

// The copy is staged as the target's name plus ".tmp". If it opened a link already there and wrote
// through it, "new" would end up in the file outside.
TEST(UpdateFiles, ALinkUnderTheStagedNameIsNotWrittenThrough) {
  TempFolder folder;
  WriteFile(folder.path() / "outside", "outside");
  WriteFile(folder.path() / "new", "new");
  fs::create_symlink(folder.path() / "outside", folder.path() / "target.tmp");
  ASSERT_TRUE(CopyFileWithBackup(folder.path() / "new", folder.path() / "target"));
  EXPECT_EQ(ReadFile(folder.path() / "target"), "new");
  EXPECT_EQ(ReadFile(folder.path() / "outside"), "outside");
}

TEST(UpdateFiles, PackagesExpandAsArchivesWhateverTheirNameAndRawFilesFail) {
  TempFolder folder;
  const fs::path zip = folder.path() / "PAYLOAD.ZIP";
  ASSERT_TRUE(WriteArchive(zip, {{"lib/", "", true}, {"lib/libx.so", "elf", false}}));
  ASSERT_TRUE(ExtractPackage(zip, folder.path() / "out-zip"));
  EXPECT_EQ(ReadFile(folder.path() / "out-zip" / "lib" / "libx.so"), "elf");
  // A cache name that lost its extension still holds an archive.
  fs::copy_file(zip, folder.path() / "package.bin");
  ASSERT_TRUE(ExtractPackage(folder.path() / "package.bin", folder.path() / "out-bin"));
  EXPECT_EQ(ReadFile(folder.path() / "out-bin" / "lib" / "libx.so"), "elf");

  // A file no reader can open never stands in for a folder's contents.
  for (const char* name : {"payload.7z", "raw.zip"}) {
    SCOPED_TRACE(name);
    WriteFile(folder.path() / name, "not an archive");
    const fs::path out = folder.path() / ("out-" + std::string(name));
    EXPECT_FALSE(ExtractPackage(folder.path() / name, out));
    // A failed expansion may leave the output folder missing or empty, but never partly filled.
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
  }

  // A refused archive is not tried again with tar.
  const fs::path evil = folder.path() / "evil.zip";
  // Joined to out-evil, "../evil" resolves to "evil" in the test's own folder, which is where an
  // escaped file would show up.
  ASSERT_TRUE(WriteArchive(evil, {{"../evil", "gotcha", false}}));
  EXPECT_FALSE(ExtractPackage(evil, folder.path() / "out-evil"));
  EXPECT_FALSE(fs::exists(folder.path() / "evil"));

  // tar's output passes the same rules: a link it wrote is refused.
  const fs::path tar = folder.path() / "links.tar";
  ASSERT_TRUE(WriteArchive(tar, {{"a.txt", "a", false}, {"link", "", false, "/etc/passwd"}},
                           ARCHIVE_FORMAT_TAR_PAX_RESTRICTED));
  // The ordinary a.txt in the same archive doesn't rescue it: one link fails the whole expansion.
  // The link-free archive below, in the same format, shows that the link is the cause.
  EXPECT_FALSE(ExpandArchiveWithTar(tar, folder.path() / "out-tar"));
  const fs::path good_tar = folder.path() / "good.tar";
  ASSERT_TRUE(WriteArchive(good_tar, {{"a.txt", "a", false}}, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED));
  EXPECT_TRUE(ExpandArchiveWithTar(good_tar, folder.path() / "out-good-tar"));
  EXPECT_EQ(ReadFile(folder.path() / "out-good-tar" / "a.txt"), "a");
}

// The service runs as root from whatever console started it: a tar (or the
// gzip that tar runs for a compressed package) that comes first on that
// console's PATH is never the one run.
TEST(UpdateFiles, TarAndItsHelpersAreTheSystemsWhateverThePathSays) {
  TempFolder folder;
  fs::create_directories(folder.path() / "src");
  WriteFile(folder.path() / "src" / "a.txt", "a");
  const fs::path package = folder.path() / "package.tar.gz";
  // Runs before the decoys are set up and by absolute path, so the package is made by the real
  // tools. The -C option stores the member as plain "a.txt", without the source folder's path.
  const auto made = vantorix::platform::RunProcess(
      {"/usr/bin/tar", "-czf", package.string(), "-C", (folder.path() / "src").string(), "a.txt"},
      {.merge_stderr = true});
  ASSERT_TRUE(made.exited && made.exit_code == 0) << made.output;

  const vantorix::testing::PathDecoys decoys({"tar", "gzip"});
  EXPECT_TRUE(ExpandArchiveWithTar(package, folder.path() / "out"));
  EXPECT_EQ(ReadFile(folder.path() / "out" / "a.txt"), "a");
  // The right content alone wouldn't prove this, since a decoy could have been started before the
  // real program.
  EXPECT_FALSE(decoys.Ran("tar"));
  EXPECT_FALSE(decoys.Ran("gzip"));
}

TEST(UpdateFiles, CleaningTheUpdatesFolderRemovesFoldersAndFilesButNoLinks) {
  TempFolder folder;
  const fs::path updates = folder.path() / "updates";
  fs::create_directories(updates / "cache" / "deep");
  fs::create_directories(updates / "backup");
  WriteFile(updates / "cache" / "deep" / "p.zip", "p");
  WriteFile(updates / "note.txt", "n");
  fs::create_directories(folder.path() / "elsewhere");
  WriteFile(folder.path() / "elsewhere" / "keep", "k");
  // A clean-up that followed this link would delete "keep", which lies outside the updates folder.
  fs::create_directory_symlink(folder.path() / "elsewhere", updates / "link");
  // A folder without write permission still goes.
  fs::permissions(updates / "backup", fs::perms::owner_read | fs::perms::owner_exec);
  WriteFile(updates / "cache" / "deep" / "q", "q");

  // Loose files such as note.txt go as well as subfolders, while the updates folder itself stays,
  // as it still holds the link.
  RemoveUpdateSubfolders(updates);
  EXPECT_FALSE(fs::exists(updates / "cache"));
  EXPECT_FALSE(fs::exists(updates / "backup"));
  EXPECT_FALSE(fs::exists(updates / "note.txt"));
  EXPECT_TRUE(fs::is_symlink(updates / "link"));
  EXPECT_EQ(ReadFile(folder.path() / "elsewhere" / "keep"), "k");
  RemoveUpdateSubfolders(folder.path() / "no-such-folder");  // nothing to do
}

TEST(UpdateFiles, ProcessesAreEndedByTheirExecutablesName) {
  TempFolder folder;
  // The random part keeps the name from matching any other process on the machine. With 7 + 8 = 15
  // characters it also fits the longest process name that Linux keeps, so it is never cut short.
  const std::string name = "vx-app-" + vantorix::platform::RandomHexId().substr(0, 8);
  const fs::path program = folder.path() / name;
  fs::copy_file("/bin/sleep", program);
  vantorix::platform::SpawnRequest request;
  request.executable = program;
  // Sleeps far longer than all the waits below together, so the child can't end by itself and make
  // the test pass.
  request.arguments = {"600"};
  int error = 0;
  auto child = vantorix::platform::ChildProcess::Spawn(request, &error);
  ASSERT_TRUE(child.has_value()) << error;

  // The asked-for name ends with the real one, so matching on part of a name would end the child.
  // Finding no such process counts as success.
  EXPECT_TRUE(TerminateProcessesByName("no-such-program-" + name, std::chrono::seconds(1)));
  EXPECT_TRUE(child->IsRunning());
  // Letter case ignored, as the Windows names are.
  std::string upper = name;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(TerminateProcessesByName(upper, std::chrono::seconds(20)));
  EXPECT_TRUE(vantorix::testing::WaitUntil([&] { return !child->IsRunning(); }, std::chrono::seconds(30)));
  // The checks above are EXPECTs, so this is reached even when they fail, and the child doesn't
  // outlive the test.
  vantorix::platform::KillAndReapOwnChild(child->Pid(), std::chrono::seconds(10));
}

}  // namespace
}  // namespace Vantorix
