// The update routes and the update event stream: the documents they write,
// the check and apply answers without a feed, the version overview with its
// Linux fallbacks, the stream's snapshot and replay, and the interface reload
// after a completed update.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <json/json.h>

#include "Bridge/browser/http-server/file_version.h"
#include "Bridge/browser/http-server/update_json.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/shared-utils/ui_folder.h"
#include "Platform/current_process.h"
#include "Platform/paths.h"
#include "Platform/process_runner.h"
#include "Platform/thread_name.h"
#include "http-server/http_server_fixture.h"
#include "http-server/stream_reader.h"
#include "support/alternate_stack.h"
#include "support/wait_until.h"

namespace vantorix::testing {
namespace {

namespace fs = std::filesystem;
namespace update = vantorix::update;
using Vantorix::UpdateManager;

// Text that does not parse gives a null value and the parser's messages are dropped. Members
// looked up in a null value are null themselves and read as "", 0 or false.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
  return value;
}

// Builds a progress record with a fixed time, so the frames it leads to differ only in stage,
// message and component. An empty id makes a record of the whole run rather than of one component.
Vantorix::UpdateEvent Record(Vantorix::UpdateStage stage, const std::string& message, const std::string& id) {
  Vantorix::UpdateEvent event;
  event.stage = stage;
  event.message = message;
  event.componentId = id;
  // As UTC this is 2025-10-17T08:05:03.042Z, the same instant the installed-versions document is
  // checked with.
  event.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1760688303042));
  return event;
}

// Builds a beta manifest with one component for each pair, in the order given. The package
// addresses are relative and name no real package, so a run of such a plan fails.
update::Manifest ManifestOf(std::vector<std::pair<update::ComponentName, std::string>> components) {
  update::Manifest manifest;
  manifest.set_channel("beta");
  manifest.set_timestamp_unix(1760688303);
  for (const auto& [name, version] : components) {
    update::Component* c = manifest.add_components();
    c->set_name(name);
    c->set_version(version);
    c->set_package_url("pkg/" + std::to_string(static_cast<int>(name)) + ".zip");
    c->mutable_install()->set_type("unzip-replace");
    c->mutable_install()->set_target("ui");
    // Only UI asks for a reload: a plan of UI at 2.0.0 carries true, a plan of DLLS alone carries
    // false.
    c->mutable_install()->set_reload_ui(name == update::UI);
  }
  return manifest;
}

// The installed package's version of a file, as dpkg itself says; empty when no package lists it.
std::string DpkgVersionOf(const fs::path& file) {
  platform::ProcessRunOptions options;
  options.time_limit = std::chrono::seconds(60);
  // Asks which package owns the path. A run that did not exit normally, or a path no package owns,
  // ends in an empty string instead of a test failure here.
  const auto owner = platform::RunProcess({"dpkg", "-S", file.string()}, options);
  if (!owner.exited || owner.exit_code != 0) return {};
  // The answer has the form "package: path". Cutting at a colon followed by a space keeps an
  // architecture suffix: "libfoo:amd64: /usr/lib/x" gives "libfoo:amd64".
  const std::string package = owner.output.substr(0, owner.output.find(": "));
  // The format prints the version alone, without a newline, so the output can be compared as it
  // is.
  const auto version = platform::RunProcess({"dpkg-query", "-W", "-f=${Version}", package}, options);
  return version.exited && version.exit_code == 0 ? version.output : std::string();
}

