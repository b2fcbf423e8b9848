#include "Platform/dpkg_database.h"

#include <string>

#include <gtest/gtest.h>

#include "Platform/installed_software.h"
#include "Platform/paths.h"
#include "support/build_paths.h"

namespace vantorix::platform {
namespace {

const std::string kFixtureRoot = std::string(VANTORIX_FIXTURES_DIR) + "/security-sysroot";

TEST(ParseDpkgStatus, SkipsMalformedStanzasAndKeepsTheRest) {
  const auto status = ParseDpkgStatus(
      "Package: first\nStatus: install ok installed\nVersion: 1\nInstalled-Size: 10\n"
      "Description: x\n more\n\n"
      "Status: install ok installed\nVersion: 2\n\n"  // no Package
      "Package: bad-size\nStatus: install ok installed\nInstalled-Size: 1x\n\n"
      "Package: no-colon\nthis line is garbage\n\n"
      " orphan continuation\nPackage: orphan\n\n"
      "Package: gone\nStatus: purge ok not-installed\n\n\n"
      "Package: last\r\nStatus: hold ok installed\r\nMaintainer: M <m@x>\r\nVersion: 3:1.0-1\r\n");
  ASSERT_EQ(status.packages.size(), 3u);
  EXPECT_EQ(status.malformed_stanzas, 4u);
  EXPECT_EQ(status.packages[0].name, "first");
  EXPECT_EQ(status.packages[0].installed_size_kib, 10);
  EXPECT_TRUE(status.packages[0].installed);
  EXPECT_EQ(status.packages[1].name, "gone");
  EXPECT_FALSE(status.packages[1].installed);
  EXPECT_EQ(status.packages[2].version, "3:1.0-1");
  EXPECT_EQ(status.packages[2].maintainer, "M <m@x>");
  EXPECT_TRUE(status.packages[2].installed);
}

class DpkgFixture : public ::testing::Test {
 protected:
  void SetUp() override { SetSystemRoot(kFixtureRoot); }
  void TearDown() override { SetSystemRoot("/"); }
};

TEST_F(DpkgFixture, FindsOwnersIncludingUsrMergedAliases) {
  const auto good = FindDpkgFileOwner("/usr/bin/goodtool");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->package, "goodtool");
  EXPECT_EQ(good->md5_hex, "07379e622169875cf700769f1b122f91");

  const auto merged = FindDpkgFileOwner("/usr/bin/tampered");  // listed as /bin/tampered
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->listed_path, "/bin/tampered");
  EXPECT_FALSE(merged->md5_hex.empty());

  const auto multiarch = FindDpkgFileOwner("/usr/lib/toolkit/helper");
  ASSERT_TRUE(multiarch);
  EXPECT_EQ(multiarch->package, "toolkit");
  EXPECT_EQ(multiarch->info_name, "toolkit:amd64");

  EXPECT_FALSE(FindDpkgFileOwner("/home/user/Downloads/report.pdf.exe"));
  EXPECT_FALSE(FindDpkgFileOwner("relative/path"));
}

TEST_F(DpkgFixture, ProvenanceTellsMatchingModifiedAndForeignFilesApart) {
  struct Case {
    const char* path;
    bool listed;
    bool matches;
    const char* maintainer;
  } cases[] = {
      {"/usr/bin/goodtool", true, true, "Debian Tools Team <tools@lists.debian.org>"},
      {"/usr/lib/toolkit/helper", true, true, "Example Corp <packages@example.com>"},
      {"/usr/bin/tampered", true, false, "Debian Tools Team <tools@lists.debian.org>"},
      {"/tmp/worker", false, false, ""},  // listed only by a removed package
      {"/home/user/Downloads/report.pdf.exe", false, false, ""},
  };
  for (const auto& c : cases) {
    const auto p = VerifyPackageProvenance(c.path, [] { return true; });
    ASSERT_TRUE(p) << c.path;
    EXPECT_EQ(p->listed, c.listed) << c.path;
    EXPECT_EQ(p->checksum_matches, c.matches) << c.path;
    EXPECT_EQ(p->maintainer, c.maintainer) << c.path;
  }
  EXPECT_FALSE(VerifyPackageProvenance("/usr/bin/goodtool", [] { return false; }));
}

TEST_F(DpkgFixture, InstalledSoftwareListsOnlyInstalledPackages) {
  const auto list = ListInstalledSoftware();
  ASSERT_TRUE(list.readable);
  ASSERT_EQ(list.programs.size(), 2u);
  EXPECT_EQ(list.programs[0].display_name, "goodtool");
  EXPECT_EQ(list.programs[0].display_version, "1.2-3");
  EXPECT_EQ(list.programs[0].publisher, "Debian Tools Team <tools@lists.debian.org>");
  EXPECT_EQ(list.programs[0].estimated_size_kib, 12);
  EXPECT_EQ(list.programs[0].install_date.size(), 8u);
  EXPECT_EQ(list.programs[1].display_name, "toolkit");
  EXPECT_EQ(list.programs[1].install_date.size(), 8u);  // found through toolkit:amd64.list

  SetSystemRoot("/nonexistent-vantorix-root");
  EXPECT_FALSE(ListInstalledSoftware().readable);
}

}  // namespace
}  // namespace vantorix::platform
