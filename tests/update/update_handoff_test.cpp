// Handing a plan to the updater: the binary plan on descriptor 3 and the
// run's lock on 4, nothing else inherited, the run held by the updater while
// it lives, and every failure of the hand-off ending the run with one
// terminal record.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "Core/service-engine/update/handoff_plan.h"
#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Platform/broken_pipe_signal.h"
#include "Platform/child_process.h"
#include "Platform/file_digest.h"
#include "Platform/paths.h"
#include "Platform/program_search.h"
#include "support/alternate_stack.h"
#include "support/build_paths.h"
#include "support/cloud_stand_in.h"
#include "support/descriptor_limit.h"
#include "support/path_decoys.h"
#include "support/planned_component.h"
#include "support/raw_sha256.h"
#include "support/temp_folder.h"
#include "support/tree_listing.h"
#include "support/update_event_recorder.h"
#include "support/wait_until.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;
namespace update = vantorix::update;
using vantorix::testing::CloudStandIn;
using vantorix::testing::PlannedPackage;
using vantorix::testing::RawSha256;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WaitUntil;
using vantorix::testing::WriteFile;

// The helper program in the updater's place, copied so its mode file is this test's own.
class UpdateHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the service's main does: a reader that goes away makes the hand-off's
    // write fail with EPIPE. With the default disposition the write ended the
    // test program whenever it came after the reader had closed.
    vantorix::platform::IgnoreBrokenPipeSignal();
    ASSERT_TRUE(feed_.Ready());
    ::setenv("VANTORIX_FEED_ROOT", feed_.BaseUrl().c_str(), 1);
    helper_ = vantorix::platform::PlatformRoot() / "plan-reader";
    fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/plan-reader", helper_);
    manager_.SetUpdaterProgram(helper_, std::chrono::seconds(30));
    recorder_.Attach(manager_);
  }
  void TearDown() override {
    ::unsetenv("VANTORIX_FEED_ROOT");
    const std::string pid = ReadFile(helper_.string() + ".pid");
    if (!pid.empty()) vantorix::platform::SignalOwnChild(std::stoi(pid), SIGKILL);
  }
  void Mode(const char* mode) { std::ofstream(helper_.string() + ".mode") << mode; }
  std::vector<PlannedComponent> Remaining(const std::string& version = "2.0.0") {
    WriteFile(files_.path() / "dlls.zip", "dll archive");
    WriteFile(files_.path() / "lhm.bin", "sensor program");
    WriteFile(files_.path() / "updater.bin", "updater");
    return {PlannedPackage(update::DLLS, "1.4.0", "dlls.zip", "dll archive", "unzip-replace", "lib"),
            PlannedPackage(update::LHM, version, "lhm.bin", "sensor program", "replace",
                           "bin\\LHM\\VantorixLHMService.exe", {"VantorixLHMService"}),
            // The updater's own component never enters the hand-off.
            PlannedPackage(update::UPDATER, "3.0.0", "updater.bin", "updater", "replace", "bin/VantorixUpdater")};
  }
  UpdateEvent LastEvent() { return recorder_.Last(); }
  std::vector<UpdateEvent> Events() { return recorder_.Events(); }
  void ClearEvents() { recorder_.Clear(); }
  // Ends a helper that still runs and waits until its copy of the run's lock is gone.
  void EndHelper() {
    const std::string pid = ReadFile(helper_.string() + ".pid");
    if (pid.empty()) return;
    vantorix::platform::SignalOwnChild(std::stoi(pid), SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return manager_.TryHoldUpdateRun().has_value(); }, std::chrono::seconds(60)));
    fs::remove(helper_.string() + ".pid");
    fs::remove(helper_.string() + ".plan");
  }

  TempFolder files_;
  CloudStandIn feed_{CloudStandIn::Options{files_.path(), {}, {}}};
  fs::path helper_;
  vantorix::testing::UpdateEventRecorder recorder_;
  UpdateManager manager_;
};

// The descriptor numbers the helper listed, ascending.
std::vector<int> Descriptors(const fs::path& file) {
  std::vector<int> out;
  std::ifstream in(file);
  for (int fd = 0; in >> fd;) out.push_back(fd);
  return out;
}

