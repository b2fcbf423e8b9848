// The update feed client against loopback feeds: roots in order, refused and
// broken answers, package downloads into the cache and their checks, and the
// plan built over the feed.

#include "Core/service-engine/update/update_feed.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Core/service-engine/update/update_folders.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/config_manager.h"
#include "Platform/file_digest.h"
#include "Platform/paths.h"
#include "Platform/process_runner.h"
#include "support/build_paths.h"
#include "support/cloud_stand_in.h"
#include "support/raw_sha256.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace Vantorix {
namespace {

namespace update = vantorix::update;
using vantorix::testing::CloudStandIn;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WriteFile;

using vantorix::testing::RawSha256;

update::Component Package(update::ComponentName name, const std::string& version, const std::string& url,
                          const std::string& bytes) {
  update::Component c;
  c.set_name(name);
  c.set_version(version);
  c.set_package_url(url);
  c.set_sha256(RawSha256(bytes));
  c.set_size(bytes.size());
  return c;
}

void WriteManifest(const std::filesystem::path& folder, const update::Manifest& manifest) {
  std::string bytes;
  ASSERT_TRUE(manifest.SerializeToString(&bytes));
  WriteFile(folder / "manifest.pb", bytes);
}

// Two loopback feeds: the first as VANTORIX_FEED_ROOT, the second as the
// settings' feed root; each serves its own folder.
class UpdateFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first_.Ready() && second_.Ready());
    ::setenv("VANTORIX_FEED_ROOT", first_.BaseUrl().c_str(), 1);
    ServiceConfig config;
    config.update_feed_root = second_.BaseUrl() + "/feed/";
    ConfigManager::GetInstance().PublishForTesting(config);
    DownloadLimits limits;
    limits.low_speed_time = std::chrono::seconds(2);
    limits.connect_timeout = std::chrono::seconds(20);
    manager_.SetDownloadLimits(limits);
    manager_.AddProgressListener([this](const UpdateEvent& e) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(e);
    });
  }
  void TearDown() override {
    ::unsetenv("VANTORIX_FEED_ROOT");
    ConfigManager::GetInstance().PublishForTesting(ServiceConfig{});
  }
  std::vector<UpdateEvent> Events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  TempFolder first_files_;
  TempFolder second_files_;
  CloudStandIn first_{CloudStandIn::Options{first_files_.path(), {}, {}}};
  CloudStandIn second_{CloudStandIn::Options{second_files_.path(), {}, {}}};
  UpdateManager manager_;
  std::mutex events_mutex_;
  std::vector<UpdateEvent> events_;
};

TEST_F(UpdateFeedTest, A404OnTheFirstRootFallsThroughAndThePlanHoldsExactlyTheNewerComponents) {
  ASSERT_TRUE(WriteInstalledVersions({{update::SERVICE, "1.2.3"}, {update::UI, "2.0.0"}}));
  update::Manifest manifest;
  manifest.set_channel("stable");
  *manifest.add_components() = Package(update::SERVICE, "1.2.10", "service.zip", "s");
  *manifest.add_components() = Package(update::UI, "2.0.0", "ui.zip", "u");
  *manifest.add_components() = Package(update::LHM, "0.0.1", "lhm.zip", "l");
  std::filesystem::create_directories(second_files_.path() / "feed");
  WriteManifest(second_files_.path() / "feed", manifest);
  // The first root has no manifest.pb: it answers 404 with a text body.

  const auto plan = manager_.RefreshPlan();
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->components.size(), 2u);
  EXPECT_EQ(plan->components[0].component.name(), update::SERVICE);
  EXPECT_EQ(plan->components[0].installed_version, "1.2.3");
  EXPECT_EQ(plan->components[1].component.name(), update::LHM);
  EXPECT_EQ(manager_.GetCurrentPlan().components.size(), 2u);
  const auto asked = first_.RequestsTo("/manifest.pb");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].path.find("?t="), std::string::npos);
  ASSERT_EQ(second_.RequestsTo("/feed/manifest.pb").size(), 1u);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].message, "Updates available");
}

TEST_F(UpdateFeedTest, AnEmptyManifestPlansNothingAndNoFeedKeepsThePreviousPlan) {
  WriteFile(first_files_.path() / "manifest.pb", "");
  const auto plan = manager_.RefreshPlan();
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->HasComponents());
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().back().message, "No updates available");
  EXPECT_TRUE(Events().back().terminal);

  // A server error on both roots is no manifest at all, never a parsed page.
  first_.Route("/manifest.pb", {R"({"status": 500, "body": "oops"})"});
  EXPECT_FALSE(manager_.RefreshPlan().has_value());
  EXPECT_EQ(Events().back().message, "Failed to load update manifest");
  EXPECT_EQ(Events().back().stage, UpdateStage::failed);
  EXPECT_EQ(first_.RequestsTo("/manifest.pb").size(), 2u);
  EXPECT_EQ(second_.RequestsTo("/feed/manifest.pb").size(), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(UpdateCacheDir())) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

