// The real updater program on a fixture installation: files replaced with
// backups, an archive expanded into place with the old folder's mode, the
// sensor service restarted and the versions recorded; and what leaves the
// installation untouched: a package altered after planning, another run
// holding the lock, a target behind a link out, a raw file for an archive, a
// program that cannot be stopped.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "Core/service-engine/update/handoff_plan.h"
#include "Core/service-engine/update/update_feed.h"
#include "Core/service-engine/update/update_files.h"
#include "Core/service-engine/update/update_lock.h"
#include "Core/service-engine/update/update_registry.h"
#include "Platform/child_process.h"
#include "Platform/paths.h"
#include "Platform/service_control.h"
#include "proto/update_manifest.pb.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"
#include "support/tree_listing.h"
#include "support/wait_until.h"
#include "support/zip_writer.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;
namespace platform = vantorix::platform;
using vantorix::testing::ReadFile;
using vantorix::testing::WaitUntil;
using vantorix::testing::WriteArchive;
using vantorix::testing::WriteFile;

// Builds a small installation under the test's platform root, then runs the updater as a separate
// process and judges it by its exit code and by what it left on disk, in the registry and in the
// service database. SetUp installs and starts the sensor service and prepares a plan of two
// entries, an archive of libraries followed by a new sensor program. Each test alters the plan,
// the packages or the lock, then calls RunUpdater, which sends the plan through a pipe and waits
// for the exit. TearDown ends the services' processes.
constexpr const char* kLhm = "VantorixLHMService";

std::string Hex(const fs::path& file) {
  std::string hex;
  // The hash is of the file as it is at this moment, so a later change to the package no longer
  // matches the plan. A fatal assertion cannot be used here because the function returns a value.
  EXPECT_TRUE(Sha256File(file, &hex));
  return hex;
}

