// The start-up crash log goes to the data folder, never the current folder.

#include "Bridge/browser/grpc-server/crash_log.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Core/shared-utils/program_data.h"
#include "grpc-server/service_fixture.h"

namespace vantorix::service {
namespace {

// Writes one entry with an exception and one without. Finding both in the same file shows that the
// second call appended to it instead of replacing it.
TEST(CrashLogTest, AppendsToTheDataFoldersCrashLog) {
  testing::TestRoots root;
  const std::runtime_error error("disk \"gone\"");
  WriteCrashLog("Exception during hardware monitor initialization", &error);
  WriteCrashLog("Failed to initialize hardware monitor");
  const auto path = Vantorix::GetProgramDataPath("Vantorix\\crash-dumps") / "Vantorix_crash.log";
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  // The path must begin with the test's own root, so nothing is written to the machine's real data
  // folder.
  EXPECT_EQ(path.string().rfind(root.Root().string(), 0), 0u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // The bracket ends whatever prefix the line has; the exception's text follows the message with
  // its quotes unescaped.
  EXPECT_NE(log.find("] Exception during hardware monitor initialization - Exception: disk \"gone\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] Failed to initialize hardware monitor\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "Vantorix_crash.log"));
}

}  // namespace
}  // namespace vantorix::service