// The update manager is one object for the whole process, while each test has its own folder and
// server. SetUp and TearDown therefore both reset the manager, so no plan or setting passes from
// one test to the next. Tests start the server themselves, which lets them choose options or
// change the environment first.
class UpdateRoutesTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    install_ = dir_.path() / "install";
    fs::create_directories(install_ / "bin");
    UpdateManager::GetInstance().SetInstallDir(install_);
    // Runs after the install folder is set, so the test starts with an empty plan on its own
    // folder.
    Forget();
  }
  void TearDown() override {
    HttpServerTest::TearDown();
    // One test installs a starter that throws. Left in place, it would still be there for later
    // tests in the same process.
    UpdateManager::GetInstance().SetThreadStart({});
    // With an error code, a removal that fails does not throw out of the teardown. A folder that
    // was never made is no error either.
    std::error_code ignored;
    fs::remove_all(platform::RegistryFolder(), ignored);
    Forget();
    UpdateManager::GetInstance().SetInstallDir({});
  }
  // The process-wide manager's caches back to nothing: no plan, no versions.
  static void Forget() { UpdateManager::GetInstance().BuildPlanFrom(update::Manifest()); }
  HttpAnswer Post(const std::string& path, std::vector<std::string> extra = {}) {
    // The method goes in front, so the caller's own curl arguments, such as an Origin header,
    // follow it.
    extra.insert(extra.begin(), {"-X", "POST"});
    return Curl(port_, path, extra);
  }
  // Uses a bare socket because the answer has no end that a finished request could wait for. The
  // reader's text therefore starts with the HTTP status line and headers, before the first event.
  std::unique_ptr<StreamReader> OpenUpdateEvents() {
    int error = 0;
    auto connection = platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port_), &error);
    // An ASSERT cannot be used here: it returns without a value, and this function has to return a
    // reader. A failure is recorded and the function goes on.
    EXPECT_TRUE(connection.IsOpen());
    EXPECT_EQ(connection.SendAll("GET /api/update/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                 std::chrono::steady_clock::now() + 5s),
              0);
    return std::make_unique<StreamReader>(std::move(connection));
  }
  // Opens the other event channel and returns after its first event, so the caller knows the
  // stream has been answered.
  std::unique_ptr<StreamReader> OpenTelemetry() {
    int error = 0;
    auto connection = platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port_), &error);
    EXPECT_EQ(connection.SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                 std::chrono::steady_clock::now() + 5s),
              0);
    auto reader = std::make_unique<StreamReader>(std::move(connection));
    EXPECT_TRUE(reader->ReadUntil("data: {\"type\":\"connected\"}\n\n")) << reader->Text();
    return reader;
  }

  // Lies below the test's own folder. The manager is pointed at it in SetUp and given an empty
  // path again in TearDown.
  fs::path install_;
};

// Compares whole strings rather than parsed values, so the order of members, the escaping and the
// absence of spaces are all part of what is checked.
TEST(UpdateJson, DocumentsAreWrittenExactly) {
  struct Case {
    const char* version;
    const char* stripped;
  };
  // The cut is at the first plus: "1+2+3" leaves "1", and "+7" leaves nothing. The version
  // overview relies on the empty result to fall back to the file.
  for (const Case& c :
       {Case{"1.4.2+318", "1.4.2"}, Case{"3.2.0", "3.2.0"}, Case{"+7", ""}, Case{"", ""}, Case{"1+2+3", "1"}}) {
    EXPECT_EQ(service::StripBuildSuffix(c.version), c.stripped) << c.version;
  }

  Vantorix::UpdatePlan plan;
  // The quote inside the channel shows that text is escaped: it has to come out as be\"ta.
  plan.manifest.set_channel("be\"ta");
  plan.manifest.set_timestamp_unix(1760688303);
  Vantorix::PlannedComponent ui;
  ui.component.set_name(update::UI);
  ui.component.set_version("2.0.0+9");
  ui.component.set_package_url("ui.zip");
  ui.component.mutable_install()->set_type("unzip-replace");
  ui.component.mutable_install()->set_reload_ui(true);
  ui.installed_version = "1.0.0+3";
  Vantorix::PlannedComponent odd;
  // A number outside the known names is written as "UNKNOWN". This component also leaves its
  // package and install fields unset, which must come out as empty strings and false, not as
  // missing members.
  odd.component.set_name(static_cast<update::ComponentName>(42));
  odd.component.set_version("1");
  plan.components = {ui, odd};
  EXPECT_EQ(service::BuildUpdatesJson(plan),
            R"({"channel":"be\"ta","timestampUnix":1760688303,"components":[)"
            R"({"name":"UI","installedVersion":"1.0.0","availableVersion":"2.0.0","packageUrl":"ui.zip",)"
            R"("installType":"unzip-replace","reloadUi":true},)"
            R"({"name":"UNKNOWN","installedVersion":"","availableVersion":"1","packageUrl":"","installType":"",)"
            R"("reloadUi":false}]})");

  Vantorix::InstalledVersions installed;
  // The document has five fixed members. DLLS is recorded here but is not among them, and those
  // without a record, such as UI, are written as "".
  installed.versions = {{update::SERVICE, "1.2.0+4"}, {update::DLLS, "9.9"}, {update::UPDATER, "3.0.0"}};
  installed.updated_at = "2020-01-01T00:00:00Z";
  // The time comes from the argument, not from the record: the 2020 value set above must not
  // appear in the result.
  EXPECT_EQ(service::InstalledJson(installed,
                                   std::chrono::system_clock::time_point(std::chrono::milliseconds(1760688303042))),
            R"({"Desktop":"","Service":"1.2.0","LHM":"","UI":"","Updater":"3.0.0",)"
            R"("updatedAt":"2025-10-17T08:05:03.042Z"})");
}