class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = platform::PlatformRoot() / "install";
    fs::create_directories(install_ / "bin" / "LHM");
    fs::create_directories(install_ / "lib");
    fs::copy_file(std::string(VANTORIX_BIN_DIR) + "/VantorixUpdater", install_ / "bin" / "VantorixUpdater");
    sensor_ = install_ / "bin" / "LHM" / kLhm;
    fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/stub-service", sensor_);
    // This file is not in the new archive, so its place after a run shows whether the folder was
    // swapped, kept or merged.
    WriteFile(install_ / "lib" / "old.so", "old library");
    platform::ServiceDefinition definition;
    definition.name = kLhm;
    definition.executable = sensor_;
    ASSERT_EQ(platform::CreateService(definition), platform::kErrorSuccess);
    ASSERT_EQ(platform::StartService(kLhm), platform::kErrorSuccess);
    // The tests compare process ids from before and after a run, so the service must be running
    // before they begin.
    ASSERT_TRUE(platform::WaitForServiceState(kLhm, platform::kServiceRunning, std::chrono::seconds(60)));

    // The packages: a new sensor program (the stub with bytes appended, still
    // runnable) and a zip of libraries.
    packages_ = platform::PlatformRoot() / "packages";
    fs::create_directories(packages_);
    fs::copy_file(sensor_, packages_ / "lhm.bin");
    // Bytes after the end of a program image do not change how it runs, but they change its
    // content and hash, so old and new can be told apart.
    std::ofstream(packages_ / "lhm.bin", std::ios::app) << "new build";
    ASSERT_TRUE(WriteArchive(packages_ / "dlls.zip", {{"libnew.so", "new library", false}}));

    plan_.updates_folder = (platform::PlatformRoot() / "updates").string();
    // The true marks a package that is an archive, and its target is therefore a folder. The
    // version of this entry is later read back under DLLS.
    plan_.entries.push_back({5,
                             true,
                             (packages_ / "dlls.zip").string(),
                             (install_ / "lib").string(),
                             Hex(packages_ / "dlls.zip"),
                             "1.4.0",
                             {},
                             {},
                             {}});
    // The target here is a single file, so the archive flag is false. The two service lists name
    // the same services in opposite order, and both include VantorixService, which SetUp does not
    // create: a run must succeed although it is not installed.
    plan_.entries.push_back({3,
                             false,
                             (packages_ / "lhm.bin").string(),
                             sensor_.string(),
                             Hex(packages_ / "lhm.bin"),
                             "2.0.0",
                             {kLhm, "VantorixService"},
                             {"VantorixService", kLhm},
                             {}});
  }
  void TearDown() override {
    // VantorixService exists in only one of the tests; elsewhere the query fails and the name is
    // skipped.
    for (const char* name : {kLhm, "VantorixService"}) {
      platform::ServiceStatusProcess status;
      if (platform::QueryServiceStatus(name, &status) == platform::kErrorSuccess && status.process_id != 0) {
        platform::EndServiceProcess(name, status.process_id, std::chrono::seconds(20));
      }
    }
  }
  int Pid() {
    platform::ServiceStatusProcess status;
    platform::QueryServiceStatus(kLhm, &status);
    return status.process_id;
  }
  // Runs the installed updater with the plan on descriptor 3; its exit code.
  int RunUpdater() {
    int ends[2];
    // Close-on-exec keeps the write end out of the updater. If the updater inherited it, its read
    // of the plan would never come to an end.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    platform::SpawnRequest request;
    request.executable = install_ / "bin" / "VantorixUpdater";
    request.arguments = {"--plan-handle", "3", "--log", log_.string(), "--service", "VantorixService"};
    // The updater gets the test's own platform root, so it works on the same registry, service
    // database and lock as the checks that follow.
    request.environment = {"VANTORIX_PLATFORM_ROOT=" + platform::PlatformRoot().string(), "PATH=/usr/bin:/bin"};
    request.descriptor_3 = ends[0];
    // Without a lock handle the updater has to take the lock itself; with one it is told that
    // descriptor 4 already holds it.
    if (lock_handle_ >= 0) {
      request.descriptor_4 = lock_handle_;
      request.arguments.insert(request.arguments.end(), {"--lock-handle", "4"});
    }
    request.new_session = true;
    int error = 0;
    auto child = platform::ChildProcess::Spawn(request, &error);
    ::close(ends[0]);
    if (!child) {
      ::close(ends[1]);
      // The negative results stand for failures of the run itself: -1 for a process that was not
      // started, -2 for one still running after five minutes, -3 for one without an exit code. A
      // real exit code is never negative, so they cannot be mistaken for one.
      return -1;
    }
    // The plan is written only after the updater has started, so there is a reader even if the
    // bytes exceed what the pipe can hold. Closing the write end afterwards marks the end of the
    // plan.
    const std::string bytes = SerializeBinaryPlan(plan_);
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    if (!child->WaitForExit(std::chrono::minutes(5))) return -2;
    return child->ExitCode().value_or(-3);
  }

  fs::path install_;
  fs::path sensor_;
  fs::path packages_;
  fs::path log_ = platform::PlatformRoot() / "updater.log";
  BinaryPlan plan_;
  int lock_handle_ = -1;  // a locked descriptor handed to the updater as its 4
};

TEST_F(UpdaterProgramTest, ItReplacesTheFilesRestartsTheSensorServiceAndRecordsTheVersions) {
  const int before = Pid();
  ASSERT_GT(before, 0);
  // The old program is read before the run, because afterwards it exists only as the backup it is
  // compared with.
  const std::string old_sensor = ReadFile(sensor_);
  // The mode is set explicitly so that the check below does not depend on the umask the test runs
  // under.
  fs::permissions(install_ / "lib", fs::perms(0755));
  ASSERT_EQ(RunUpdater(), 0) << ReadFile(log_);
  EXPECT_EQ(ReadFile(install_ / "lib" / "libnew.so"), "new library");
  // Swapped in from a private staging folder with the old folder's mode.
  EXPECT_EQ(fs::status(install_ / "lib").permissions() & fs::perms::mask, fs::perms(0755));
  // The folder is replaced as a whole and not merged: the old library is gone from lib and is
  // found in lib.bak.
  EXPECT_FALSE(fs::exists(install_ / "lib" / "old.so"));
  EXPECT_EQ(ReadFile(install_ / "lib.bak" / "old.so"), "old library");
  EXPECT_EQ(ReadFile(sensor_), ReadFile(packages_ / "lhm.bin"));
  EXPECT_EQ(ReadFile(sensor_.string() + ".bak"), old_sensor);
  EXPECT_TRUE(platform::WaitForServiceState(kLhm, platform::kServiceRunning, std::chrono::seconds(60)));
  // A stopped service would have a different pid as well, so this proves a restart only together
  // with the wait for the running state above.
  EXPECT_NE(Pid(), before);
  InstalledVersions versions;
  ASSERT_TRUE(ReadInstalledVersions(versions));
  EXPECT_EQ(versions.versions[vantorix::update::DLLS], "1.4.0");
  EXPECT_EQ(versions.versions[vantorix::update::LHM], "2.0.0");
  EXPECT_FALSE(versions.updated_at.empty());
}