std::string Substitute(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(UpdateHandOffTest, ThePlanArrivesOnDescriptorThreeAsTheGoldenFileAndNothingElseIsInherited) {
  // A descriptor of ours without close-on-exec, as a log file's stream has.
  std::ofstream held(vantorix::platform::PlatformRoot() / "service.log");
  const UpdateResult result = manager_.DelegateToUpdater(Remaining());
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Update delegated to helper");
  EXPECT_EQ(LastEvent().message, "Delegated update to helper");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(helper_.string() + ".plan"); }, std::chrono::seconds(60)));
  const std::vector<int> fds = Descriptors(helper_.string() + ".fds");
  ASSERT_GE(fds.size(), 2u);
  // The plan and the run's lock, and above the standard three nothing else.
  EXPECT_EQ(fds[fds.size() - 2], 3);
  EXPECT_EQ(fds.back(), 4);

  // The golden plan names the test's folders by placeholders: put them in.
  const std::string golden_bytes = ReadFile(fs::path(VANTORIX_FIXTURES_DIR) / "update" / "dlls-lhm.vxup");
  auto golden = ParseBinaryPlan(golden_bytes);
  ASSERT_TRUE(golden.has_value());
  ASSERT_EQ(SerializeBinaryPlan(*golden), golden_bytes);  // the layout itself round-trips
  const auto fill = [](std::string text) {
    text = Substitute(text, "@UPDATES@", UpdateCacheDir().parent_path().string());
    return Substitute(text, "@INSTALL@", InstallDir().string());
  };
  golden->updates_folder = fill(golden->updates_folder);
  for (BinaryPlanEntry& entry : golden->entries) {
    entry.package = fill(entry.package);
    entry.target = fill(entry.target);
  }
  EXPECT_EQ(ReadFile(helper_.string() + ".plan"), SerializeBinaryPlan(*golden));
  const auto received = ParseBinaryPlan(ReadFile(helper_.string() + ".plan"));
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(received->entries.size(), 2u);
  EXPECT_EQ(received->entries[1].stop_services, (std::vector<std::string>{"VantorixLHMService", "VantorixService"}));
  EXPECT_EQ(received->entries[1].start_services, (std::vector<std::string>{"VantorixService", "VantorixLHMService"}));
}

TEST_F(UpdateHandOffTest, TheUpdaterHoldsTheRunForItsWholeLife) {
  Mode("hold");
  ASSERT_TRUE(manager_.DelegateToUpdater(Remaining()).success);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(helper_.string() + ".plan"); }, std::chrono::seconds(60)));
  // Our side of the run is given back; the updater's copy of the lock keeps it.
  EXPECT_FALSE(manager_.UpdateRunning());
  EXPECT_FALSE(manager_.TryHoldUpdateRun().has_value());
  EXPECT_EQ(manager_.DelegateToUpdater(Remaining()).message, "Another update is already running");
  EndHelper();
}

// The updater is a root program started by a root service: it looks up what
// it runs in the system folders, whatever PATH the service was started with.
// Its reaper waits on a thread of ours with its alternate signal stack.
TEST_F(UpdateHandOffTest, TheUpdaterGetsTheSystemPathAndItsReaperAnAlternateStack) {
  Mode("hold");
  const vantorix::testing::PathDecoys decoys({"tar"});
  ASSERT_TRUE(manager_.DelegateToUpdater(Remaining()).success);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(helper_.string() + ".plan"); }, std::chrono::seconds(60)));
  const std::string pid = ReadFile(helper_.string() + ".pid");
  ASSERT_FALSE(pid.empty());
  const std::string environment = ReadFile("/proc/" + std::to_string(std::stoi(pid)) + "/environ");
  std::vector<std::string> paths;
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = environment.find('\0', at);
    const std::string entry = environment.substr(at, end - at);
    if (entry.starts_with("PATH=")) paths.push_back(entry);
    at = end == std::string::npos ? environment.size() : end + 1;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"PATH=" + std::string(vantorix::platform::kSystemProgramPath)}));
  // The reaper names itself once it runs, which may be after the updater has
  // its plan.
  ASSERT_TRUE(
      WaitUntil([] { return vantorix::testing::ThreadNamed("vx-update-reap") != 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(vantorix::testing::ThreadHasAlternateStack("vx-update-reap"), std::optional<bool>(true));
  EndHelper();
}

TEST_F(UpdateHandOffTest, EveryFailureOfTheHandOffEndsTheRunWithOneTerminalFailure) {
  const fs::path install = vantorix::platform::PlatformRoot() / "install";
  const fs::path outside = vantorix::platform::PlatformRoot() / "outside";
  fs::create_directories(install);
  fs::create_directories(outside);
  WriteFile(outside / "file", "outside");
  fs::create_directory_symlink(outside, install / "linkout");
  manager_.SetInstallDir(install);
  const auto before = vantorix::testing::ListTree(outside);
  const auto with_target = [this](const std::string& target) {
    std::vector<PlannedComponent> remaining = Remaining();
    remaining[1].component.mutable_install()->set_target(target);
    return remaining;
  };
  struct Case {
    const char* name;
    std::function<std::vector<PlannedComponent>()> remaining;
    std::string message;
    std::string component;  // the failure record's
    bool started;           // the updater had been started
  };
  const std::vector<Case> cases = {
      {"target outside", [&] { return with_target("../../etc/x"); }, "Install target refused", "LHM", false},
      {"target behind a link", [&] { return with_target("linkout/x"); }, "Install target refused", "LHM", false},
      {"package missing",
       [&] {
         std::vector<PlannedComponent> remaining = Remaining();
         remaining[0].component.set_package_url("absent.zip");
         return remaining;
       },
       "Package fetch failed", "DLLS", false},
      {"digest mismatch",
       [&] {
         std::vector<PlannedComponent> remaining = Remaining();
         remaining[1].component.set_sha256(RawSha256("sensor PROGRAM"));
         return remaining;
       },
       "SHA256 mismatch", "LHM", false},
      {"no updater program",
       [&] {
         manager_.SetUpdaterProgram(vantorix::platform::PlatformRoot() / "absent", std::chrono::seconds(30));
         return Remaining();
       },
       "Failed to start updater", "", false},
      // Larger than a pipe's buffer, so the write is still under way when the reader goes.
      {"reader closes the pipe",
       [&] {
         manager_.SetUpdaterProgram(helper_, std::chrono::seconds(30));
         Mode("close");
         return Remaining(std::string(512 * 1024, '9'));
       },
       "Updater hand-off failed", "", true},
      {"reader never reads",
       [&] {
         manager_.SetUpdaterProgram(helper_, std::chrono::milliseconds(500));
         Mode("never");
         return Remaining(std::string(512 * 1024, '9'));
       },
       "Updater hand-off failed", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    const std::vector<PlannedComponent> remaining = c.remaining();
    const UpdateResult result = manager_.DelegateToUpdater(remaining);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
    const std::vector<UpdateEvent> events = Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const UpdateEvent& e) { return e.terminal; }), 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().stage, UpdateStage::failed);
    EXPECT_EQ(events.back().message, c.message);
    EXPECT_EQ(events.back().componentId, c.component);
    EXPECT_TRUE(events.back().terminal);
    EXPECT_EQ(fs::exists(helper_.string() + ".pid"), c.started);
    EndHelper();
    EXPECT_FALSE(manager_.UpdateRunning());
  }
  EXPECT_EQ(vantorix::testing::ListTree(outside), before);
}

