// The real service updating its components from a loopback feed: an
// interface update seen on both event streams with the files, the registry
// and the served copy afterwards; hostile and failing packages; two applies
// at once; the hand-off to the updater program; the routes' refusals; the
// silence after a stop.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "Core/service-engine/update/update_lock.h"
#include "Core/service-engine/update/update_registry.h"
#include "Platform/child_process.h"
#include "Platform/file_digest.h"
#include "Platform/service_control.h"
#include "http-server/http_test_client.h"
#include "proto/update_manifest.pb.h"
#include "service-engine-e2e/service_sandbox.h"
#include "support/build_paths.h"
#include "support/cloud_stand_in.h"
#include "support/raw_sha256.h"
#include "support/zip_writer.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = vantorix::platform;
namespace update = vantorix::update;
using vantorix::testing::CloudStandIn;
using vantorix::testing::Curl;
using vantorix::testing::HttpAnswer;
using vantorix::testing::ReadFile;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::TempFolder;
using vantorix::testing::WaitUntil;
using vantorix::testing::WriteArchive;
using vantorix::testing::WriteFile;

using vantorix::testing::kHttpPort;
// Lets a sandboxed service fetch updates from a feed on loopback and follows each run through its
// event streams, the installed files, the registry of versions and the logs. The fixture prepares
// the interface, a running stub in place of the sensor program and the feed address. A test writes
// its packages, describes them with Offer, calls Start and then posts to the update routes.
// StreamCapture records a stream in the background, WaitFor polls that record and EventFrames cuts
// it into single events. Captures are opened before the apply whose events they are to hold.
constexpr const char* kLhm = "VantorixLHMService";
// A label with a quote and a line feed: every record naming it must still parse.
constexpr const char* kUiId = "UI \"beta\"\nfeed";

using vantorix::testing::RawSha256;

// Text that does not parse gives a null value, on which isObject is false and members read as
// empty, so a broken record fails the caller's expectation instead of throwing.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
  return value;
}

// The JSON of every frame of the named event, in order.
std::vector<std::string> EventFrames(const std::string& stream, const std::string& name) {
  std::vector<std::string> frames;
  // The event line and its data line are matched as one. For "update" the head is 20 characters
  // long, so the JSON begins at at + 20 and runs to the blank line.
  const std::string head = "event: " + name + "\ndata: ";
  for (std::size_t at = stream.find(head); at != std::string::npos; at = stream.find(head, at + 1)) {
    const std::size_t begin = at + head.size();
    const std::size_t end = stream.find("\n\n", begin);
    // The capture may be read while a frame is still arriving; a frame without its blank line is
    // left for a later call.
    if (end == std::string::npos) break;
    frames.push_back(stream.substr(begin, end - begin));
  }
  return frames;
}

// curl -N on one of the service's streams, writing what arrives to a file.
class StreamCapture {
 public:
  // Starts curl without waiting for it. Its -N switches off output buffering, so frames reach the
  // file as they arrive, and without a time limit it reads until the stream closes or the
  // destructor ends it. Headers are not recorded.
  StreamCapture(const fs::path& file, const std::string& path) : file_(file) {
    platform::SpawnRequest request;
    request.executable = "/usr/bin/curl";
    request.arguments = {"-s", "-N", "-o", file.string(), "http://127.0.0.1:" + std::to_string(kHttpPort) + path};
    request.environment = {"PATH=/usr/bin:/bin"};
    int error = 0;
    child_ = platform::ChildProcess::Spawn(request, &error);
  }
  // An open stream keeps curl running, so it is killed and reaped here.
  ~StreamCapture() {
    if (child_) platform::KillAndReapOwnChild(child_->Pid(), std::chrono::seconds(10));
  }
  std::string Text() const { return ReadFile(file_); }
  // Searches the whole capture, so text from an earlier run satisfies it at once. To await a
  // second run on the same capture, look for new text or count frames.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 120s) const {
    return WaitUntil([&] { return Text().find(needle) != std::string::npos; }, limit, 100ms);
  }

 private:
  fs::path file_;
  std::optional<platform::ChildProcess> child_;
};

