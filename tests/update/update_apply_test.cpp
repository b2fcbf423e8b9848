// Applying an update plan in process: the records a run publishes, what ends
// up on disk and in the registry, the refusals of hostile packages and
// targets, the services a failed component puts back, and the hand-off.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "Core/service-engine/update/handoff_plan.h"
#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_lock.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Platform/child_process.h"
#include "Platform/file_digest.h"
#include "Platform/paths.h"
#include "Platform/process_end.h"
#include "Platform/service_control.h"
#include "support/build_paths.h"
#include "support/cloud_stand_in.h"
#include "support/planned_component.h"
#include "support/raw_sha256.h"
#include "support/temp_folder.h"
#include "support/tree_listing.h"
#include "support/update_event_recorder.h"
#include "support/wait_until.h"
#include "support/zip_writer.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;
namespace update = vantorix::update;
namespace platform = vantorix::platform;
using vantorix::testing::CloudStandIn;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WaitUntil;
using vantorix::testing::WriteArchive;
using vantorix::testing::WriteFile;

constexpr const char* kLhm = "VantorixLHMService";

using vantorix::testing::RawSha256;

struct Spec {
  Spec(std::string install_type = "unzip-replace", std::string install_target = "ui",
       std::vector<std::string> stop_list = {}, std::vector<std::string> start_list = {})
      : type(std::move(install_type)),
        target(std::move(install_target)),
        stop(std::move(stop_list)),
        start(std::move(start_list)) {}
  std::string type;
  std::string target;
  std::vector<std::string> stop;
  std::vector<std::string> start;
};

class UpdateApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.Ready());
    ::setenv("VANTORIX_FEED_ROOT", feed_.BaseUrl().c_str(), 1);
    install_ = platform::PlatformRoot() / "install";
    fs::create_directories(install_ / "bin" / "ui");
    WriteFile(install_ / "bin" / "ui" / "index.html", "bin copy");
    fs::create_directories(install_ / "ui");
    WriteFile(install_ / "ui" / "index.html", "old");
    manager_.SetInstallDir(install_);
    recorder_.Attach(manager_);
  }
  void TearDown() override {
    ::unsetenv("VANTORIX_FEED_ROOT");
    platform::ServiceStatusProcess status;
    if (platform::QueryServiceStatus(kLhm, &status) == platform::kErrorSuccess && status.process_id != 0) {
      platform::EndServiceProcess(kLhm, status.process_id, std::chrono::seconds(20));
    }
  }

  // A package served by the feed under its file name, and its plan entry.
  PlannedComponent Package(update::ComponentName name, const std::string& version, const std::string& file,
                           const Spec& spec) {
    PlannedComponent planned = vantorix::testing::PlannedPackage(
        name, version, file, ReadFile(feed_files_.path() / file), spec.type, spec.target, spec.stop, spec.start);
    planned.source = file;
    return planned;
  }
  PlannedComponent UiZip(const std::vector<vantorix::testing::ArchiveEntrySpec>& entries, const Spec& spec = {},
                         const std::string& file = "ui.zip") {
    EXPECT_TRUE(WriteArchive(feed_files_.path() / file, entries));
    return Package(update::UI, "2.0.0", file, spec);
  }
  PlannedComponent NewUi(const Spec& spec = {}) {
    return UiZip({{"index.html", "new"}, {"assets/", "", true}, {"assets/index.js", "js"}}, spec);
  }
  UpdatePlan Plan(std::vector<PlannedComponent> components) {
    UpdatePlan plan;
    plan.components = std::move(components);
    return plan;
  }

  std::vector<UpdateEvent> Events() { return recorder_.Events(); }
  // The records without the download's own, as "stage|message|id|progress|terminal".
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    for (const UpdateEvent& e : Events()) {
      if (e.stage == UpdateStage::downloading && e.message.rfind("Validating", 0) != 0) continue;
      std::ostringstream line;
      line << UpdateStageName(e.stage) << '|' << e.message << '|' << e.componentId << '|' << e.progress << '|'
           << (e.terminal ? "T" : "-");
      out.push_back(line.str());
    }
    return out;
  }
  UpdateEvent Last() { return recorder_.Last(); }
  std::string Registry(ComponentName name) {
    InstalledVersions read;
    EXPECT_TRUE(ReadInstalledVersions(read));
    const auto it = read.versions.find(name);
    return it == read.versions.end() ? std::string() : it->second;
  }
  // Folders of the installation with a temporary folder's name.
  std::vector<std::string> TemporaryFolders() {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      if (std::regex_match(entry.path().filename().string(), std::regex("[0-9a-f]{16}"))) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }
  // Puts the stub service in the service database as the sensor program's service, running.
  int InstallRunningStub() {
    const fs::path stub = install_ / "bin" / "LHM" / kLhm;
    fs::create_directories(stub.parent_path());
    fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/stub-service", stub);
    platform::ServiceDefinition definition;
    definition.name = kLhm;
    definition.executable = stub;
    EXPECT_EQ(platform::CreateService(definition), platform::kErrorSuccess);
    EXPECT_TRUE(manager_.StartServicesWithProgress({kLhm}, std::chrono::seconds(60), "test"));
    return StubPid();
  }
  int StubPid() {
    platform::ServiceStatusProcess status;
    if (platform::QueryServiceStatus(kLhm, &status) != platform::kErrorSuccess) return -1;
    return status.status.current_state == platform::kServiceRunning ? status.process_id : 0;
  }
  void ClearEvents() { recorder_.Clear(); }

  TempFolder feed_files_;
  CloudStandIn feed_{CloudStandIn::Options{feed_files_.path(), {}, {}}};
  fs::path install_;
  vantorix::testing::UpdateEventRecorder recorder_;
  UpdateManager manager_;
};

