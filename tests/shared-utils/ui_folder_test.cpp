// The interface folder: completeness, the refresh of the prepared copy from
// the installation tree, stable bundle names and the folder choice.

#include "Core/shared-utils/ui_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/shared-utils/logger.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"
#include "support/test_roots.h"

namespace {

namespace fs = std::filesystem;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::TestRoots;

// The macro is a call that returns a string literal, so this can be initialized before main in any
// order.
const fs::path kFixture = fs::path(VANTORIX_FIXTURES_DIR) / "ui-folder" / "dist";

// Creates missing parents and replaces existing content. The temporary stream closes at the end of
// the statement, so the next line already sees the text.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class UiFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Vantorix::SetConsoleEnabled(false);
    Vantorix::SetFileLoggingEnabled(false);
  }
  void SetUp() override {
    // Only the empty executable folder is made here; a test that needs an interface must call
    // InstallUi itself.
    exe_dir_ = roots_.Root() / "install" / "bin";
    fs::create_directories(exe_dir_);
  }
  // The fixture interface as an installation places it beside the executable.
  void InstallUi(const fs::path& where) {
    // The recursive copy creates the target folder but not its missing parents.
    fs::create_directories(where.parent_path());
    fs::copy(kFixture, where, fs::copy_options::recursive);
  }

  TestRoots roots_;
  fs::path exe_dir_;
};