// What a test states about one manifest component. Hash and size are not here, because Offer takes
// them from the file itself.
struct Package {
  update::ComponentName name;
  std::string id;
  std::string version;
  std::string file;  // below the feed root
  std::string type;
  std::string target;
  std::vector<std::string> stop;
  std::vector<std::string> start;
};

class UpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.Ready());
    // The fixture interface is placed twice: as bin/ui beside the executable, and as ui below the
    // root, the folder that the packages' target "ui" replaces.
    sandbox_.InstallUi("ui-folder/dist");
    // The installed interface beside bin/, as an installation has it.
    fs::copy(fs::path(VANTORIX_FIXTURES_DIR) / "ui-folder" / "dist", sandbox_.Root() / "ui",
             fs::copy_options::recursive);
    // Has to be set before the service starts, as it reaches the service through the inherited
    // environment.
    sandbox_.SetSeam("VANTORIX_FEED_ROOT", feed_.BaseUrl());
    // The stub in the sensor program's service entry, running.
    const fs::path stub = sandbox_.Root() / "stub" / kLhm;
    fs::create_directories(stub.parent_path());
    fs::copy_file(fs::path(VANTORIX_BIN_DIR).parent_path() / "tests" / "stub-service", stub);
    platform::ServiceDefinition definition;
    definition.name = kLhm;
    definition.executable = stub;
    // The stub is registered under the sensor program's service name, so stop and start lists
    // naming kLhm act on it and its PID shows whether it was restarted.
    ASSERT_EQ(platform::CreateService(definition), platform::kErrorSuccess);
    ASSERT_EQ(platform::StartService(kLhm), platform::kErrorSuccess);
    // Tests take the stub's PID as their baseline, so it must be running before they begin.
    ASSERT_TRUE(WaitUntil([&] { return StubPid() > 0; }, 60s, 100ms));
  }
  void TearDown() override {
    platform::ServiceStatusProcess status;
    // The sandbox's destructor ends only the main service; the stub has its own entry and must be
    // ended here, while the platform root is still in place.
    if (platform::QueryServiceStatus(kLhm, &status) == platform::kErrorSuccess && status.process_id > 0) {
      platform::EndServiceProcess(kLhm, status.process_id, std::chrono::seconds(20));
    }
  }

  // Starts the service and opens the gate.
  int Start() {
    const int pid = sandbox_.StartFromConsole();
    EXPECT_GT(pid, 0);
    // A request sent before the server listens would fail, so the log line is awaited first. It
    // names the same port as kHttpPort.
    EXPECT_TRUE(WaitUntil(
        [&] { return sandbox_.Log("service_main").find("HTTP server listening on port 8123") != std::string::npos; },
        60s, 100ms));
    // Until the first-run form has been posted, the service refuses its streams with 403.
    EXPECT_EQ(Curl(kHttpPort, "/first-run", {"-d", "company_name=Acme&user_full_name=Jo"}).status, 200);
    return pid;
  }
  // Returns once the process is gone, so a capture read afterwards can gain nothing more from that
  // service.
  void Stop(int pid) {
    EXPECT_EQ(sandbox_.Stop().exit_code, 0);
    EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 60s));
  }

  // Serves a manifest of these packages (their files already in the feed root).
  void Offer(const std::vector<Package>& packages) {
    update::Manifest manifest;
    manifest.set_channel("stable");
    manifest.set_timestamp_unix(1760688303);
    for (const Package& p : packages) {
      // The package must already be in the feed folder, since hash and size are taken from its
      // present bytes. Rewriting a package calls for a new Offer.
      const std::string bytes = ReadFile(feed_files_.path() / p.file);
      update::Component* c = manifest.add_components();
      c->set_name(p.name);
      c->set_id(p.id);
      c->set_version(p.version);
      // The address is only the file's name, relative to the feed root that the service was given.
      c->set_package_url(p.file);
      c->set_sha256(RawSha256(bytes));
      c->set_size(bytes.size());
      c->mutable_install()->set_type(p.type);
      c->mutable_install()->set_target(p.target);
      c->mutable_install()->set_reload_ui(p.name == update::UI);
      for (const std::string& s : p.stop) c->mutable_install()->add_stop_services(s);
      for (const std::string& s : p.start) c->mutable_install()->add_start_services(s);
    }
    std::string bytes;
    ASSERT_TRUE(manifest.SerializeToString(&bytes));
    // Replaces the manifest of an earlier Offer. Tests that offer again while the service runs
    // post a check before they apply.
    WriteFile(feed_files_.path() / "manifest.pb", bytes);
  }
  // The marker goes into both files, so a test can tell from either one which package is
  // installed.
  void NewUiZip(const std::string& file, const std::string& marker) {
    ASSERT_TRUE(WriteArchive(
        feed_files_.path() / file,
        {{"index.html", "<html>" + marker + "</html>"}, {"assets/", "", true}, {"assets/index.js", "js " + marker}}));
  }
  HttpAnswer Post(const std::string& path) { return Curl(kHttpPort, path, {"-X", "POST"}); }
  // Gives -1 when the query fails, 0 when the service is not running and its PID otherwise, so
  // "above 0" means running.
  int StubPid() {
    platform::ServiceStatusProcess status;
    if (platform::QueryServiceStatus(kLhm, &status) != platform::kErrorSuccess) return -1;
    return status.status.current_state == platform::kServiceRunning ? status.process_id : 0;
  }
  fs::path Capture(const char* name) const { return sandbox_.Root() / name; }

  // Declared in order of need: the feed serves feed_files_, and the sandbox comes last so that it
  // is destroyed first and its service is ended while the feed still stands.
  TempFolder feed_files_;
  CloudStandIn feed_{CloudStandIn::Options{feed_files_.path(), {}, {}}};
  ServiceSandbox sandbox_{ServiceSandbox::Layout{}};
};