TEST_F(UpdateFeedTest, TwoChecksAtOnceEachDownloadIntoAPartFileOfTheirOwn) {
  update::Manifest manifest;
  manifest.set_channel("stable");
  // Large enough to take several writes, slow enough that both downloads overlap.
  for (int i = 0; i < 200; ++i) {
    *manifest.add_components() = Package(update::UI, "9.0." + std::to_string(i), "ui.zip", std::string(64, 'u'));
  }
  WriteManifest(first_files_.path(), manifest);
  first_.Route("/manifest.pb", {R"({"status": 200, "body_file": "manifest.pb", "delay_ms": 1500})"});
  std::optional<update::Manifest> loaded[2];
  {
    std::jthread one([&] { loaded[0] = manager_.LoadManifest(); });
    std::jthread two([&] { loaded[1] = manager_.LoadManifest(); });
  }
  for (const auto& m : loaded) {
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->SerializeAsString(), manifest.SerializeAsString());
  }
  ASSERT_EQ(first_.RequestsTo("/manifest.pb").size(), 2u);
  EXPECT_EQ(ReadFile(UpdateCacheDir() / "manifest.pb"), manifest.SerializeAsString());
  for (const auto& entry : std::filesystem::directory_iterator(UpdateCacheDir())) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

TEST_F(UpdateFeedTest, TwoPackagesOfTheSameFileNameGetTheirOwnCacheFiles) {
  std::filesystem::create_directories(first_files_.path() / "a");
  std::filesystem::create_directories(first_files_.path() / "b");
  WriteFile(first_files_.path() / "a" / "package.zip", "bytes of a");
  WriteFile(first_files_.path() / "b" / "package.zip", "the bytes of b");
  const update::Component a = Package(update::DLLS, "1.0.0", "a/package.zip", "bytes of a");
  const update::Component b =
      Package(update::LHM, "1.0.0", first_.BaseUrl() + "/b/package.zip", "the bytes of b");  // absolute

  std::filesystem::path local_a;
  std::filesystem::path local_b;
  ASSERT_TRUE(manager_.EnsureLocalPackage(a, local_a));
  ASSERT_TRUE(manager_.EnsureLocalPackage(b, local_b));
  EXPECT_NE(local_a, local_b);
  EXPECT_EQ(local_a.parent_path(), UpdateCacheDir());
  EXPECT_EQ(ReadFile(local_a), "bytes of a");
  EXPECT_EQ(ReadFile(local_b), "the bytes of b");
  EXPECT_TRUE(manager_.ValidateSha256(a, local_a));
  EXPECT_TRUE(manager_.ValidateSha256(b, local_b));
  EXPECT_FALSE(manager_.ValidateSha256(a, local_b));
  // The absolute address is fetched as it is, without the time parameter.
  ASSERT_EQ(first_.RequestsTo("/b/package.zip").size(), 1u);
  EXPECT_EQ(first_.RequestsTo("/b/package.zip")[0].path, "/b/package.zip");

  const auto events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().stage, UpdateStage::downloading);
  EXPECT_EQ(events.front().componentId, "DLLS");
  EXPECT_EQ(events.back().message, "Package fetched: " + local_b.filename().string() + " (LHM)");
  EXPECT_DOUBLE_EQ(events.back().progress, 1.0);
}

