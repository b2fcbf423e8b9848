// Handing a plan to the updater: the binary plan on descriptor 3, nothing
// else inherited, and the failures of a reader that goes away or never reads.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Core/service-engine/update/handoff_plan.h"
#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_manager.h"
#include "Platform/broken_pipe_signal.h"
#include "Platform/child_process.h"
#include "Platform/file_digest.h"
#include "Platform/paths.h"
#include "support/build_paths.h"
#include "support/cloud_stand_in.h"
#include "support/raw_sha256.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;
namespace update = vantorix::update;
using vantorix::testing::CloudStandIn;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WaitUntil;
using vantorix::testing::WriteFile;

using vantorix::testing::RawSha256;

PlannedComponent Planned(update::ComponentName name, const std::string& version, const std::string& file,
                         const std::string& bytes, const std::string& type, const std::string& target,
                         std::vector<std::string> stop = {}) {
  PlannedComponent planned;
  update::Component& c = planned.component;
  c.set_name(name);
  c.set_version(version);
  c.set_package_url(file);
  c.set_sha256(RawSha256(bytes));
  c.set_size(bytes.size());
  c.mutable_install()->set_type(type);
  c.mutable_install()->set_target(target);
  for (const std::string& s : stop) c.mutable_install()->add_stop_services(s);
  return planned;
}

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
    manager_.AddProgressListener([this](const UpdateEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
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
    return {Planned(update::DLLS, "1.4.0", "dlls.zip", "dll archive", "unzip-replace", "lib"),
            Planned(update::LHM, version, "lhm.bin", "sensor program", "replace", "bin\\LHM\\VantorixLHMService.exe",
                    {"VantorixLHMService"}),
            // The updater's own component never enters the hand-off.
            Planned(update::UPDATER, "3.0.0", "updater.bin", "updater", "replace", "bin/VantorixUpdater")};
  }
  UpdateEvent LastEvent() {
    std::lock_guard lock(mutex_);
    return events_.empty() ? UpdateEvent{} : events_.back();
  }

  TempFolder files_;
  CloudStandIn feed_{CloudStandIn::Options{files_.path(), {}, {}}};
  fs::path helper_;
  UpdateManager manager_;
  std::mutex mutex_;
  std::vector<UpdateEvent> events_;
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
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(fds.back(), 3);  // the plan, and above the standard three nothing else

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

TEST_F(UpdateHandOffTest, AReaderThatClosesThePipeUnreadFailsTheHandOff) {
  Mode("close");
  // Larger than a pipe's buffer, so the write is still under way when the reader goes.
  const UpdateResult result = manager_.DelegateToUpdater(Remaining(std::string(512 * 1024, '9')));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Updater hand-off failed");
  EXPECT_EQ(LastEvent().stage, UpdateStage::failed);
  EXPECT_TRUE(LastEvent().terminal);
}

TEST_F(UpdateHandOffTest, AReaderThatNeverReadsFailsWithinTheWriteDeadline) {
  Mode("never");
  manager_.SetUpdaterProgram(helper_, std::chrono::milliseconds(500));
  const UpdateResult result = manager_.DelegateToUpdater(Remaining(std::string(512 * 1024, '9')));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(LastEvent().message, "Updater hand-off failed");
}

TEST_F(UpdateHandOffTest, TargetsOutsideTheInstallationAreRefusedBeforeAnythingStarts) {
  std::vector<PlannedComponent> remaining = Remaining();
  remaining[0].component.mutable_install()->set_target("../../etc");
  const UpdateResult result = manager_.DelegateToUpdater(remaining);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Install target refused");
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