TEST_F(UpdateE2e, AnInterfaceUpdateReachesBothStreamsAndLeavesFilesRegistryAndServedCopyInStep) {
  const int stub = StubPid();
  NewUiZip("ui.zip", "new-ui");
  // Its stop list names the stub: an interface-only plan stops no service.
  Offer({{update::UI, kUiId, "2.0.0+5", "ui.zip", "unzip-replace", "ui", {kLhm}, {}}});
  const int pid = Start();

  const HttpAnswer check = Post("/api/update/check");
  ASSERT_EQ(check.status, 200) << check.body;
  // The part after "+" is left out for display: 2.0.0+5 is offered as 2.0.0, while the registry
  // below keeps the full text.
  EXPECT_EQ(ParseJson(check.body)["updates"]["components"][0]["availableVersion"].asString(), "2.0.0");
  StreamCapture events(Capture("events.txt"), "/api/update/events");
  StreamCapture telemetry(Capture("stream.txt"), "/api/stream");
  // Both streams must have sent their opening before the apply, or a reload notice could go out
  // before the client is connected.
  ASSERT_TRUE(events.WaitFor("event: snapshot\ndata: "));
  ASSERT_TRUE(telemetry.WaitFor("{\"type\":\"connected\"}"));
  const std::vector<std::string> snapshots = EventFrames(events.Text(), "snapshot");
  // One connection gets one snapshot, and it already carries the result of the check made above.
  ASSERT_EQ(snapshots.size(), 1u);
  const Json::Value snapshot = ParseJson(snapshots[0]);
  EXPECT_TRUE(snapshot["installed"].isMember("UI"));
  EXPECT_EQ(snapshot["updates"]["components"][0]["name"].asString(), "UI");
  EXPECT_EQ(snapshot["updates"]["components"][0]["availableVersion"].asString(), "2.0.0");

  const HttpAnswer apply = Post("/api/update/apply");
  ASSERT_EQ(apply.status, 200) << apply.body;
  // The answer only says that the run has started; its outcome has to be read from the events.
  EXPECT_EQ(apply.body.rfind("{\"status\":\"started\",", 0), 0u) << apply.body;
  ASSERT_TRUE(events.WaitFor("\"stage\":\"completed\""));
  ASSERT_TRUE(events.WaitFor("event: control\ndata: {\"type\":\"uiReload\""));
  ASSERT_TRUE(telemetry.WaitFor("data: {\"type\":\"uiReload\",\"cacheBust\":\""));

  std::vector<Json::Value> records;
  // Each record is parsed by itself. The quote or line feed in kUiId, if sent unescaped, would
  // break the JSON and leave a null value here.
  for (const std::string& frame : EventFrames(events.Text(), "update")) {
    records.push_back(ParseJson(frame));
    EXPECT_TRUE(records.back().isObject()) << frame;
  }
  ASSERT_FALSE(records.empty());
  bool labelled = false;
  // The identifier must come back exactly as offered, so escaping and parsing cancel out.
  for (const Json::Value& r : records) labelled = labelled || r["componentId"].asString() == kUiId;
  EXPECT_TRUE(labelled);
  // The completed record is also the last one in the capture and is marked terminal.
  EXPECT_EQ(records.back()["stage"].asString(), "completed");
  EXPECT_TRUE(records.back()["terminal"].asBool());
  EXPECT_EQ(records.back()["message"].asString(), "Update completed successfully");

  EXPECT_NE(ReadFile(sandbox_.Root() / "ui" / "index.html").find("new-ui"), std::string::npos);
  // The replaced interface is kept beside the new one as ui.bak.
  EXPECT_TRUE(fs::exists(sandbox_.Root() / "ui.bak" / "index.html"));
  Vantorix::InstalledVersions recorded;
  // The registry is read in the test's own process, which shares the sandbox's platform root.
  ASSERT_TRUE(Vantorix::ReadInstalledVersions(recorded));
  EXPECT_EQ(recorded.versions[update::UI], "2.0.0+5");
  EXPECT_FALSE(recorded.updated_at.empty());
  // The copy in the data folder is a separate one, and it is polled because it may be refreshed
  // after the completed event.
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(sandbox_.DataFolder() / "ui" / "index.html").find("new-ui") != std::string::npos; }, 60s,
      100ms));
  // Nothing of the run may be left in the updates folder.
  EXPECT_TRUE(fs::is_empty(sandbox_.DataFolder() / "updates"));
  // The same PID shows that the stub was neither stopped nor restarted, although the package's
  // stop list names it.
  EXPECT_EQ(StubPid(), stub);
  Stop(pid);
}

