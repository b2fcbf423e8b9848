// The sensor program itself, spoken to over its socket.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "Platform/child_process.h"
#include "Platform/local_socket.h"
#include "support/build_paths.h"
#include "support/test_roots.h"
#include "support/wait_until.h"

namespace vantorix::hardware {
namespace {

using platform::ChildProcess;
using platform::MessageSocket;

// Runs the real sensor program as a child process, with a platform root that belongs to the test.
// A test calls Start first, which returns once the socket file exists, and then connects and asks.
class SensorProgram : public ::testing::Test {
 protected:
  std::optional<ChildProcess> Start(const std::filesystem::path& sysroot) {
    platform::SpawnRequest request;
    request.executable = testing::SensorProgram();
    // The program is told the process id of its service, which has to be its parent. The last test
    // passes another id and expects the program to exit.
    request.arguments = {std::to_string(::getpid())};
    // The platform root is the test's own folder, while the sysroot selects the hardware tree to
    // be read: a fixture or the real machine.
    request.environment = {"VANTORIX_PLATFORM_ROOT=" + roots_.Root().string(), "VANTORIX_SYSROOT=" + sysroot.string()};
    int error = 0;
    auto child = ChildProcess::Spawn(request, &error);
    EXPECT_TRUE(child) << error;
    // The program listens as soon as it starts, but a sanitized build on a
    // two-core machine busy with other suites once took more than five
    // seconds to get there; the bound only ends a wait for a program that
    // never listens.
    EXPECT_TRUE(
        testing::WaitUntil([] { return std::filesystem::exists(LHMServiceSocketPath()); }, std::chrono::seconds(60)))
        << "the sensor program did not open its socket";
    return child;
  }

  std::string Ask(MessageSocket& socket, std::string_view request) {
    // The checks in this helper are EXPECTs, so after a failed send or receive the test goes on
    // with whatever answer came back.
    EXPECT_EQ(socket.Send(request), 0);
    int error = 0;
    std::string answer = socket.Receive(std::chrono::milliseconds(5000), 1 << 24, &error);
    EXPECT_EQ(error, 0);
    return answer;
  }

  MessageSocket Connect() {
    int error = 0;
    MessageSocket socket = MessageSocket::Connect(LHMServiceSocketPath(), &error);
    // A failed connection is recorded here, but the closed socket is still returned to the caller.
    EXPECT_TRUE(socket.IsOpen()) << error;
    return socket;
  }

  // GoogleTest builds a new fixture object for each test, so each gets its own roots. They outlive
  // the child and socket, which are locals of the test body.
  testing::TestRoots roots_;
};

TEST_F(SensorProgram, FixtureTreeGivesTheGoldenAnswer) {
  auto child = Start(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "sysroots" / "workstation");
  ASSERT_TRUE(child);
  MessageSocket socket = Connect();
  std::ifstream golden(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "lhm-service" / "workstation_batch_all.txt",
                       std::ios::binary);
  std::stringstream expected;
  expected << golden.rdbuf();
  // The whole text is compared, so the order of sections and records, the number formats and the
  // line ends are all part of what must not change.
  EXPECT_EQ(Ask(socket, "BATCH:ALL\n"), expected.str());
  // A second request on the same connection gets a whole answer again.
  EXPECT_EQ(Ask(socket, "BATCH:ALL\n"), expected.str());

  EXPECT_EQ(socket.Send("SHUTDOWN\n"), 0);
  // An ASSERT, because the exit code below has a meaning only once the program has ended.
  ASSERT_TRUE(child->WaitForExit(std::chrono::milliseconds(3000)));
  EXPECT_EQ(child->ExitCode(), 0);
  // The program has to remove its socket file on the way out. Start takes the existence of that
  // file as the sign that a program is listening, so a leftover one would mislead it.
  EXPECT_FALSE(std::filesystem::exists(LHMServiceSocketPath()));
}

TEST_F(SensorProgram, SocketIsPrivate) {
  auto child = Start(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "sysroots" / "workstation");
  ASSERT_TRUE(child);
  struct stat socket_info {};
  struct stat folder_info {};
  ASSERT_EQ(::stat(LHMServiceSocketPath().c_str(), &socket_info), 0);
  ASSERT_EQ(::stat(LHMServiceSocketPath().parent_path().c_str(), &folder_info), 0);
  // The mask drops the file type bits and leaves the permissions. They must be exactly read and
  // write for the owner on the socket, and owner access alone on its folder.
  EXPECT_EQ(socket_info.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
  child->Signal(SIGTERM);
  EXPECT_TRUE(child->WaitForExit(std::chrono::milliseconds(3000)));
}

TEST_F(SensorProgram, AnswersOnThisMachine) {
  auto child = Start("/");
  ASSERT_TRUE(child);
  MessageSocket socket = Connect();
  const std::string answer = Ask(socket, "BATCH:ALL\n");
  // Real hardware gives no fixed values, so only the structure is checked: each section marker
  // must be there even if the machine has nothing to report under it.
  for (const char* marker : {"CPU:", "GPU:", "MEMORY:", "STORAGE:", "MOTHERBOARD:", "BATTERY:"}) {
    EXPECT_NE(answer.find(marker), std::string::npos) << marker;
  }
  const AllSensorData data = ParseBatchAnswer(answer);
  bool memory_load = false;
  // The list may hold other memory readings in any order, so it is searched for the one record
  // with both this name and this type.
  for (const auto& s : data.memory_sensors) memory_load |= s.Name == "Memory" && s.Type == "Load";
  EXPECT_TRUE(memory_load);
  EXPECT_FALSE(data.cpu_sensors.empty());  // loads come from proc/stat on every machine
  child->Signal(SIGTERM);
  EXPECT_TRUE(child->WaitForExit(std::chrono::milliseconds(3000)));
}

TEST_F(SensorProgram, ExitsWhenItsServiceIsNotItsParent) {
  platform::SpawnRequest request;
  request.executable = testing::SensorProgram();
  request.arguments = {"1"};  // not our process id: the program must not stay
  request.environment = {"VANTORIX_PLATFORM_ROOT=" + roots_.Root().string()};
  int error = 0;
  // Spawned directly and not through Start, which would pass the right process id and then wait up
  // to 60 seconds for a socket that this run need not open.
  auto child = ChildProcess::Spawn(request, &error);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->WaitForExit(std::chrono::milliseconds(3000)));
}

}  // namespace
}  // namespace vantorix::hardware
