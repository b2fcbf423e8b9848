// Where the engine finds its model files and how a file from an older folder
// moves into the model folder: which location wins, what is copied and with
// which mode, and which locations are never read.

#include "Core/che/che_model_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/shared-utils/program_data.h"
#include "Platform/paths.h"
#include "support/temp_folder.h"

namespace Vantorix::CHE {
namespace {

namespace fs = std::filesystem;
using vantorix::testing::ReadFile;
using vantorix::testing::WriteFile;

// One text per outcome, in the order in which the locations are tried, with the last for finding
// nothing.
const ModelMessages kMessages{"from che_ai", "from legacy data", "from legacy exe", "none"};

// Keeps the permission bits together with set-user-id, set-group-id and sticky, and drops the file
// type. A file that cannot be examined gives 0, so a missing one fails a comparison with 0600.
mode_t Mode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class ModelFilesTest : public ::testing::Test {
 protected:
  // Sets the modes explicitly because those of new folders depend on the umask. The executable's
  // folder is judged by who can write to it, so a loose umask could otherwise change the results.
  void SetUp() override {
    folders_.che_ai = temp_.path() / "che_ai";
    folders_.legacy_program_data = temp_.path() / "data_database";
    folders_.legacy_exe = temp_.path() / "exe" / "database";
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0700), 0);
    fs::create_directories(folders_.che_ai);
    fs::create_directories(folders_.legacy_program_data);
    fs::create_directories(folders_.legacy_exe);
    ASSERT_EQ(::chmod(folders_.legacy_exe.c_str(), 0755), 0);
  }

  // A loader that accepts a file holding "good ..." and records every path it was given.
  ModelSource Load() {
    // Content alone decides whether a file is accepted: rfind from position 0 is a plain test for
    // the prefix. Paths are recorded before the file is read, so rejected files show up in tried_
    // too.
    return LoadModelWithMigration(
        folders_, "model.dat",
        [this](const std::string& path) {
          tried_.push_back(path);
          return ReadFile(path).rfind("good", 0) == 0;
        },
        kMessages);
  }
  fs::path Target() const { return folders_.che_ai / "model.dat"; }

  vantorix::testing::TempFolder temp_;
  ModelFolders folders_;
  std::vector<std::string> tried_;
};

// The list of tried paths holds just one entry, which proves that the older file was not even
// opened.
TEST_F(ModelFilesTest, ModelFolderFileWinsAndNothingIsCopied) {
  WriteFile(Target(), "good current");
  WriteFile(folders_.legacy_program_data / "model.dat", "good old");
  EXPECT_EQ(Load(), ModelSource::CheAi);
  EXPECT_EQ(tried_, std::vector<std::string>{Target().string()});
  EXPECT_EQ(ReadFile(Target()), "good current");
}

TEST_F(ModelFilesTest, LegacyDataFileIsLoadedAndCopiedPrivatelyOverABadOne) {
  // The bad file is in place with mode 0644, so the test shows that both its content and its wider
  // mode are replaced.
  WriteFile(Target(), "broken");
  ASSERT_EQ(::chmod(Target().c_str(), 0644), 0);
  WriteFile(folders_.legacy_program_data / "model.dat", "good old");
  // This file is also valid but has different text, so the copied content reveals which of the two
  // older folders won.
  WriteFile(folders_.legacy_exe / "model.dat", "good older");
  EXPECT_EQ(Load(), ModelSource::LegacyProgramData);
  EXPECT_EQ(ReadFile(Target()), "good old");
  EXPECT_EQ(Mode(Target()), 0600u);
  EXPECT_EQ(ReadFile(folders_.legacy_program_data / "model.dat"), "good old") << "the legacy file stays";
  tried_.clear();
  EXPECT_EQ(Load(), ModelSource::CheAi) << "the next start finds it in the model folder";
}