TEST_F(UpdateFeedTest, PackagesWithoutAProperDigestOrOfTheWrongSizeAreRefused) {
  WriteFile(first_files_.path() / "p.zip", "0123456789");
  const update::Component good = Package(update::UI, "1.0.0", "p.zip", "0123456789");
  struct Case {
    const char* what;
    update::Component component;
    bool fetched;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong digest", good, true});
  cases.back().component.set_sha256(RawSha256("something else"));
  cases.push_back({"no digest", good, false});
  cases.back().component.clear_sha256();
  cases.push_back({"31-byte digest", good, false});
  cases.back().component.set_sha256(good.sha256().substr(0, 31));
  cases.push_back({"no size", good, false});
  cases.back().component.set_size(0);
  cases.push_back({"larger than announced", good, false});
  cases.back().component.set_size(4);
  cases.push_back({"smaller than announced", good, false});
  cases.back().component.set_size(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path local;
    const bool fetched = manager_.EnsureLocalPackage(c.component, local);
    EXPECT_EQ(fetched, c.fetched);
    if (fetched) {
      EXPECT_FALSE(manager_.ValidateSha256(c.component, local));
    }
  }
  // The intact file fails every mended check as well.
  std::filesystem::path local;
  ASSERT_TRUE(manager_.EnsureLocalPackage(good, local));
  EXPECT_TRUE(manager_.ValidateSha256(good, local));
  for (const Case& c : cases) EXPECT_FALSE(manager_.ValidateSha256(c.component, local)) << c.what;
  for (const auto& entry : std::filesystem::directory_iterator(UpdateCacheDir())) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

TEST_F(UpdateFeedTest, AStalledPackageEndsAtTheLowSpeedLimitAndLeavesNothingUnderItsName) {
  const std::string bytes(64 * 1024, 'x');
  WriteFile(first_files_.path() / "stall.zip", bytes);
  WriteFile(second_files_.path() / "stall.zip", bytes);
  const std::string stall = R"({"status": 200, "body_file": "stall.zip", "stall_after": 1000})";
  first_.Route("/stall.zip", {stall});
  second_.Route("/feed/stall.zip", {stall});
  const update::Component component = Package(update::DLLS, "1.0.0", "stall.zip", bytes);

  std::filesystem::path local;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager_.EnsureLocalPackage(component, local));
  // Bounded by the shortened limit, far below the scaled overall cap.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
  EXPECT_TRUE(local.empty());
  EXPECT_EQ(first_.RequestsTo("/stall.zip").size(), 1u);
  EXPECT_EQ(second_.RequestsTo("/feed/stall.zip").size(), 1u);
  const std::filesystem::path name = UpdateCacheDir() / PackageCacheName(component);
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_FALSE(std::filesystem::exists(name.string() + ".part"));
}

TEST_F(UpdateFeedTest, TheServicesStopEndsAManifestDownloadThatStalls) {
  // Left alone the download would end only at its low-speed limit, two
  // minutes on; the total cap is an hour.
  DownloadLimits limits;
  limits.low_speed_time = std::chrono::seconds(120);
  limits.base_total = std::chrono::hours(1);
  manager_.SetDownloadLimits(limits);
  first_.Route("/manifest.pb", {R"({"status": 200, "body": "0123456789abcdef", "stall_after": 4})"});
  std::filesystem::create_directories(second_files_.path() / "feed");
  WriteManifest(second_files_.path() / "feed", update::Manifest());

  std::atomic<bool> done{false};
  std::optional<UpdatePlan> plan;
  std::thread check([&] {
    plan = manager_.RefreshPlan();
    done = true;
  });
  ASSERT_TRUE(first_.WaitForRequests("/manifest.pb", 1));
  manager_.MuteForShutdown();
  EXPECT_TRUE(vantorix::testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)))
      << "the stop did not end the manifest download";
  check.join();
  EXPECT_FALSE(plan);
  // The stop ends the check too: the next root is not asked.
  EXPECT_TRUE(second_.RequestsTo("/feed/manifest.pb").empty());
  for (const auto& entry : std::filesystem::directory_iterator(UpdateCacheDir())) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

TEST_F(UpdateFeedTest, TheCheckProgramPlansOverBothRootsAsTheServiceDoes) {
  ASSERT_TRUE(WriteInstalledVersions({{update::DESKTOP, "3.1.0"}}));
  update::Manifest manifest;
  *manifest.add_components() = Package(update::DESKTOP, "3.2.0+7", "desktop.zip", "d");
  *manifest.add_components() = Package(update::SMARTCTL, "7.4", "smartctl.zip", "s");
  std::filesystem::create_directories(second_files_.path() / "feed");
  WriteManifest(second_files_.path() / "feed", manifest);
  first_.Route("/manifest.pb", {R"({"status": 404, "body": "no"})"});

  vantorix::platform::ProcessRunOptions options;
  options.time_limit = std::chrono::minutes(5);
  const auto run = vantorix::platform::RunProcess(
      {std::string(VANTORIX_TEST_BIN_DIR) + "/update-check", "--feed-root", second_.BaseUrl() + "/feed"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output,
            "planned Desktop 3.1.0 -> 3.2.0+7\n"
            "planned SMARTCTL - -> 7.4\n"
            "outcome: checking Updates available\n");

  WriteManifest(second_files_.path() / "feed", update::Manifest{});
  const auto none = vantorix::platform::RunProcess(
      {std::string(VANTORIX_TEST_BIN_DIR) + "/update-check", "--feed-root", second_.BaseUrl() + "/feed"}, options);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.output, "outcome: checking No updates available\n");
}