// Counts names below /assets/ in index.html and looks for each on disk. A bare "/assets/" is no
// name, and a query is cut off: app.js?v=2 needs the file app.js. One asset is too few, and a
// named file that is absent makes the folder incomplete.
TEST_F(UiFolderTest, ACompleteFolderNamesAtLeastTwoAssetsThatAllExist) {
  struct Case {
    const char* html;
    std::vector<const char*> assets;
    bool complete;
  } cases[] = {
      {R"(<script src="/assets/a.js"></script>)", {"a.js"}, false},
      {R"(<script src="/assets/a.js"></script><link href="/assets/b.css">)", {"a.js", "b.css"}, true},
      {R"(<script src="/assets/a.js"></script><link href="/assets/b.css">)", {"a.js"}, false},
      {R"(<script src="/assets/app.js?v=2"></script><img src='/assets/x.png'>)", {"app.js", "x.png"}, true},
      {R"("/assets/" "/assets/a.js" "/assets/b.js")", {"a.js", "b.js"}, true},
      {R"("/assets/sub/c.js" "/assets/a.js")", {"sub/c.js", "a.js"}, true},
      {R"(<p>no bundles</p>)", {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder of its own for each row, so assets of an earlier row cannot satisfy a later one.
    const fs::path folder = roots_.Root() / ("case" + std::to_string(n++));
    Write(folder / "index.html", c.html);
    for (const char* asset : c.assets) Write(folder / "assets" / asset, "x");
    EXPECT_EQ(Vantorix::ValidateUiFolder(folder), c.complete) << c.html;
  }
  EXPECT_FALSE(Vantorix::ValidateUiFolder(roots_.Root() / "nowhere"));
}

// Follows one prepared folder through three states: filled from nothing, refilled after a loss,
// and left alone while complete.
TEST_F(UiFolderTest, ThePreparedFolderIsFilledFromTheInstallationAndItsBundlesGetStableNames) {
  InstallUi(exe_dir_ / "ui");
  const fs::path prepared = Vantorix::PrepareProgramDataUi(exe_dir_);
  EXPECT_EQ(prepared, roots_.Root() / "ProgramData" / "Vantorix" / "ui");
  EXPECT_TRUE(Vantorix::ValidateUiFolder(prepared));
  // The largest index-*.js, never the smaller one; hashed files stay.
  EXPECT_EQ(ReadFile(prepared / "assets" / "index.js"), ReadFile(kFixture / "assets" / "index-c3d4.js"));
  EXPECT_EQ(ReadFile(prepared / "assets" / "index.css"), ReadFile(kFixture / "assets" / "index-e5f6.css"));
  EXPECT_EQ(ReadFile(prepared / "assets" / "react-vendor.js"), ReadFile(kFixture / "assets" / "react-vendor-9z.js"));
  // The hashed original stays beside the stable name, so pages that refer to it still find it.
  EXPECT_TRUE(fs::exists(prepared / "assets" / "index-a1b2.js"));
  EXPECT_EQ(ReadFile(prepared / "docs" / "guide.txt"), "guide\n");
  struct stat info {};
  ASSERT_EQ(::stat(prepared.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // A prepared folder that lost an asset is refilled.
  fs::remove(prepared / "assets" / "logo.svg");
  // Makes sure the removal really left the folder incomplete; otherwise the refill below would
  // prove nothing.
  ASSERT_FALSE(Vantorix::ValidateUiFolder(prepared));
  Vantorix::PrepareProgramDataUi(exe_dir_);
  EXPECT_TRUE(Vantorix::ValidateUiFolder(prepared));

  // A complete one is left alone, even when the installation differs.
  Write(prepared / "docs" / "guide.txt", "kept");
  // The installation still holds "guide\n", so a needless copy would show by replacing "kept".
  Vantorix::PrepareProgramDataUi(exe_dir_);
  EXPECT_EQ(ReadFile(prepared / "docs" / "guide.txt"), "kept");
}

// No "ui" folder exists beside the executable here, so the files can only come from "dist". Its
// index.js is already present and must not be replaced by the larger hashed bundle.
TEST_F(UiFolderTest, TheDistFolderIsTheLastSourceAndAnExistingStableNameIsKept) {
  InstallUi(exe_dir_ / "dist");
  Write(exe_dir_ / "dist" / "assets" / "index.js", "own");
  const fs::path prepared = Vantorix::PrepareProgramDataUi(exe_dir_);
  EXPECT_TRUE(Vantorix::ValidateUiFolder(prepared));
  EXPECT_EQ(ReadFile(prepared / "assets" / "index.js"), "own");
}

TEST_F(UiFolderTest, NormalizationComparesNamesWithCaseAndNeverPicksAnEmptyFile) {
  const fs::path folder = roots_.Root() / "n";
  Write(folder / "assets" / "Index-big.js", std::string(500, 'x'));
  Write(folder / "assets" / "index-empty.js", "");
  Write(folder / "assets" / "indexfoo.css", "css");
  Vantorix::NormalizeUiAssets(folder);
  EXPECT_FALSE(fs::exists(folder / "assets" / "index.js"));
  EXPECT_EQ(ReadFile(folder / "assets" / "index.css"), "css");
}

// Covers a link to a file and a link to a folder, both pointing outside the source tree.
TEST_F(UiFolderTest, LinksInTheSourceAreNotFollowed) {
  TempFolder outside;
  Write(outside.path() / "secret.txt", "secret");
  Write(outside.path() / "deep" / "key.txt", "key");
  const fs::path source = roots_.Root() / "src";
  InstallUi(source);
  fs::create_symlink(outside.path() / "secret.txt", source / "assets" / "secret.txt");
  fs::create_directory_symlink(outside.path(), source / "linked");
  const fs::path destination = roots_.Root() / "dst";
  Vantorix::CopyUiTree(source, destination);
  // Ordinary files must still arrive; otherwise a copy that did nothing would pass the checks
  // below.
  EXPECT_TRUE(fs::exists(destination / "index.html"));
  EXPECT_TRUE(fs::exists(destination / "assets" / "index-c3d4.js"));
  EXPECT_FALSE(fs::exists(destination / "assets" / "secret.txt"));
  EXPECT_FALSE(fs::exists(destination / "linked"));
  // The linked content must not land beside the destination either.
  EXPECT_FALSE(fs::exists(roots_.Root() / "secret.txt"));
  EXPECT_FALSE(fs::exists(roots_.Root() / "deep"));
}

TEST_F(UiFolderTest, DevelopmentFoldersAreServedOnlyWhenAllowed) {
  InstallUi(exe_dir_ / "ui");
  // A complete development build beside the executable.
  InstallUi(exe_dir_ / "output" / "ui");
  Vantorix::NormalizeUiAssets(exe_dir_ / "output" / "ui");
  // The development folder is complete, so only the flag can be the reason it is passed over
  // below.
  ASSERT_TRUE(Vantorix::ValidateUiFolder(exe_dir_ / "output" / "ui"));

  const Vantorix::UiFolderChoice production = Vantorix::ChooseUiFolder(exe_dir_, false);
  EXPECT_TRUE(production.accepted);
  // The test never prepares this folder itself; ChooseUiFolder has to see to it.
  EXPECT_EQ(production.path, Vantorix::PreparedUiFolder().string());

  const Vantorix::UiFolderChoice development = Vantorix::ChooseUiFolder(exe_dir_, true);
  EXPECT_TRUE(development.accepted);
  // Compared as text, so the separators must match as well.
  EXPECT_EQ(development.path, exe_dir_.string() + "/output/ui");
}

// A path comes back even when nothing can be served, so callers must look at accepted and not at
// an empty path.
TEST_F(UiFolderTest, WithoutAnyInterfaceThePreparedFolderIsGivenUnaccepted) {
  const Vantorix::UiFolderChoice choice = Vantorix::ChooseUiFolder(exe_dir_, false);
  EXPECT_FALSE(choice.accepted);
  EXPECT_EQ(choice.path, Vantorix::PreparedUiFolder().string());
}

}  // namespace