// The first older file is there but broken. The search must go on past it, and its content must
// not reach the model folder.
TEST_F(ModelFilesTest, LegacyFileThatFailsIsNotCopiedAndTheNextIsTried) {
  WriteFile(folders_.legacy_program_data / "model.dat", "broken");
  WriteFile(folders_.legacy_exe / "model.dat", "good older");
  // Others may read this file but not write it, which is still accepted; the copy is narrowed to
  // 0600 all the same.
  ASSERT_EQ(::chmod((folders_.legacy_exe / "model.dat").c_str(), 0644), 0);
  EXPECT_EQ(Load(), ModelSource::LegacyExe);
  EXPECT_EQ(ReadFile(Target()), "good older");
  EXPECT_EQ(Mode(Target()), 0600u);
}

TEST_F(ModelFilesTest, ExecutableFolderOthersCanWriteIsNeitherLoadedNorCopied) {
  // In each pair only one thing is writable by others, first the folder, then the file, so either
  // alone has to be enough for a refusal.
  for (const auto& [folder_mode, file_mode] : std::vector<std::pair<mode_t, mode_t>>{{0775, 0644}, {0755, 0666}}) {
    tried_.clear();
    fs::remove(Target());
    // The loader would accept this content, so the refusal can only come from the modes.
    WriteFile(folders_.legacy_exe / "model.dat", "good planted");
    ASSERT_EQ(::chmod(folders_.legacy_exe.c_str(), folder_mode), 0);
    ASSERT_EQ(::chmod((folders_.legacy_exe / "model.dat").c_str(), file_mode), 0);
    EXPECT_EQ(Load(), ModelSource::None);
    // The path must not even reach the loader; rejecting the file after parsing it would be too
    // late.
    for (const std::string& path : tried_) EXPECT_NE(path, (folders_.legacy_exe / "model.dat").string());
    EXPECT_FALSE(fs::exists(Target()));
  }
}

// An empty folder joined with the file name gives the bare relative name, which would open a file
// in the current directory. A valid file is put there to catch that.
TEST_F(ModelFilesTest, FolderThatCannotBeFormedIsSkippedNotTheWorkingDirectory) {
  folders_.legacy_program_data.clear();
  folders_.legacy_exe.clear();
  const fs::path old_cwd = fs::current_path();
  fs::current_path(temp_.path());
  WriteFile(temp_.path() / "model.dat", "good in the working directory");
  const ModelSource source = Load();
  // The working directory belongs to the whole process, so it is restored before any check and
  // before the temporary folder goes away.
  fs::current_path(old_cwd);
  EXPECT_EQ(source, ModelSource::None);
  for (const std::string& path : tried_) EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(ModelFilesTest, NoFileAnywhereLoadsNothing) {
  EXPECT_EQ(Load(), ModelSource::None);
  EXPECT_FALSE(fs::exists(Target()));
}

// Runs under the temporary root set for the whole suite, so the folder that gets created and
// changed here is not the real one.
TEST(ModelFoldersTest, ModelFolderIsTheDataFoldersAndPrivate) {
  const ModelFolders folders = DefaultModelFolders();
  // The name with backslashes must lead to the same folder as the path joined from its parts in
  // the next line.
  EXPECT_EQ(folders.che_ai, GetProgramDataPath("Vantorix\\che_ai"));
  EXPECT_EQ(folders.che_ai, vantorix::platform::ProgramDataFolder() / "Vantorix" / "che_ai");
  ASSERT_TRUE(fs::is_directory(folders.che_ai));
  EXPECT_EQ(Mode(folders.che_ai), 0700u);
  EXPECT_EQ(folders.legacy_program_data, GetProgramDataPath("Vantorix\\database"));
  EXPECT_EQ(folders.legacy_exe, vantorix::platform::ExecutablePath().parent_path() / "database");

  ASSERT_EQ(::chmod(folders.che_ai.c_str(), 0755), 0);
  // Called only for its effect on the folder; the returned paths are not needed.
  DefaultModelFolders();
  EXPECT_EQ(Mode(folders.che_ai), 0700u) << "a wider folder is narrowed again";
}

}  // namespace
}  // namespace Vantorix::CHE
