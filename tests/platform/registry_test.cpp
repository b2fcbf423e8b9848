/*
 * Exercises a registry kept below a temporary platform root. Values written through one handle are
 * read through another opened under a differently cased path, which works because a handle sees
 * changes made after it was opened. The last test has three processes use one key at once, to show
 * that reads are whole and that concurrent writes are all kept.
 */
#include "Platform/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/paths.h"
#include "support/test_roots.h"

namespace vantorix::platform {
namespace {

// The order of the members matters: folder_ must exist before scope_ takes its path, and scope_ is
// destroyed before the folder it points to.
class RegistryTest : public ::testing::Test {
 protected:
  vantorix::testing::TempFolder folder_;
  vantorix::testing::ScopedPlatformRoot scope_{folder_.path()};
  const std::filesystem::path root_ = folder_.path();
};

TEST_F(RegistryTest, KeysAndValuesWithTypesAndCaseInsensitiveNames) {
  RegistryKey key;
  EXPECT_EQ(RegistryKey::Open("SOFTWARE\\Vantorix", &key), kRegistryNotFound);
  // Create also makes the missing levels above, which is why SOFTWARE\Vantorix can be opened by
  // itself further down.
  ASSERT_EQ(RegistryKey::Create("SOFTWARE\\Vantorix\\Components", &key), kRegistrySuccess);
  EXPECT_EQ(key.SetString("Service", "1.2.3"), kRegistrySuccess);
  EXPECT_EQ(key.SetString("Tricky", "tab\there\nline \\ end"), kRegistrySuccess);
  EXPECT_EQ(key.SetDword("Count", 7), kRegistrySuccess);

  RegistryKey same;
  ASSERT_EQ(RegistryKey::Open("Software\\VANTORIX\\components", &same), kRegistrySuccess);
  std::string text;
  EXPECT_EQ(same.GetString("service", &text), kRegistrySuccess);
  EXPECT_EQ(text, "1.2.3");
  EXPECT_EQ(same.GetString("Tricky", &text), kRegistrySuccess);
  EXPECT_EQ(text, "tab\there\nline \\ end");
  std::uint32_t n = 0;
  EXPECT_EQ(same.GetDword("COUNT", &n), kRegistrySuccess);
  EXPECT_EQ(n, 7u);
  // A value of the wrong type is reported differently from a missing one, and nothing is
  // converted.
  EXPECT_EQ(same.GetDword("Service", &n), kRegistryUnsupportedType);
  EXPECT_EQ(same.GetString("Count", &text), kRegistryUnsupportedType);
  EXPECT_EQ(same.GetString("Missing", &text), kRegistryNotFound);

  EXPECT_EQ(key.SetDword("service", 2), kRegistrySuccess);  // replaces, keeps the first spelling
  EXPECT_EQ(same.ValueNames(), (std::vector<std::string>{"Service", "Tricky", "Count"}));
  EXPECT_EQ(key.DeleteValue("TRICKY"), kRegistrySuccess);
  EXPECT_EQ(key.DeleteValue("Tricky"), kRegistryNotFound);
  EXPECT_EQ(key.SetString("Nul", std::string("a\0b", 3)), kRegistryInvalidParameter);

  RegistryKey parent;
  ASSERT_EQ(RegistryKey::Open("SOFTWARE\\Vantorix", &parent), kRegistrySuccess);
  // Key names are listed in lower case although this one was created as "Components"; value names
  // keep their spelling.
  EXPECT_EQ(parent.SubKeyNames(), std::vector<std::string>{"components"});
  // Deleting a key takes its subkeys with it, as the failed Open that follows shows.
  EXPECT_EQ(DeleteRegistryKey("SOFTWARE\\Vantorix"), kRegistrySuccess);
  EXPECT_EQ(RegistryKey::Open("SOFTWARE\\Vantorix\\Components", &key), kRegistryNotFound);
  EXPECT_EQ(DeleteRegistryKey("..\\.."), kRegistryInvalidParameter);  // never the store's root
}

TEST_F(RegistryTest, AReaderInAnotherProcessNeverSeesAPartialFileAndWritersDoNotLoseUpdates) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create("SOFTWARE\\Vantorix", &key), kRegistrySuccess);
  // The two values differ in both letter and length, so a cut or mixed read equals neither of
  // them.
  const std::string a(20000, 'a'), b(30000, 'b');
  ASSERT_EQ(key.SetString("Big", a), kRegistrySuccess);

  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  // A failed expectation in a forked child would not reach the parent, so the exit status carries
  // the result. _exit also skips the destructors, so the fixture's folder is not cleaned up from
  // here.
  if (reader == 0) {
    for (int i = 0; i < 200; ++i) {
      std::string text;
      if (key.GetString("Big", &text) != kRegistrySuccess || (text != a && text != b)) ::_exit(1);
    }
    ::_exit(0);
  }
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 40; ++i)
      if (key.SetDword("child" + std::to_string(i), i) != kRegistrySuccess) ::_exit(1);
    ::_exit(0);
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(key.SetString("Big", i % 2 ? a : b), kRegistrySuccess);
    ASSERT_EQ(key.SetDword("parent" + std::to_string(i), i), kRegistrySuccess);
  }
  // Both children must have finished before the values are counted, or a write still to come would
  // look lost.
  for (pid_t child : {reader, writer}) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
  }
  std::uint32_t v = 0;
  // Parent and child added 40 names each to the same key; a writer saving over a stale copy would
  // have dropped some of the other's.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(key.GetDword("child" + std::to_string(i), &v), kRegistrySuccess) << i;
    EXPECT_EQ(key.GetDword("parent" + std::to_string(i), &v), kRegistrySuccess) << i;
  }
}

}  // namespace
}  // namespace vantorix::platform