TEST_F(UpdaterProgramTest, APackageAlteredAfterPlanningLeavesTheInstallationUntouched) {
  const int before = Pid();
  // The plan took its hash in SetUp, so the appended bytes make the package differ from what was
  // planned.
  std::ofstream(packages_ / "lhm.bin", std::ios::app) << "tampered";
  EXPECT_EQ(RunUpdater(), 3);
  // The libraries come first in the plan and their package is intact, yet they are not installed
  // either: the packages are checked before the first change is made.
  EXPECT_EQ(ReadFile(install_ / "lib" / "old.so"), "old library");
  EXPECT_FALSE(fs::exists(install_ / "lib" / "libnew.so"));
  EXPECT_FALSE(fs::exists(sensor_.string() + ".bak"));
  EXPECT_EQ(Pid(), before);  // never stopped
  InstalledVersions versions;
  ASSERT_TRUE(ReadInstalledVersions(versions));
  EXPECT_TRUE(versions.versions.empty());
}

TEST_F(UpdaterProgramTest, WhileAnotherRunHoldsTheLockNothingIsDone) {
  const int before = Pid();
  // The lock lasts as long as this descriptor is open, which is until the end of the test and so
  // covers both runs.
  const vantorix::platform::UniqueFd lock = TryLockUpdates(UpdateLockPath());
  ASSERT_TRUE(lock.Valid());
  EXPECT_EQ(RunUpdater(), 5) << ReadFile(log_);
  EXPECT_EQ(ReadFile(install_ / "lib" / "old.so"), "old library");
  EXPECT_FALSE(fs::exists(sensor_.string() + ".bak"));
  EXPECT_EQ(Pid(), before);
  // A lock handed down by the service is the updater's own.
  lock_handle_ = lock.Get();
  // The lock is still held, and a run that tried to take it again would end with 5 as before. This
  // one succeeds because it is given the descriptor that holds it.
  EXPECT_EQ(RunUpdater(), 0) << ReadFile(log_);
  EXPECT_EQ(ReadFile(install_ / "lib" / "libnew.so"), "new library");
}

TEST_F(UpdaterProgramTest, LinksOutAndRawArchivesAreRefusedWithNothingWrittenOutside) {
  const fs::path outside = platform::PlatformRoot() / "outside";
  fs::create_directories(outside / "x");
  WriteFile(outside / "x" / "kept", "outside");
  // Paths through this link begin with the installation's folder but lead out of it, so comparing
  // the text of the path is not enough to refuse them.
  fs::create_directory_symlink(outside, install_ / "linkout");
  const auto before = vantorix::testing::ListTree(outside);
  const int pid = Pid();
  struct Case {
    // Each case changes the single entry left in the plan and names the exit code expected: 3 for
    // the targets behind the link, 4 for the package that does not open as an archive.
    const char* name;
    std::function<void(BinaryPlanEntry&)> change;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"a file behind a link", [&](BinaryPlanEntry& e) { e.target = (install_ / "linkout" / "x" / "kept").string(); },
       3},
      {"a folder behind a link", [&](BinaryPlanEntry& e) { e.target = (install_ / "linkout" / "x").string(); }, 3},
      {"a raw file for an archive",
       [&](BinaryPlanEntry& e) {
         WriteFile(packages_ / "raw.zip", "not an archive");
         e.package = (packages_ / "raw.zip").string();
         // The hash is made to match the raw file, so the hash check passes and the refusal comes
         // from the attempt to expand it.
         e.sha256_hex = Hex(packages_ / "raw.zip");
       },
       4},
  };
  const BinaryPlan original = plan_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes are made in place, so each case starts again from the untouched plan; otherwise
    // the second would inherit the first one's target.
    plan_ = original;
    // The entry that is kept lists no services, which is why the sensor service must still have
    // its first pid after all the cases.
    plan_.entries.resize(1);  // the libraries' archive
    c.change(plan_.entries[0]);
    EXPECT_EQ(RunUpdater(), c.exit_code) << ReadFile(log_);
    EXPECT_EQ(ReadFile(install_ / "lib" / "old.so"), "old library");
    // Without a backup folder, the old libraries were not even moved aside and put back.
    EXPECT_FALSE(fs::exists(install_ / "lib.bak"));
    EXPECT_EQ(vantorix::testing::ListTree(outside), before);
    InstalledVersions versions;
    ASSERT_TRUE(ReadInstalledVersions(versions));
    EXPECT_TRUE(versions.versions.empty());
  }
  EXPECT_EQ(Pid(), pid);
}

