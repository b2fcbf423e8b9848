/*
 * Feeds fixed os-release texts to the name parser, then checks the live version record against
 * what uname reports for the running kernel.
 */
#include "Platform/os_version.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace vantorix::platform {
namespace {

// PRETTY_NAME wins when present. Otherwise NAME is joined to VERSION_ID, if there is one, so
// Fedora Linux and 39 give "Fedora Linux 39".
TEST(OsVersion, NameFromOsRelease) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME='Fedora Linux'\nVERSION_ID=39\n", "Fedora Linux 39"},
      {"# comment\nNAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" one\"\n", "A \"quoted\" one"},
      {"garbage\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseOsReleaseName(c.text), c.name) << c.text;
}

TEST(OsVersion, LiveArchitectureIsTheKernels) {
  struct utsname uts {};
  ASSERT_EQ(::uname(&uts), 0);
  const OsVersion version = GetOsVersion();
  EXPECT_EQ(version.architecture, uts.machine);
  EXPECT_EQ(version.build, uts.release);
  EXPECT_FALSE(version.name.empty());
}

}  // namespace
}  // namespace vantorix::platform
