// libarchive is mapped only once a package is opened. This program, like the
// service, is not linked with it.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/archive.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"

namespace vantorix::platform {
namespace {

bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(library) != std::string::npos) return true;
  }
  return false;
}

TEST(ArchiveLoading, TheLibraryIsMappedOnlyOnceAPackageIsOpened) {
  EXPECT_FALSE(Mapped("/libarchive.so"));
  testing::TempFolder destination;
  const ArchiveResult result =
      ExtractArchive(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "update" / "one-file.zip", destination.path());
  EXPECT_TRUE(result.Ok()) << ArchiveStatusName(result.status) << ": " << result.detail;
  EXPECT_TRUE(Mapped("/libarchive.so"));
  EXPECT_TRUE(std::filesystem::is_regular_file(destination.path() / "component" / "readme.txt"));
}

}  // namespace
}  // namespace vantorix::platform