TEST_F(UpdaterProgramTest, TheServiceIsStoppedBeforeItsProgramIsReplacedOrNothingChanges) {
  // The service's own program; the plan lists no service to stop.
  const fs::path program = install_ / "bin" / "vantorix-service";
  // The copy gives a real process whose executable is the service's own program, while the service
  // manager knows nothing of it.
  fs::copy_file("/bin/sleep", program);
  fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/stub-service", packages_ / "service.bin");
  std::ofstream(packages_ / "service.bin", std::ios::app) << "new build";
  plan_.entries = {{2,
                    false,
                    (packages_ / "service.bin").string(),
                    program.string(),
                    Hex(packages_ / "service.bin"),
                    "3.0.0",
                    {},
                    {},
                    {}}};
  {
    // Run outside the service manager, it cannot be stopped: nothing changes.
    const std::string old_program = ReadFile(program);
    platform::SpawnRequest request;
    request.executable = program;
    request.arguments = {"600"};
    int error = 0;
    auto child = platform::ChildProcess::Spawn(request, &error);
    ASSERT_TRUE(child.has_value()) << error;
    // The updater has to find this process by its program's path, so the test first waits until
    // that search succeeds.
    ASSERT_TRUE(WaitUntil([&] { return !ProcessesRunning(program).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(RunUpdater(), 4) << ReadFile(log_);
    EXPECT_EQ(ReadFile(program), old_program);
    EXPECT_FALSE(fs::exists(program.string() + ".bak"));
    InstalledVersions versions;
    ASSERT_TRUE(ReadInstalledVersions(versions));
    EXPECT_TRUE(versions.versions.empty());
    // The process would otherwise sleep on for up to 600 seconds. It must also be gone before the
    // second half, where the program has to be stoppable.
    platform::KillAndReapOwnChild(child->Pid(), std::chrono::seconds(20));
  }

  // Run by the service manager, it is stopped, replaced and started again.
  // Its process ends a while after it reported STOPPED, as the service
  // host's does: the program is replaced once that process is gone.
  fs::remove(program);
  // The old file is removed first because copy_file without options fails when the target exists.
  fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/stub-service", program);
  WriteFile(program.string() + ".mode", "linger");
  platform::ServiceDefinition definition;
  definition.name = "VantorixService";
  definition.executable = program;
  ASSERT_EQ(platform::CreateService(definition), platform::kErrorSuccess);
  ASSERT_EQ(platform::StartService("VantorixService"), platform::kErrorSuccess);
  ASSERT_TRUE(platform::WaitForServiceState("VantorixService", platform::kServiceRunning, std::chrono::seconds(60)));
  platform::ServiceStatusProcess status;
  ASSERT_EQ(platform::QueryServiceStatus("VantorixService", &status), platform::kErrorSuccess);
  const int before = status.process_id;
  EXPECT_EQ(RunUpdater(), 0) << ReadFile(log_);
  // The plan names no service, so the one counted here was found by the updater from the program
  // it was about to replace.
  EXPECT_NE(ReadFile(log_).find("Stopped 1 service(s)"), std::string::npos);
  EXPECT_EQ(ReadFile(program), ReadFile(packages_ / "service.bin"));
  EXPECT_TRUE(platform::WaitForServiceState("VantorixService", platform::kServiceRunning, std::chrono::seconds(60)));
  // The status is read again only once the service is running, so the pid compared below is that
  // of the new process.
  ASSERT_EQ(platform::QueryServiceStatus("VantorixService", &status), platform::kErrorSuccess);
  EXPECT_NE(status.process_id, before);
  platform::EndServiceProcess("VantorixService", status.process_id, std::chrono::seconds(20));
}

}  // namespace
}  // namespace Vantorix