TEST_F(UpdateE2e, AHostileArchiveAndAFailingInstallEndInFailureAndPutTheServiceBack) {
  // Unpacked in ui below the root, "../../evil" would land beside the root; unpacked one folder
  // deeper, it would land in the root itself. Both places are checked below.
  ASSERT_TRUE(WriteArchive(feed_files_.path() / "slip.zip", {{"index.html", "slip"}, {"../../evil", "evil"}}));
  Offer({{update::UI, "", "2.0.0", "slip.zip", "unzip-replace", "ui", {}, {}}});
  // Kept for comparison: a rejected package must leave the installed interface exactly as it was.
  const std::string old_index = ReadFile(sandbox_.Root() / "ui" / "index.html");
  const int pid = Start();
  StreamCapture events(Capture("events.txt"), "/api/update/events");
  ASSERT_TRUE(events.WaitFor("event: snapshot"));
  ASSERT_EQ(Post("/api/update/apply").status, 200);
  ASSERT_TRUE(events.WaitFor("\"stage\":\"failed\""));
  std::vector<std::string> frames = EventFrames(events.Text(), "update");
  ASSERT_FALSE(frames.empty());
  Json::Value last = ParseJson(frames.back());
  EXPECT_EQ(last["message"].asString(), "Failed to apply payload for component UI");
  EXPECT_TRUE(last["terminal"].asBool());
  EXPECT_FALSE(fs::exists(sandbox_.Root().parent_path() / "evil"));
  EXPECT_FALSE(fs::exists(sandbox_.Root() / "evil"));
  EXPECT_EQ(ReadFile(sandbox_.Root() / "ui" / "index.html"), old_index);

  // A file for a folder: the install fails after the stub was stopped for it.
  // Only the updater program stops the sensor program, so the plan goes there.
  fs::copy_file(fs::path(VANTORIX_BIN_DIR) / "VantorixUpdater", sandbox_.Root() / "bin" / "VantorixUpdater");
  const int stub = StubPid();
  ASSERT_GT(stub, 0);
  fs::create_directories(sandbox_.Root() / "lib" / "jsoncpp");
  // The target exists as a folder with content, so replacing it with a single file has to fail,
  // and this file shows whether the folder survived.
  WriteFile(sandbox_.Root() / "lib" / "jsoncpp" / "keep", "kept");
  WriteFile(feed_files_.path() / "dlls.bin", "library bytes");
  Offer({{update::DLLS, "", "1.5.0", "dlls.bin", "replace", "lib/jsoncpp", {kLhm}, {kLhm}}});
  // Makes the service take up the manifest just written before the apply.
  ASSERT_EQ(Post("/api/update/check").status, 200);
  ASSERT_EQ(Post("/api/update/apply").status, 200);
  ASSERT_TRUE(events.WaitFor("Delegated update to helper"));
  const fs::path updater_log = sandbox_.DataFolder() / "log" / "updater.log";
  // Its log: the failed install, then the services started again.
  const auto restarted_after_failure = [&] {
    const std::string log = ReadFile(updater_log);
    const std::size_t failed = log.find("Failed to install");
    // The search begins at the failure, so a line with the same ending written before it does not
    // count as the restart.
    return failed != std::string::npos && log.find(" service(s)\n", failed) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil(restarted_after_failure, 180s, 200ms)) << ReadFile(updater_log);
  EXPECT_TRUE(WaitUntil([&] { return StubPid() > 0; }, 60s, 100ms));
  EXPECT_NE(StubPid(), stub);  // stopped for the install, started again after it failed
  EXPECT_EQ(ReadFile(sandbox_.Root() / "lib" / "jsoncpp" / "keep"), "kept");
  // The updater gives the run back when it ends.
  ASSERT_TRUE(
      WaitUntil([&] { return Vantorix::TryLockUpdates(sandbox_.DataFolder() / "update.lock").Valid(); }, 60s, 100ms));

  // The served copy cannot be refreshed: the update still ends, and the next one runs.
  NewUiZip("ui.zip", "third");
  Offer({{update::UI, "", "3.0.0", "ui.zip", "unzip-replace", "ui", {}, {}}});
  fs::remove_all(sandbox_.DataFolder() / "ui");
  // A plain file where the folder belongs makes the copying of the served interface fail, while
  // the install itself can still succeed.
  WriteFile(sandbox_.DataFolder() / "ui", "a file where the served folder was");
  ASSERT_EQ(Post("/api/update/check").status, 200);
  ASSERT_EQ(Post("/api/update/apply").status, 200);
  ASSERT_TRUE(events.WaitFor("Update completed successfully"));
  ASSERT_TRUE(WaitUntil(
      [&] { return sandbox_.Log("service_main").find("Failed to copy UI files") != std::string::npos; }, 60s, 100ms));
  ASSERT_EQ(Post("/api/update/apply").status, 200);  // the same plan once more
  // The success text is already in the capture from the run before, so waiting for it would return
  // at once. A second control frame shows that the repeated run got through as well.
  ASSERT_TRUE(WaitUntil([&] { return EventFrames(events.Text(), "control").size() >= 2; }, 120s, 100ms));
  // The failed copy must not have kept the update lock, or the second apply would have been turned
  // away with this message.
  EXPECT_EQ(sandbox_.Log("service_engine").find("Another update is already running"), std::string::npos);
  Stop(pid);
}