TEST_F(UpdateRoutesTest, WithoutAFeedTheCheckAnswersAnEmptyStablePlanAndApplyHasNothingToStart) {
  StartServer();
  // Taken in whole seconds before and after the request, so the plan's time is bracketed without a
  // fixed tolerance. A request within a single second passes because both bounds are inclusive.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const HttpAnswer check = Post("/api/update/check");
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(check.status, 200) << check.body;
  const Json::Value updates = ParseJson(check.body)["updates"];
  EXPECT_EQ(updates["channel"].asString(), "stable");
  EXPECT_GE(updates["timestampUnix"].asInt64(), before);
  EXPECT_LE(updates["timestampUnix"].asInt64(), after);
  // The type is checked as well because a missing member would also count as empty.
  EXPECT_TRUE(updates["components"].isArray() && updates["components"].empty());

  const HttpAnswer get_check = Get("/api/update/check");
  EXPECT_EQ(get_check.status, 405);
  EXPECT_EQ(get_check.body, R"({"error":"Method Not Allowed"})");
  const HttpAnswer apply = Post("/api/update/apply");
  EXPECT_EQ(apply.status, 400);
  EXPECT_EQ(apply.body, R"({"error":"No update plan available"})");
  {
    // While a run holds the updater, a start is refused before anything else.
    std::optional<UpdateManager::RunHold> hold = UpdateManager::GetInstance().TryHoldUpdateRun();
    // The hold lasts until the end of this block. Its destruction frees the run, so the same
    // request then gets as far as the missing plan and answers 400 instead of 409.
    ASSERT_TRUE(hold.has_value());
    const HttpAnswer busy = Post("/api/update/apply");
    EXPECT_EQ(busy.status, 409);
    // Searching backwards from position 0 can match only at the start, so this tests that the head
    // begins with the status line.
    EXPECT_EQ(busy.head.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << busy.head;
    EXPECT_EQ(busy.body, R"({"error":"Update already running"})");
  }
  EXPECT_EQ(Post("/api/update/apply").status, 400);  // given back
  // A page of another origin reaches none of them.
  for (const char* path : {"/api/update/check", "/api/update/apply"}) {
    EXPECT_EQ(Post(path, {"-H", "Origin: http://evil.example"}).status, 403) << path;
  }
  EXPECT_EQ(Get("/api/update/events", {"-H", "Origin: http://evil.example"}).status, 403);
}

// A feed that takes connections and never answers: the check waits on its
// download, and a stop of the server does not wait with it.
TEST_F(UpdateRoutesTest, AStopDuringACheckOnAStalledFeedReturnsWithinItsGrace) {
  // Port 0 lets the system pick a free port, which is read back for the feed address. Nobody
  // accepts on this listener: the system still completes the connection, and the download then
  // waits for an answer that never comes.
  int error = 0;
  platform::ListenStage listen_stage = platform::ListenStage::kNone;
  platform::TcpListener stalled = platform::TcpListener::Listen(0, &listen_stage, &error);
  ASSERT_TRUE(stalled.IsOpen());
  const std::string feed = "http://127.0.0.1:" + std::to_string(stalled.Port()) + "/";
  ASSERT_EQ(::setenv("VANTORIX_FEED_ROOT", feed.c_str(), 1), 0);
  UpdateManager& manager = UpdateManager::GetInstance();
  // The limits belong to the process-wide manager, so they are kept here and put back at the end.
  const Vantorix::DownloadLimits saved = manager.GetDownloadLimits();
  Vantorix::DownloadLimits limits = saved;
  limits.base_total = 4s;  // the abandoned download still ends soon after the test
  manager.SetDownloadLimits(limits);
  // The listener owns a share of the flag, so a record that arrives late never writes to a
  // variable of a test that has returned.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t listener = manager.AddProgressListener([finished](const Vantorix::UpdateEvent& event) {
    if (event.stage == Vantorix::UpdateStage::failed) *finished = true;
  });

  StartServer();
  HttpAnswer answer;
  // The request blocks until it is answered, so it needs its own thread. The answer is read only
  // after the join, which makes a lock unnecessary.
  std::thread check([&] { answer = Post("/api/update/check"); });
  // Stopping earlier could miss the request altogether; the stop must meet a check that is already
  // waiting.
  ASSERT_TRUE(WaitUntil([&] { return server_->InFlightRequests() == 1; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // The bound is below the 4 seconds set for the download, so a stop that waited for the download
  // to run out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  check.join();
  // The waiting client still gets a proper answer, not a dropped connection.
  EXPECT_EQ(answer.status, 503);

  // The download outlives the server. Waiting for its failure record before the listener goes and
  // the limits return keeps it from running on into the next test.
  EXPECT_TRUE(WaitUntil([&] { return finished->load(); }, 30s));
  manager.RemoveProgressListener(listener);
  manager.SetDownloadLimits(saved);
  ::unsetenv("VANTORIX_FEED_ROOT");
}

// An apply whose thread cannot be made has started nothing: it says so, and
// the run is free again at once.
TEST_F(UpdateRoutesTest, AnApplyWhoseThreadCannotStartAnswers500AndLeavesTheRunFree) {
  StartServer();
  UpdateManager& manager = UpdateManager::GetInstance();
  // Without a plan the apply would be refused with 400 and never reach the thread start.
  manager.BuildPlanFrom(ManifestOf({{update::UI, "2.0.0"}}));
  auto stream = OpenUpdateEvents();
  ASSERT_TRUE(stream->ReadUntil("event: snapshot", 20s));
  // The snapshot is part of the stream's opening. Waiting for the count too means the server lists
  // this client before anything is published.
  ASSERT_TRUE(WaitUntil([&] { return server_->StreamClientCount() == 1; }, 20s));
  // Throws what the constructor of std::thread throws when the system has no thread to give.
  manager.SetThreadStart([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "no more threads");
  });
  const HttpAnswer apply = Post("/api/update/apply");
  EXPECT_EQ(apply.status, 500);
  EXPECT_EQ(apply.body, R"({"error":"Update could not be started"})");
  // The hold is a temporary and is released at the end of this statement, so it does not block
  // what follows.
  EXPECT_TRUE(manager.TryHoldUpdateRun().has_value());
  // No "Manual update requested" went out before the record that follows.
  manager.PublishProgress(Record(Vantorix::UpdateStage::idle, "after the refusal", ""));
  // This later record marks the end of the wait: once it has arrived, an earlier request record
  // would be in the text too. That makes the absence below meaningful without a sleep.
  ASSERT_TRUE(stream->ReadUntil("after the refusal", 20s));
  EXPECT_EQ(stream->Text().find("Manual update requested"), std::string::npos);
}

// The check's and the apply's threads publish the run's records: both have
// their alternate signal stacks, so a stack overflow there is recorded.
TEST_F(UpdateRoutesTest, TheCheckAndApplyThreadsHaveTheirAlternateSignalStacks) {
  StartServer();
  UpdateManager& manager = UpdateManager::GetInstance();
  // The listener writes from the update threads while the test thread reads, so each access to the
  // list takes the mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> failed;  // "<thread name> <has a stack>"
  };
  auto seen = std::make_shared<Seen>();
  const std::uint64_t listener = manager.AddProgressListener([seen](const Vantorix::UpdateEvent& event) {
    if (event.stage != Vantorix::UpdateStage::failed) return;
    std::lock_guard lock(seen->mutex);
    // The name and the stack are those of the thread running the listener. This works because
    // listeners are called on the thread that publishes the record.
    seen->failed.push_back(platform::CurrentThreadName() + (CurrentThreadHasAlternateStack() ? " 1" : " 0"));
  });
  // No feed in the sandbox: the check fails on its thread.
  ASSERT_EQ(Post("/api/update/check").status, 200);
  // A plan whose package is nowhere: the run fails on the apply thread.
  manager.BuildPlanFrom(ManifestOf({{update::UI, "2.0.0"}}));
  // 200 says only that the run was started. Its failure comes later on the other thread, hence the
  // wait below.
  ASSERT_EQ(Post("/api/update/apply").status, 200);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(seen->mutex);
        return seen->failed.size() >= 2;
      },
      60s));
  manager.RemoveProgressListener(listener);
  std::lock_guard lock(seen->mutex);
  // The check has been answered before the apply is posted, which fixes the order. Both names are
  // 15 characters long, the most Linux keeps for a thread name.
  EXPECT_EQ(seen->failed, (std::vector<std::string>{"vx-update-check 1", "vx-update-apply 1"}));
}