TEST_F(UpdateApplyTest, AnEmptyPlanNeedsNothingAndPublishesNothing) {
  const UpdateResult result = manager_.ApplyUpdates(UpdatePlan{}, UpdateTrigger::manual);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "No updates required");
  EXPECT_TRUE(Events().empty());
}

TEST_F(UpdateApplyTest, AnInterfaceUpdateReplacesTheTreeKeepsTheOldOneAndRecordsItsVersion) {
  const int stub = InstallRunningStub();
  ASSERT_GT(stub, 0);
  fs::permissions(install_ / "ui", fs::perms(0755));
  ClearEvents();
  // The only component is the interface: its stop list is not acted on (and
  // so it needs no updater program, though it names the sensor program).
  const UpdateResult result =
      manager_.ApplyUpdates(Plan({NewUi({"unzip-replace", "ui", {kLhm}, {}})}), UpdateTrigger::manual);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Update applied");
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "preparing|Preparing manual update||0|-",
                         "downloading|Validating update package (UI)|UI|0|-",
                         "applying|Component updated to 2.0.0 (UI)|UI|0.75|-",
                         "applying|Component update complete (UI)|UI|1|-",
                         "completed|Update completed successfully||1|T",
                     }));
  EXPECT_EQ(StubPid(), stub);
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new");
  EXPECT_EQ(ReadFile(install_ / "ui" / "assets" / "index.js"), "js");
  EXPECT_EQ(ReadFile(install_ / "ui.bak" / "index.html"), "old");
  // Expanded into a private temporary folder, swapped in with the old one's
  // mode: other accounts still read the interface.
  EXPECT_EQ(fs::status(install_ / "ui").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(install_ / "ui" / "assets").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(install_ / "ui" / "index.html").permissions() & fs::perms::mask, fs::perms(0644));
  EXPECT_FALSE(fs::exists(install_ / "bin" / "ui"));
  EXPECT_TRUE(TemporaryFolders().empty());
  EXPECT_FALSE(result.components[0].local_package.empty());

  EXPECT_EQ(Registry(update::UI), "2.0.0");
  InstalledVersions stored;
  ASSERT_TRUE(ReadInstalledVersions(stored));
  EXPECT_TRUE(std::regex_match(stored.updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  const InstalledVersions cached = manager_.GetInstalledVersions();
  EXPECT_EQ(cached.versions.at(update::UI), "2.0.0");
  EXPECT_TRUE(std::regex_match(cached.updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The downloads are gone with everything else of the updates folder.
  EXPECT_TRUE(fs::is_empty(manager_.UpdatesDir()));
}

TEST_F(UpdateApplyTest, TheUpdaterIsReplacedFirstThenEveryEntryIsWalked) {
  WriteFile(install_ / "bin" / "VantorixUpdater", "old updater");
  WriteFile(feed_files_.path() / "updater.bin", "new updater");
  const PlannedComponent updater = Package(update::UPDATER, "3.0.0", "updater.bin", {"replace", "bin/VantorixUpdater"});
  const UpdateResult result = manager_.ApplyUpdates(Plan({updater, NewUi()}), UpdateTrigger::automatic);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(ReadFile(install_ / "bin" / "VantorixUpdater"), "new updater");
  // Installed twice by the same bytes: the backup is the first replacement's result.
  EXPECT_EQ(ReadFile(install_ / "bin" / "VantorixUpdater.bak"), "new updater");
  const std::vector<std::string> trace = Trace();
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], "preparing|Preparing automatic update||0|-");
  EXPECT_EQ(trace[1], "downloading|Validating update package (Updater)|Updater|0|-");
  EXPECT_NE(std::find(trace.begin(), trace.end(), "downloading|Validating update package (UI)|UI|0.5|-"), trace.end());
  EXPECT_EQ(Registry(update::UPDATER), "3.0.0");
  EXPECT_EQ(Registry(update::UI), "2.0.0");
}

TEST_F(UpdateApplyTest, HostilePackagesAndTargetsEndInOneTerminalFailureAndTouchNothingOutside) {
  fs::create_directories(platform::PlatformRoot() / "outside");
  fs::create_symlink(platform::PlatformRoot() / "outside", install_ / "elsewhere");
  WriteFile(feed_files_.path() / "plain.bin", "bytes");
  struct Case {
    const char* name;
    std::function<PlannedComponent()> component;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zip-slip",
       [&] {
         return UiZip({{"index.html", "new"}, {"../../evil", "evil"}}, {}, "slip.zip");
       },
       "Failed to apply payload for component UI"},
      {"absolute entry",
       [&] {
         return UiZip({{"/tmp/evil-absolute", "evil"}}, {}, "absolute.zip");
       },
       "Failed to apply payload for component UI"},
      {"symlink entry",
       [&] {
         return UiZip({{"index.html", "new"}, {"passwd", "", false, "/etc/passwd"}}, {}, "link.zip");
       },
       "Failed to apply payload for component UI"},
      {"unsupported type",
       [&] {
         return NewUi({"zip", "ui"});
       },
       "Unsupported install type 'zip' for component UI"},
      {"target outside",
       [&] {
         return NewUi({"unzip-replace", "../../etc"});
       },
       "Install target refused for component UI"},
      {"absolute target",
       [&] {
         return NewUi({"unzip-replace", "/etc/ui"});
       },
       "Install target refused for component UI"},
      {"target behind a link",
       [&] {
         return NewUi({"unzip-replace", "elsewhere/ui"});
       },
       "Install target refused for component UI"},
      {"no target",
       [&] {
         return NewUi({"unzip-replace", ""});
       },
       "Install target missing for component UI"},
      {"digest mismatch",
       [&] {
         PlannedComponent p = NewUi();
         p.component.set_sha256(RawSha256("other bytes"));
         return p;
       },
       "SHA256 mismatch for component UI"},
      {"package missing",
       [&] {
         PlannedComponent p = Package(update::UI, "2.0.0", "plain.bin", {});
         p.component.set_package_url("absent.zip");
         return p;
       },
       "Package not found for component UI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    const UpdateResult result = manager_.ApplyUpdates(Plan({c.component()}), UpdateTrigger::manual);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
    const UpdateEvent last = Last();
    EXPECT_EQ(last.stage, UpdateStage::failed);
    EXPECT_EQ(last.message, c.message);
    EXPECT_EQ(last.componentId, "UI");
    EXPECT_TRUE(last.terminal);
    int terminal = 0;
    for (const UpdateEvent& e : Events()) terminal += e.terminal ? 1 : 0;
    EXPECT_EQ(terminal, 1);
    EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "old");
    EXPECT_TRUE(TemporaryFolders().empty());
    EXPECT_TRUE(fs::is_empty(platform::PlatformRoot() / "outside"));
    EXPECT_EQ(Registry(update::UI), "");
  }
  EXPECT_FALSE(fs::exists(platform::PlatformRoot() / "evil"));
  EXPECT_FALSE(fs::exists(install_.parent_path().parent_path() / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/evil-absolute"));
  EXPECT_FALSE(manager_.UpdateRunning());
}

TEST_F(UpdateApplyTest, AFailedComponentLeavesItsTargetAndEarlierComponentsStayRecorded) {
  fs::create_directories(install_ / "lib" / "jsoncpp");
  WriteFile(install_ / "lib" / "jsoncpp" / "keep", "kept");
  WriteFile(feed_files_.path() / "dlls.bin", "library");
  // A file replacing an existing folder cannot be installed. The stop list
  // names no service of the product, so the run stays here.
  const PlannedComponent dlls = Package(update::DLLS, "1.5.0", "dlls.bin", {"replace", "lib/jsoncpp", {"sshd"}, {}});
  ClearEvents();
  const UpdateResult result = manager_.ApplyUpdates(Plan({NewUi(), dlls}), UpdateTrigger::manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to apply payload for component DLLS");
  EXPECT_EQ(Last().message, "Failed to apply payload for component DLLS");
  EXPECT_TRUE(Last().terminal);
  EXPECT_EQ(ReadFile(install_ / "lib" / "jsoncpp" / "keep"), "kept");
  // The interface completed before the failure: its files and its version agree.
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new");
  EXPECT_EQ(Registry(update::UI), "2.0.0");
  EXPECT_EQ(Registry(update::DLLS), "");
  EXPECT_FALSE(result.components[0].local_package.empty());
  EXPECT_TRUE(result.components[1].local_package.empty());
  // The stop's own records stay muted; its beginning and end are heard.
  const std::vector<std::string> trace = Trace();
  const auto begin = std::find(trace.begin(), trace.end(), "stoppingServices|Stopping services (DLLS)|DLLS|0.25|-");
  ASSERT_NE(begin, trace.end());
  EXPECT_EQ(*(begin + 1), "preparing|Services stopped (DLLS)|DLLS|0.3|-");
}

TEST_F(UpdateApplyTest, AThrownErrorEndsTheRunWithATerminalFailureAndFreesIt) {
  WriteFile(install_ / "blocker", "a file where a folder should be");
  const UpdateResult result =
      manager_.ApplyUpdates(Plan({NewUi({"unzip-replace", "blocker/ui"})}), UpdateTrigger::manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message.rfind("Update failed: ", 0), 0u) << result.message;
  EXPECT_EQ(Last().stage, UpdateStage::failed);
  EXPECT_TRUE(Last().terminal);
  EXPECT_FALSE(manager_.UpdateRunning());
  // The next run is not refused.
  EXPECT_TRUE(manager_.ApplyUpdates(Plan({NewUi()}), UpdateTrigger::manual).success);
}

TEST_F(UpdateApplyTest, EveryRoadIsRefusedWhileARunOrAnUpdaterProgramHoldsTheRun) {
  const std::vector<PlannedComponent> sensor = {
      Package(update::LHM, "2.0.0", (WriteFile(feed_files_.path() / "lhm.bin", "sensor"), "lhm.bin"),
              {"replace", "bin\\LHM\\VantorixLHMService.exe"})};
  const auto refused_everywhere = [&] {
    EXPECT_FALSE(manager_.TryHoldUpdateRun().has_value());
    const UpdateResult applied = manager_.ApplyUpdates(Plan({NewUi()}), UpdateTrigger::manual);
    EXPECT_FALSE(applied.success);
    EXPECT_EQ(applied.message, "Another update is already running");
    const UpdateResult handed = manager_.DelegateToUpdater(sensor);
    EXPECT_FALSE(handed.success);
    EXPECT_EQ(handed.message, "Another update is already running");
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "old");
  };
  {
    SCOPED_TRACE("a run of this manager");
    std::optional<UpdateManager::RunHold> hold = manager_.TryHoldUpdateRun();
    ASSERT_TRUE(hold.has_value());
    EXPECT_TRUE(manager_.UpdateRunning());
    refused_everywhere();
  }
  {
    SCOPED_TRACE("an updater program holding the lock file");
    const vantorix::platform::UniqueFd lock = TryLockUpdates(UpdateLockPath());
    ASSERT_TRUE(lock.Valid());
    refused_everywhere();
    EXPECT_FALSE(manager_.UpdateRunning());
  }
  // Both given back: the next run goes ahead.
  EXPECT_TRUE(manager_.ApplyUpdates(Plan({NewUi()}), UpdateTrigger::manual).success);
  EXPECT_FALSE(manager_.UpdateRunning());
}

TEST_F(UpdateApplyTest, ADesktopTargetEndsTheDesktopApplicationFirst) {
  WriteFile(feed_files_.path() / "desktop.bin", "desktop");
  const UpdateResult result = manager_.ApplyUpdates(
      Plan({Package(update::DLLS, "1.0.0", "desktop.bin", {"replace", "bin\\VANTORIX.EXE"})}), UpdateTrigger::manual);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(ReadFile(install_ / "bin" / "Vantorix"), "desktop");
  const std::vector<std::string> trace = Trace();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "stoppingServices|Stopping desktop application (DLLS)|DLLS|0.2|-"),
            trace.end());
}