TEST_F(UpdateE2e, TwoAppliesAtOnceRunOnceAndTheInstalledFilesAreThePackages) {
  NewUiZip("ui.zip", "once");
  Offer({{update::UI, "", "2.0.0", "ui.zip", "unzip-replace", "ui", {}, {}}});
  // The package comes slowly: the run that started is still downloading when
  // the other apply arrives.
  feed_.Route("/ui.zip", {R"({"status": 200, "body_file": "ui.zip", "delay_ms": 3000})"});
  const int pid = Start();
  ASSERT_EQ(Post("/api/update/check").status, 200);
  StreamCapture events(Capture("events.txt"), "/api/update/events");
  ASSERT_TRUE(events.WaitFor("event: snapshot"));

  HttpAnswer answers[2];
  {
    // Each thread writes its own element, and both are joined at the end of the block, so the
    // answers are complete when they are read.
    std::jthread first([&] { answers[0] = Post("/api/update/apply"); });
    std::jthread second([&] { answers[1] = Post("/api/update/apply"); });
  }
  std::vector<int> statuses = {answers[0].status, answers[1].status};
  // Either request may win, so the statuses are sorted: 409 and 200 become 200 and 409.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  for (const HttpAnswer& answer : answers) {
    if (answer.status == 409) {
      EXPECT_EQ(answer.body, R"({"error":"Update already running"})");
    }
  }
  ASSERT_TRUE(events.WaitFor("Update completed successfully"));

  // The answers alone do not prove a single run; one preparing record, one terminal record and one
  // request for the package do.
  int preparing = 0;
  int terminal = 0;
  for (const std::string& frame : EventFrames(events.Text(), "update")) {
    const Json::Value record = ParseJson(frame);
    preparing += record["message"].asString() == "Preparing manual update" ? 1 : 0;
    terminal += record["terminal"].asBool() ? 1 : 0;
  }
  EXPECT_EQ(preparing, 1);
  EXPECT_EQ(terminal, 1);
  EXPECT_EQ(feed_.RequestsTo("/ui.zip").size(), 1u);
  // Whole, and exactly the package's entries, readable by other accounts.
  const fs::path ui = sandbox_.Root() / "ui";
  EXPECT_EQ(ReadFile(ui / "index.html"), "<html>once</html>");
  EXPECT_EQ(ReadFile(ui / "assets" / "index.js"), "js once");
  // Comparing the whole set catches a missing entry as well as a file left over from the interface
  // installed before.
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(ui))
    entries.insert(entry.path().lexically_relative(ui).string());
  EXPECT_EQ(entries, (std::set<std::string>{"assets", "assets/index.js", "index.html"}));
  EXPECT_EQ(fs::status(ui).permissions() & fs::perms::mask, fs::perms(0755));
  Stop(pid);
}