TEST_F(UpdateRoutesTest, TheEventStreamHoldsItsSlotFromBeforeItsAnswer) {
  service::HttpServerOptions options;
  // With a single place, one open stream is enough to have the next one refused.
  options.max_streams = 1;
  StartServer(options);
  auto held = OpenUpdateEvents();
  // The snapshot shows that the first stream was admitted, so the refusal that follows cannot be a
  // race between the two.
  ASSERT_TRUE(held->ReadUntil("event: snapshot")) << held->Text();
  const HttpAnswer refused = Get("/api/update/events");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"Too many streams"})");
  // The refused request neither pushed out the first stream nor was counted itself.
  EXPECT_EQ(server_->StreamClientCount(), 1u);
}

TEST_F(UpdateRoutesTest, TheVersionOverviewUsesTheRecordThenTheFilesAndMarksPlannedComponents) {
  StartServer();
  // Nothing recorded, nothing planned, no product files: all empty and latest,
  // except the third-party files the process itself uses.
  HttpAnswer answer = Get("/api/version");
  ASSERT_EQ(answer.status, 200);
  Json::Value doc = ParseJson(answer.body);
  const std::vector<std::string> members = {"desktop", "service", "lhm", "ui", "dlls", "smartctl", "updater"};
  // The seven components plus "checkedAt" make eight members, so an extra or missing one is
  // noticed.
  EXPECT_EQ(doc.getMemberNames().size(), members.size() + 1);
  for (const std::string& member : members) {
    EXPECT_TRUE(doc[member]["isLatest"].asBool()) << member;
  }
  for (const char* member : {"desktop", "service", "lhm", "ui", "updater"}) {
    EXPECT_EQ(doc[member]["installed"].asString(), "") << member;
  }
  // The expected version is asked of the package system for the very library this process has
  // loaded, so the test holds on any release of it.
  const std::string jsoncpp = DpkgVersionOf(platform::LoadedLibraryPath("libjsoncpp.so"));
  // Without this, two empty strings would pass the comparison below.
  EXPECT_FALSE(jsoncpp.empty());
  EXPECT_EQ(doc["dlls"]["installed"].asString(), jsoncpp);
  // The program's folder differs between systems. If it is in neither, no package owns the path
  // and the expected version is empty.
  const fs::path smartctl = fs::exists("/usr/sbin/smartctl") ? "/usr/sbin/smartctl" : "/usr/bin/smartctl";
  EXPECT_EQ(doc["smartctl"]["installed"].asString(), DpkgVersionOf(smartctl));
  EXPECT_TRUE(std::regex_match(doc["checkedAt"].asString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // The product's programs present in the installation carry the build's version.
  WriteFile(install_ / "bin" / "vantorix-service", "elf");
  // The content is no real program and carries no version, so the version expected below can come
  // only from the file being there.
  WriteFile(install_ / "bin" / "VantorixUpdater", "elf");
  ASSERT_TRUE(Vantorix::WriteInstalledVersion(update::UI, "3.2.0+7"));
  ASSERT_TRUE(Vantorix::WriteInstalledVersion(update::UPDATER, "+5"));
  // Only DESKTOP and UI are planned, so exactly these two must lose their latest mark below.
  UpdateManager::GetInstance().BuildPlanFrom(ManifestOf({{update::DESKTOP, "9.0.0"}, {update::UI, "4.0.0"}}));
  doc = ParseJson(Get("/api/version").body);
  EXPECT_EQ(doc["service"]["installed"].asString(), VANTORIX_VERSION);
  EXPECT_EQ(doc["ui"]["installed"].asString(), "3.2.0");
  // A recorded version that strips to nothing falls back to the file.
  EXPECT_EQ(doc["updater"]["installed"].asString(), VANTORIX_VERSION);
  // Neither recorded nor present as a file, so there is no version to show. Being planned still
  // makes it not the latest.
  EXPECT_EQ(doc["desktop"]["installed"].asString(), "");
  EXPECT_FALSE(doc["desktop"]["isLatest"].asBool());
  EXPECT_FALSE(doc["ui"]["isLatest"].asBool());
  EXPECT_TRUE(doc["service"]["isLatest"].asBool());
}

TEST_F(UpdateRoutesTest, TheEventStreamSendsTheSnapshotThenTheReplayThenLiveRecords) {
  StartServer();
  ASSERT_TRUE(Vantorix::WriteInstalledVersion(update::SERVICE, "1.0.0+2"));
  UpdateManager& manager = UpdateManager::GetInstance();
  manager.BuildPlanFrom(ManifestOf({{update::UI, "2.0.0"}}));
  // These four are published before a client connects, so they can reach the stream only through
  // the replay. The two for "UI" share one component, and the later must replace the earlier.
  manager.PublishProgress(Record(Vantorix::UpdateStage::downloading, "ui", "UI"));
  manager.PublishProgress(Record(Vantorix::UpdateStage::applying, "desktop", "Desktop"));
  manager.PublishProgress(Record(Vantorix::UpdateStage::preparing, "whole run", ""));
  manager.PublishProgress(Record(Vantorix::UpdateStage::applying, "ui again", "UI"));

  auto stream = OpenUpdateEvents();
  // The replay ends with the latest record once more: its second frame.
  ASSERT_TRUE(stream->ReadUntilCount("event: update\ndata: {\"stage\":\"applying\",\"message\":\"ui again\"", 2, 20s));
  // A copy, because the reader's own text keeps growing with the live records read further down.
  const std::string opening = stream->Text();
  EXPECT_EQ(opening.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u);
  const std::size_t snapshot_at = opening.find("retry: 3000\n\nevent: snapshot\ndata: ");
  ASSERT_NE(snapshot_at, std::string::npos) << opening;
  // The 6 is the length of "data: ", so the position is that of the first byte of the JSON.
  const std::size_t json_at = opening.find("data: ", snapshot_at) + 6;
  // A blank line ends an event, and the JSON is written on one line, so the text up to it is the
  // whole document.
  const std::string snapshot_text = opening.substr(json_at, opening.find("\n\n", json_at) - json_at);
  // The same JSON is sent a second time with no event line. Browsers hand such an event to the
  // plain message handler, so a page without a "snapshot" listener gets it too.
  EXPECT_NE(opening.find("\n\ndata: " + snapshot_text + "\n\n"), std::string::npos);  // its plain twin
  const Json::Value snapshot = ParseJson(snapshot_text);
  EXPECT_EQ(snapshot["installed"]["Service"].asString(), "1.0.0");
  EXPECT_EQ(snapshot["updates"]["channel"].asString(), "beta");
  EXPECT_EQ(snapshot["updates"]["components"][0]["availableVersion"].asString(), "2.0.0");
  // Replay: the record without a component, each component's latest, the latest once more.
  const std::size_t global = opening.find("\"message\":\"whole run\"");
  const std::size_t desktop = opening.find("\"message\":\"desktop\"");
  const std::size_t ui = opening.find("\"message\":\"ui again\"");
  // Searching from the end finds the closing repeat, while the search above finds the component's
  // own frame.
  const std::size_t ui_last = opening.rfind("event: update\ndata: {\"stage\":\"applying\",\"message\":\"ui again\"");
  ASSERT_NE(global, std::string::npos);
  EXPECT_LT(snapshot_at, global);
  EXPECT_LT(global, desktop);
  // Both components must follow the record of the whole run, but their order among themselves is
  // left open.
  EXPECT_LT(global, ui);
  EXPECT_GT(ui_last, std::max(desktop, ui));
  // The closing quote is part of the search, so "ui again" does not match.
  EXPECT_EQ(opening.find("\"message\":\"ui\""), std::string::npos);  // overwritten by its successor

  // From here on the record has to arrive live. Publishing before the client is counted would
  // leave open which way it came.
  ASSERT_TRUE(WaitUntil([&] { return server_->StreamClientCount() == 1; }, 20s));
  manager.PublishProgress(Record(Vantorix::UpdateStage::checking, "live \"quoted\"\nline", ""));
  ASSERT_TRUE(stream->ReadUntil("live", 20s));
  ASSERT_TRUE(stream->ReadUntil("line\"", 20s));
  // No earlier record has the stage "checking", so this finds the live frame and nothing from the
  // replay.
  const std::size_t live = stream->Text().find("event: update\ndata: {\"stage\":\"checking\"");
  ASSERT_NE(live, std::string::npos);
  const std::size_t live_json = live + std::string("event: update\ndata: ").size();
  ASSERT_TRUE(stream->ReadUntil("}\n\n", 20s));
  // A raw line break would end the data line early. The break in the message must therefore travel
  // escaped, so that reading up to the next newline still gives complete JSON.
  const Json::Value parsed =
      ParseJson(stream->Text().substr(live_json, stream->Text().find('\n', live_json) - live_json));
  EXPECT_EQ(parsed["message"].asString(), "live \"quoted\"\nline");
}

TEST_F(UpdateRoutesTest, ACompletedInterfaceUpdateReloadsBothChannelsAndRefreshesTheServedCopy) {
  StartServer();
  CompleteFirstRun();
  fs::create_directories(install_ / "ui" / "assets");
  WriteFile(install_ / "ui" / "index.html", "fresh");
  WriteFile(install_ / "ui" / "assets" / "index.js", "fresh js");
  WriteFile(dir_.path() / "secret", "secret");
  // A link inside the new interface that points outside it. It must not reach the served copy, or
  // the file behind it would become readable over HTTP.
  fs::create_symlink(dir_.path() / "secret", install_ / "ui" / "leak.txt");
  UpdateManager& manager = UpdateManager::GetInstance();

  auto events = OpenUpdateEvents();
  ASSERT_TRUE(events->ReadUntil("event: snapshot", 20s));
  auto telemetry = OpenTelemetry();
  // One client for each channel. Both must be listed before the completion, or a reload could pass
  // one of them by.
  ASSERT_TRUE(WaitUntil([&] { return server_->StreamClientCount() == 2; }, 20s));

  // A plan without the interface: completion reloads nothing.
  manager.BuildPlanFrom(ManifestOf({{update::DLLS, "2.0.0"}}));
  manager.PublishProgress(Record(Vantorix::UpdateStage::completed, "dlls done", ""));
  manager.BuildPlanFrom(ManifestOf({{update::UI, "2.0.0"}}));
  manager.PublishProgress(Record(Vantorix::UpdateStage::completed, "ui done", ""));
  // The search stops before the cacheBust value, which the test does not fix.
  ASSERT_TRUE(events->ReadUntil("event: control\ndata: {\"type\":\"uiReload\",\"cacheBust\":\"", 20s));
  ASSERT_TRUE(telemetry->ReadUntil("data: {\"type\":\"uiReload\",\"cacheBust\":\"", 20s));
  const std::string& text = events->Text();
  EXPECT_LT(text.find("dlls done"), text.find("ui done"));
  // The first and last occurrence are the same, so there is exactly one. Together with the next
  // check this shows that the DLLS completion sent none.
  EXPECT_EQ(text.find("event: control"), text.rfind("event: control"));  // one reload only
  EXPECT_GT(text.find("event: control"), text.find("ui done"));

  const fs::path served = Vantorix::PreparedUiFolder();
  // The reload event does not prove that the copy is finished, so the file is polled.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(served / "index.html") == "fresh"; }, 20s));
  EXPECT_EQ(ReadFile(served / "assets" / "index.js"), "fresh js");
  // Looks at the link itself rather than its target, so a copied link counts as present even if it
  // leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(served / "leak.txt")));
}

}  // namespace
}  // namespace vantorix::testing