TEST_F(UpdateApplyTest, ARawFileForAnArchiveFailsAndLeavesTheInterfaceAndEverythingOutside) {
  const fs::path outside = platform::PlatformRoot() / "outside";
  fs::create_directories(outside / "deep");
  WriteFile(outside / "deep" / "file", "outside");
  const auto before = vantorix::testing::ListTree(outside);
  // Served as ui.zip; the '/' in the query must not take the name's extension away.
  WriteFile(feed_files_.path() / "ui.zip", "raw bytes, not an archive");
  PlannedComponent raw = Package(update::UI, "2.0.0", "ui.zip", {});
  raw.component.set_package_url("ui.zip?sig=a/b");
  const UpdateResult result = manager_.ApplyUpdates(Plan({raw}), UpdateTrigger::manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to apply payload for component UI");
  EXPECT_EQ(Last().stage, UpdateStage::failed);
  EXPECT_TRUE(Last().terminal);
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "old");
  EXPECT_FALSE(fs::exists(install_ / "ui.bak"));
  EXPECT_TRUE(TemporaryFolders().empty());
  EXPECT_EQ(Registry(update::UI), "");
  const fs::path cached = UpdateCacheDir() / PackageCacheName(raw.component);
  EXPECT_TRUE(fs::exists(cached));
  EXPECT_EQ(cached.extension(), ".zip");

  // The same address serving an archive installs it.
  PlannedComponent archive = NewUi();
  archive.component.set_package_url("ui.zip?sig=a/b");
  ASSERT_TRUE(manager_.ApplyUpdates(Plan({archive}), UpdateTrigger::manual).success);
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new");
  EXPECT_EQ(vantorix::testing::ListTree(outside), before);
}