TEST_F(UpdateE2e, APlanWithTheSensorProgramIsHandedToTheUpdater) {
  fs::copy_file(fs::path(VANTORIX_BIN_DIR) / "VantorixUpdater", sandbox_.Root() / "bin" / "VantorixUpdater");
  WriteFile(feed_files_.path() / "lhm.bin", "#!/bin/sh\nexit 0\n");
  // The target is spelt with backslashes and .exe, while the sandbox holds
  // bin/LHM/VantorixLHMService. The stub is named in both lists, to be stopped and started again.
  Offer({{update::LHM, "", "2.0.0", "lhm.bin", "replace", "bin\\LHM\\VantorixLHMService.exe", {kLhm}, {kLhm}}});
  const int pid = Start();
  StreamCapture events(Capture("events.txt"), "/api/update/events");
  ASSERT_TRUE(events.WaitFor("event: snapshot"));
  ASSERT_EQ(Post("/api/update/apply").status, 200);
  ASSERT_TRUE(events.WaitFor("Delegated update to helper"));
  bool delegated = false;
  for (const std::string& frame : EventFrames(events.Text(), "update")) {
    const Json::Value record = ParseJson(frame);
    if (record["message"].asString() == "Delegated update to helper") {
      // The hand-off is announced as the stoppingServices stage and not as an end, since the
      // updater still has the work ahead of it.
      delegated = record["stage"].asString() == "stoppingServices";
    }
  }
  EXPECT_TRUE(delegated);
  EXPECT_TRUE(WaitUntil([&] { return sandbox_.Log("service_engine").find("Spawning updater: ") != std::string::npos; },
                        60s, 100ms));
  // The updater stops the service, replaces the sensor program and starts the
  // service again; its log ends with the outcome.
  const fs::path updater_log = sandbox_.DataFolder() / "log" / "updater.log";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = ReadFile(updater_log);
        // Either outcome ends the wait, so a failed run does not use up the full 180 s. Whether
        // the service came back is checked next.
        return log.find("Update applied") != std::string::npos || log.find("Could not") != std::string::npos;
      },
      180s, 200ms))
      << ReadFile(updater_log);
  platform::ServiceStatusProcess status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The lambda fills the outer status, so after the wait it holds the restarted service's
        // PID for the comparison and the final stop.
        return platform::QueryServiceStatus(vantorix::testing::kServiceName, &status) == platform::kErrorSuccess &&
               status.status.current_state == platform::kServiceRunning;
      },
      120s, 200ms));
  EXPECT_NE(status.process_id, pid);
  // The service started again has its HTTP server listening once more.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = sandbox_.Log("service_main");
        const std::size_t first = log.find("HTTP server listening on port");
        // The log goes on across the restart, so a second match behind the first belongs to the
        // new process.
        return first != std::string::npos && log.find("HTTP server listening on port", first + 1) != std::string::npos;
      },
      120s, 200ms));
  Stop(status.process_id);
}