TEST(UpdateFeedRoots, OnlyWebAddressesInOrderAndNeverTheBuiltInOneInASandbox) {
  ::setenv("VANTORIX_FEED_ROOT", "HTTPS://feed.example/x", 1);
  ServiceConfig config;
  EXPECT_EQ(FeedRoots(config), std::vector<std::string>{"HTTPS://feed.example/x"});  // the default is a folder
  config.update_feed_root = "http://127.0.0.1:9/feed";
  EXPECT_EQ(FeedRoots(config), (std::vector<std::string>{"HTTPS://feed.example/x", "http://127.0.0.1:9/feed"}));
  ::setenv("VANTORIX_FEED_ROOT", "/srv/feed", 1);
  config.update_feed_root = "http://feed.example/plain";  // plain HTTP off the machine
  EXPECT_TRUE(FeedRoots(config).empty());
  ::unsetenv("VANTORIX_FEED_ROOT");
}

TEST(UpdateFeedAddresses, JoiningCacheBustingAndFileNames) {
  struct Join {
    const char* root;
    const char* address;
    const char* joined;
  };
  const Join joins[] = {
      {"https://f.example/main/stable/", "/manifest.pb", "https://f.example/main/stable/manifest.pb"},
      {"https://f.example/stable", "\\pkg.zip", "https://f.example/stable\\pkg.zip"},
      {"https://f.example/stable", "pkg.zip", "https://f.example/stable/pkg.zip"},
      {"https://f.example/stable/", "pkg.zip", "https://f.example/stable/pkg.zip"},
      {"https://f.example/stable", "HTTPS://other.example/p.zip", "HTTPS://other.example/p.zip"},
      {"", "pkg.zip", "pkg.zip"},
      {"/local/folder", "pkg.zip", "pkg.zip"},
  };
  for (const Join& j : joins) EXPECT_EQ(JoinUrl(j.root, j.address), j.joined) << j.root << " + " << j.address;

  const std::string plain = AppendCacheBuster("https://f.example/m.pb");
  EXPECT_EQ(plain.rfind("https://f.example/m.pb?t=", 0), 0u);
  EXPECT_EQ(AppendCacheBuster("https://f.example/p?x=1").rfind("https://f.example/p?x=1&t=", 0), 0u);

  EXPECT_EQ(UrlFileName("https://f.example/a/package.zip?x=1#frag"), "package.zip");
  EXPECT_EQ(UrlFileName("https://f.example/a/"), "package.bin");
  EXPECT_EQ(UrlFileName("https://f.example/..?x"), "package.bin");
  EXPECT_EQ(UrlFileName("https://f.example/a\\b c$(x).zip"), "b_c__x_.zip");
  // A '/' in the query or the fragment takes nothing from the path's own name.
  EXPECT_EQ(UrlFileName("https://f.example/a/ui.zip?sig=a/b"), "ui.zip");
  EXPECT_EQ(UrlFileName("https://f.example/a/ui.zip#x/y.exe"), "ui.zip");
  EXPECT_EQ(UrlFileName("ui.zip?next=/b.bin#c/d"), "ui.zip");

  update::Component c;
  c.set_name(update::UPDATER);
  c.set_sha256(std::string(32, '\xab'));
  c.set_package_url("https://f.example/x/");
  EXPECT_EQ(PackageCacheName(c), "Updater-abababababababab-package.bin");
  c.set_id("../up");
  EXPECT_EQ(PackageCacheName(c), "up-abababababababab-package.bin");
}

TEST(UpdateFeedText, LabelsHexAndTimes) {
  update::Component c;
  c.set_name(update::UPDATER);
  EXPECT_EQ(ComponentLabel(c), "Updater");
  c.set_name(static_cast<update::ComponentName>(42));
  EXPECT_EQ(ComponentLabel(c), "UNKNOWN");
  c.set_id("ui-main");
  EXPECT_EQ(ComponentLabel(c), "ui-main");
  EXPECT_EQ(ComponentNameText(update::DESKTOP), "Desktop");
  EXPECT_EQ(ComponentNameText(update::COMPONENT_NAME_UNSPECIFIED), "UNKNOWN");
  EXPECT_EQ(LowerHex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(FormatIsoUtcSeconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(1760688303942))),
            "2025-10-17T08:05:03Z");
}

TEST(UpdateFolders, UniqueTemporaryFoldersAndTheOneDataRoot) {
  TempFolder parent;
  std::set<std::filesystem::path> made;
  for (int i = 0; i < 8; ++i) {
    const std::filesystem::path folder = UniqueTempDir(parent.path() / "nested");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    const std::string name = folder.filename().string();
    EXPECT_EQ(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    made.insert(folder);
  }
  EXPECT_EQ(made.size(), 8u);
  EXPECT_EQ(DataDir(), vantorix::platform::PlatformRoot() / "ProgramData" / "Vantorix");
  EXPECT_EQ(UpdateCacheDir(), DataDir() / "updates" / "cache");
  EXPECT_EQ(InstallDir(), ExecutableDir().parent_path());
}

}  // namespace
}  // namespace Vantorix