TEST_F(UpdateApplyTest, APlanThatWouldStopTheServiceOrTheSensorProgramHereGoesToTheUpdater) {
  const fs::path helper = platform::PlatformRoot() / "plan-reader";
  fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/plan-reader", helper);
  manager_.SetUpdaterProgram(helper, std::chrono::seconds(30));
  const fs::path outside = platform::PlatformRoot() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "file", "outside");
  const auto before = vantorix::testing::ListTree(outside);
  WriteFile(feed_files_.path() / "dlls.bin", "library");
  const auto dlls = [&](const Spec& spec) { return Package(update::DLLS, "1.5.0", "dlls.bin", spec); };
  struct Case {
    const char* name;
    std::vector<PlannedComponent> components;
    bool handed;
  };
  const std::vector<Case> cases = {
      {"libraries stopping the service", {dlls({"replace", "lib/libx.so", {"VantorixService"}, {}})}, true},
      {"libraries starting the sensor program", {dlls({"replace", "lib/libx.so", {}, {kLhm}})}, true},
      {"the interface starting the sensor program", {NewUi({"unzip-replace", "ui", {}, {kLhm}})}, true},
      {"the interface stopping it beside the libraries",
       {NewUi({"unzip-replace", "ui", {kLhm}, {}}), dlls({"replace", "lib/libx.so"})},
       true},
      {"the interface alone naming it in its stop list", {NewUi({"unzip-replace", "ui", {kLhm}, {}})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    fs::remove(helper.string() + ".plan");
    const UpdateResult result = manager_.ApplyUpdates(Plan(c.components), UpdateTrigger::manual);
    ASSERT_TRUE(result.success) << result.message;
    if (!c.handed) {
      EXPECT_EQ(result.message, "Update applied");
      continue;
    }
    EXPECT_EQ(result.message, "Update delegated to helper");
    EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "old");  // nothing installed here
    EXPECT_FALSE(fs::exists(install_ / "lib" / "libx.so"));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(helper.string() + ".plan"); }, std::chrono::seconds(60)));
    const auto plan = ParseBinaryPlan(ReadFile(helper.string() + ".plan"));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->entries.size(), c.components.size());
    // The helper gives the run back when it ends.
    EXPECT_TRUE(WaitUntil([&] { return manager_.TryHoldUpdateRun().has_value(); }, std::chrono::seconds(60)));
  }
  EXPECT_EQ(vantorix::testing::ListTree(outside), before);
}

TEST_F(UpdateApplyTest, APlanReplacingTheSensorProgramGoesWholeToTheUpdater) {
  const fs::path helper = platform::PlatformRoot() / "plan-reader";
  fs::copy_file(std::string(VANTORIX_TEST_BIN_DIR) + "/plan-reader", helper);
  manager_.SetUpdaterProgram(helper, std::chrono::seconds(30));
  WriteFile(feed_files_.path() / "lhm.bin", "sensor program");
  const PlannedComponent lhm =
      Package(update::LHM, "2.0.0", "lhm.bin", {"replace", "bin\\LHM\\VantorixLHMService.exe", {kLhm}, {kLhm}});
  const UpdateResult result = manager_.ApplyUpdates(Plan({NewUi(), lhm}), UpdateTrigger::manual);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Update delegated to helper");
  EXPECT_EQ(Last().message, "Delegated update to helper");
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "old");  // nothing installed here
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(helper.string() + ".plan"); }, std::chrono::seconds(60)));
  const std::string pid = ReadFile(helper.string() + ".pid");
  if (!pid.empty()) platform::SignalOwnChild(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace Vantorix
