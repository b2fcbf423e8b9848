// Stopping and starting the product's services around an update, against a
// stub service installed in the test's own service database.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Core/service-engine/update/update_manager.h"
#include "Platform/paths.h"
#include "Platform/proc_process.h"
#include "Platform/process_end.h"
#include "Platform/service_control.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;
namespace platform = vantorix::platform;
using vantorix::testing::WaitUntil;

// Installs a stub program as the sensor service, then has the manager start and stop it and checks
// both the service database and the process itself. SetUp copies the stub and registers it but
// does not start it, so a test can choose the stub's mode before calling Start. The tests cover an
// ordinary stop, a stop the service ignores, and attempts to end a process whose identity does not
// match the record. TearDown ends whatever process the service still has, so none outlives its
// test.
constexpr const char* kSensorService = "VantorixLHMService";

// Gone, or a zombie waiting for whoever reaps it.
bool Ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A process that has been reaped has no stat file, so the read yields nothing. A text that does
  // not parse counts as ended too.
  if (text.empty()) return true;
  const auto stat = platform::ParseProcStat(text);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

class UpdateServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = platform::PlatformRoot() / "install" / "bin" / "LHM" / kSensorService;
    fs::create_directories(stub_.parent_path());
    fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/stub-service", stub_);
    platform::ServiceDefinition definition;
    definition.name = kSensorService;
    definition.executable = stub_;
    ASSERT_EQ(platform::CreateService(definition), platform::kErrorSuccess);
  }
  void TearDown() override {
    platform::ServiceStatusProcess status;
    // A process id of 0 means the service has no process to end.
    if (platform::QueryServiceStatus(kSensorService, &status) == platform::kErrorSuccess && status.process_id != 0) {
      platform::EndServiceProcess(kSensorService, status.process_id, std::chrono::seconds(20));
    }
  }
  // The temporary stream is closed at the end of the statement, so the mode is on disk before the
  // next call starts the stub.
  void SetMode(const char* mode) { std::ofstream(stub_.string() + ".mode") << mode; }
  bool Start() {
    // The empty name in the list must be passed over without failing the start. The state is then
    // read back, so a true answer alone is not enough.
    return manager_.StartServicesWithProgress({"", kSensorService}, std::chrono::seconds(60), "LHM") &&
           State() == platform::kServiceRunning;
  }
  std::uint32_t State() {
    platform::ServiceStatusProcess status;
    if (platform::QueryServiceStatus(kSensorService, &status) != platform::kErrorSuccess) return 0;
    return status.status.current_state;
  }
  int Pid() {
    platform::ServiceStatusProcess status;
    platform::QueryServiceStatus(kSensorService, &status);
    return status.process_id;
  }

  fs::path stub_;
  UpdateManager manager_;
};

TEST_F(UpdateServicesTest, TheStopListStopsTheProductsServiceAndSkipsOthers) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Start());  // already running: nothing to do
  std::vector<UpdateEvent> events;
  manager_.AddProgressListener([&events](const UpdateEvent& e) { events.push_back(e); });
  // The names that are not the product's services neither fail the call nor appear in an event,
  // which the loop below checks against the one expected message.
  EXPECT_TRUE(
      manager_.StopServicesWithProgress({kSensorService, "sshd", "NoSuchService"}, std::chrono::seconds(60), "LHM"));
  EXPECT_EQ(State(), platform::kServiceStopped);
  for (const UpdateEvent& e : events) {
    EXPECT_EQ(e.message, "Stopping service VantorixLHMService (LHM)");
    EXPECT_EQ(e.stage, UpdateStage::stoppingServices);
  }
  // An installed service outside the product's is never touched, even when asked.
  EXPECT_TRUE(manager_.StartServicesWithProgress({"sshd"}, std::chrono::seconds(1), "LHM"));
  EXPECT_TRUE(manager_.StopServicesWithProgress({kSensorService}, std::chrono::seconds(1), "LHM"));  // already stopped
}

TEST_F(UpdateServicesTest, AServiceThatIgnoresStopIsEndedByItsRecordedPid) {
  SetMode("ignore-stop");
  ASSERT_TRUE(Start());
  // The pid is taken while the service runs, because the process has to be followed after the
  // service is recorded as stopped.
  const int pid = Pid();
  ASSERT_GT(pid, 0);
  // The stub ignores the request for the whole 500 milliseconds, after which the manager ends the
  // process and still reports success.
  EXPECT_TRUE(manager_.StopServicesWithProgress({kSensorService}, std::chrono::milliseconds(500), "LHM"));
  EXPECT_EQ(State(), platform::kServiceStopped);
  // The recorded state and the end of the process are checked separately, since a record of
  // STOPPED does not by itself show that the process is gone.
  EXPECT_TRUE(WaitUntil([&] { return Ended(pid); }, std::chrono::seconds(30)));
}

TEST_F(UpdateServicesTest, APidThatIsNoLongerTheRecordedProcessIsNeverSignalled) {
  ASSERT_TRUE(Start());
  const int pid = Pid();
  ASSERT_GT(pid, 0);
  // Not the service's recorded pid: refused without a signal.
  EXPECT_EQ(platform::EndServiceProcess(kSensorService, pid + 100000, std::chrono::seconds(1)),
            platform::kErrorServiceNotActive);
  // The right pid with another start time: the process is left alone.
  const std::uint64_t started = platform::ProcessStartTicks(static_cast<std::uint32_t>(pid));
  // The kernel reuses pids, so a process is identified by its pid together with its start time. A
  // 0 here would mean that no start time was read, and the mismatch below would prove nothing.
  ASSERT_NE(started, 0u);
  EXPECT_EQ(platform::EndRecordedProcess(static_cast<std::uint32_t>(pid), started + 1, std::chrono::milliseconds(0),
                                         std::chrono::seconds(1)),
            platform::EndProcessResult::kNotRunning);
  // An unchanged start time shows that this is still the same process and not a restarted one that
  // happens to have the same pid.
  EXPECT_EQ(platform::ProcessStartTicks(static_cast<std::uint32_t>(pid)), started);
  EXPECT_EQ(State(), platform::kServiceRunning);
}

}  // namespace
}  // namespace Vantorix