TEST_F(UpdateHandOffTest, APipeThatCannotBeMadeEndsTheRunWithATerminalFailure) {
  const std::vector<PlannedComponent> remaining = Remaining();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        // Every descriptor taken right before the pipe is made.
        std::optional<vantorix::testing::DescriptorHog> hog;
        manager_.AddProgressListener([&hog](const UpdateEvent& e) {
          if (e.message == "Ready to stop services") hog.emplace();
        });
        const UpdateResult result = manager_.DelegateToUpdater(remaining);
        hog.reset();
        const std::vector<UpdateEvent> events = Events();
        const auto terminal =
            std::count_if(events.begin(), events.end(), [](const UpdateEvent& e) { return e.terminal; });
        std::fprintf(stderr, "%s|%d|%ld|%s\n", result.message.c_str(), static_cast<int>(events.back().stage),
                     static_cast<long>(terminal), events.back().message.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "Pipe creation failed\\|8\\|1\\|Pipe creation failed");
  EXPECT_FALSE(fs::exists(helper_.string() + ".pid"));
}

TEST(UpdateHandOffPlan, InstallTargetsResolveOnlyInsideTheInstallation) {
  const fs::path install = "/opt/vx";
  struct Case {
    const char* target;
    const char* resolved;  // empty: refused
  };
  const Case cases[] = {
      {"ui", "/opt/vx/ui"},
      {"bin\\LHM\\VantorixLHMService.exe", "/opt/vx/bin/LHM/VantorixLHMService"},
      {"VantorixService.exe", "/opt/vx/bin/vantorix-service"},
      {"lib/./x/../y", "/opt/vx/lib/y"},
      {"/opt/vx/ui", "/opt/vx/ui"},
      {"../etc", ""},
      {"ui/../../etc", ""},
      {"/etc/passwd", ""},
      {"/opt/vxevil/ui", ""},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto resolved = ResolveInstallTarget(c.target, install);
    EXPECT_EQ(resolved ? resolved->string() : std::string(), c.resolved) << c.target;
  }
  EXPECT_FALSE(ParseBinaryPlan("VXUP").has_value());
  BinaryPlan plan;
  plan.updates_folder = "/u";
  plan.entries.push_back({5, true, "/p", "/t", std::string(64, 'a'), "1.0", {"a"}, {"b"}, {}});
  const std::string bytes = SerializeBinaryPlan(plan);
  EXPECT_EQ(bytes.substr(0, 8), std::string("VXUP\x01\x00\x00\x00", 8));
  EXPECT_FALSE(ParseBinaryPlan(bytes + "x").has_value());
  EXPECT_FALSE(ParseBinaryPlan(bytes.substr(0, bytes.size() - 1)).has_value());
}

TEST(ChildProcessDescriptors, AChildStartedWithoutAPlanHoldsOnlyTheStandardDescriptors) {
  std::ofstream held(vantorix::platform::PlatformRoot() / "service.log");
  ASSERT_TRUE(held.is_open());
  const fs::path helper = vantorix::platform::PlatformRoot() / "plan-reader";
  fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/plan-reader", helper);
  vantorix::platform::SpawnRequest request;
  request.executable = helper;
  int error = 0;
  auto child = vantorix::platform::ChildProcess::Spawn(request, &error);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->WaitForExit(std::chrono::seconds(60)));
  const std::vector<int> fds = Descriptors(helper.string() + ".fds");
  EXPECT_TRUE(fds.empty() || fds.back() <= 2) << fds.back();
}

}  // namespace
}  // namespace Vantorix