TEST_F(UpdateE2e, TheRoutesRefuseWhatTheyCannotDoAndTheVersionsComeFromTheBuild) {
  // No manifest in the feed: nothing to apply.
  const int pid = Start();
  // With no manifest to read, the apply has to be refused before any run starts.
  const HttpAnswer apply = Post("/api/update/apply");
  EXPECT_EQ(apply.status, 400);
  EXPECT_EQ(apply.body, R"({"error":"No update plan available"})");
  // The check route accepts POST only, and this request is a plain GET.
  EXPECT_EQ(Curl(kHttpPort, "/api/update/check").status, 405);
  // The method is right here, so the refusal comes from the foreign Origin header.
  EXPECT_EQ(Curl(kHttpPort, "/api/update/apply", {"-X", "POST", "-H", "Origin: http://evil.example"}).status, 403);
  const HttpAnswer versions = Curl(kHttpPort, "/api/version");
  ASSERT_EQ(versions.status, 200);
  const Json::Value doc = ParseJson(versions.body);
  for (const char* member : {"desktop", "service", "lhm", "ui", "dlls", "smartctl", "updater"}) {
    EXPECT_TRUE(doc[member].isMember("installed")) << member;
    // Without a manifest no newer version is known, so each component counts as the latest.
    EXPECT_TRUE(doc[member]["isLatest"].asBool()) << member;
  }
  EXPECT_EQ(doc["service"]["installed"].asString(), VANTORIX_VERSION);
  EXPECT_EQ(doc["desktop"]["installed"].asString(), "");
  Vantorix::InstalledVersions recorded;
  ASSERT_TRUE(Vantorix::ReadInstalledVersions(recorded));
  // No update has run, so the registry is readable but empty, and the service version reported
  // above cannot have come from it.
  EXPECT_TRUE(recorded.versions.empty());
  Stop(pid);
}

TEST_F(UpdateE2e, OnceTheStopHasBegunNoUpdateEventIsSent) {
  NewUiZip("ui.zip", "never");
  Offer({{update::UI, "", "2.0.0", "ui.zip", "unzip-replace", "ui", {}, {}}});
  // The package never comes: the run waits in its download.
  feed_.Route("/ui.zip", {R"({"hang":true})"});
  const int pid = Start();
  StreamCapture events(Capture("events.txt"), "/api/update/events");
  ASSERT_TRUE(events.WaitFor("event: snapshot"));
  ASSERT_EQ(Post("/api/update/apply").status, 200);
  // Stops the service only when the run is surely inside its download; the hanging package then
  // keeps it there.
  ASSERT_TRUE(events.WaitFor("Downloading package from"));
  // The count is taken just before the stop. The capture file outlives the service, so an event
  // sent during the shutdown would show as a higher count afterwards.
  const std::size_t before = EventFrames(events.Text(), "update").size();
  Stop(pid);
  EXPECT_EQ(EventFrames(events.Text(), "update").size(), before);
}

}  // namespace
