// GrpcServer with real gRPC clients on 127.0.0.1 and a free port.

#include <chrono>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Core/che/che_engine.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/logger.h"
#include "Platform/registry.h"
#include "grpc-server/service_fixture.h"
#include "proto/hardware_service.grpc.pb.h"
#include "support/connect_as.h"
#include "support/temp_folder.h"

namespace vantorix::service {
namespace {

using namespace std::chrono_literals;
using testing::MakeService;
using testing::PublishPollIntervals;
using testing::TestRoots;

// Each test gets its own server on a port the system picks, and a stub that reaches it through a
// real loopback connection. Server and client share one process, so a test can make a call over
// the wire and then look at the service object directly.
class GrpcServerTest : public ::testing::Test {
 protected:
  // The poll intervals are published before the service is made and started. Port 0 asks the
  // system for a free port, so the real number has to be read back before the channel can be
  // built. The ASSERTs end the setup early, as a channel to a server that is not listening would
  // be useless.
  void SetUp() override {
    PublishPollIntervals(1000);
    server_ = std::make_unique<GrpcServer>(MakeService());
    ASSERT_TRUE(server_->Start("127.0.0.1:0"));
    ASSERT_GT(server_->GetListeningPort(), 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->GetListeningPort()),
                                   grpc::InsecureChannelCredentials());
    stub_ = HardwareMonitorService::NewStub(channel_);
  }
  // Destroys the server while the fixture's other members still exist. A test may already have
  // reset the pointer itself; a second reset does nothing.
  void TearDown() override { server_.reset(); }

  // A gRPC client context serves one call, so every call asks for a new one. The deadline turns a
  // server that hangs into a failed status instead of a stuck suite. In a blocking call the
  // temporary lives until the statement ends, which is long enough; a stream must keep its context
  // in a variable.
  std::unique_ptr<grpc::ClientContext> Context(std::chrono::milliseconds deadline = 20s) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + deadline);
    return context;
  }

  // Declared before the server, so it is destroyed after it.
  TestRoots root_;
  std::unique_ptr<GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<HardwareMonitorService::Stub> stub_;
};

TEST_F(GrpcServerTest, ProcessListsHonourTheLimitAndHoldThisProcess) {
  GetCpuProcessesRequest request;
  GetCpuProcessesResponse response;
  // No limit is set in this request, so the default applies: at most 10 processes.
  ASSERT_TRUE(stub_->GetCpuProcesses(Context().get(), request, &response).ok());
  EXPECT_GT(response.processes_size(), 0);
  EXPECT_LE(response.processes_size(), 10);
  // Milliseconds since 1970. The bound lies in 2020, so a zero, or a time sent in seconds, would
  // fail.
  EXPECT_GT(response.timestamp_ms(), 1'600'000'000'000u);

  GetMemoryProcessesRequest memory_request;
  memory_request.set_limit(3);
  GetMemoryProcessesResponse memory;
  ASSERT_TRUE(stub_->GetMemoryProcesses(Context().get(), memory_request, &memory).ok());
  EXPECT_GT(memory.processes_size(), 0);
  EXPECT_LE(memory.processes_size(), 3);
  // Memory travels as MiB x 1024.
  EXPECT_EQ(memory.processes(0).memory_mb() % 1024, 0u);

  GetMemoryProcessesRequest all_request;
  // Far more than the processes a machine runs, so the answer should be the whole list. The server
  // runs inside the test process, whose own pid must therefore be in it.
  all_request.set_limit(100000);
  GetMemoryProcessesResponse all;
  ASSERT_TRUE(stub_->GetMemoryProcesses(Context().get(), all_request, &all).ok());
  bool found_self = false;
  for (const auto& p : all.processes()) found_self |= p.pid() == static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(found_self);

  // For these three lists the status is what counts. They may rightly be empty on an idle machine
  // or one without a GPU, so no size is checked.
  for (auto call : {0, 1, 2}) {
    grpc::Status status;
    if (call == 0) {
      GetGpuProcessesResponse r;
      status = stub_->GetGpuProcesses(Context().get(), GetGpuProcessesRequest(), &r);
    } else if (call == 1) {
      GetDiskProcessesResponse r;
      status = stub_->GetDiskProcesses(Context().get(), GetDiskProcessesRequest(), &r);
    } else {
      GetNetworkProcessesResponse r;
      status = stub_->GetNetworkProcesses(Context().get(), GetNetworkProcessesRequest(), &r);
      EXPECT_GT(r.timestamp_ms(), 0u);
    }
    EXPECT_TRUE(status.ok()) << call << ": " << status.error_message();
  }
}

TEST_F(GrpcServerTest, ViewHealthHistoryAndDecisionAnswers) {
  struct Case {
    const char* view;
    bool success;
    const char* message;
  };
  // The names are case-sensitive: "Dashboard" is refused although the view a new service starts in
  // is "dashboard". A refused name is still a successful call, with the refusal in the success
  // field and the message.
  for (const Case& c : {Case{"cpu", true, "View set to: cpu"}, Case{"Dashboard", false, "Unknown view: Dashboard"},
                        Case{"disk", true, "View set to: disk"}}) {
    SetActiveViewRequest request;
    request.set_view(c.view);
    SetActiveViewResponse response;
    ASSERT_TRUE(stub_->SetActiveView(Context().get(), request, &response).ok());
    EXPECT_EQ(response.success(), c.success) << c.view;
    EXPECT_EQ(response.message(), c.message);
  }
  // The unknown name left the view alone.
  EXPECT_EQ(server_->GetService()->GetActiveViewName(), "disk");

  // An unknown name is echoed short: at most 64 bytes, cut at a character,
  // control characters replaced.
  struct Echo {
    std::string view;
    std::string message;
  };
  const std::string long_name(60 << 10, 'v');  // near the request size limit
  // The long name is cut to 64 bytes and gets three dots. In the second, 63 letters are followed
  // by a two-byte character that would straddle the limit, so it is dropped whole and 63 bytes
  // remain; half of it would not be valid UTF-8. The third is short and gets no dots, but its
  // newline and its \x01 each become a question mark.
  for (const Echo& e : {Echo{long_name, "Unknown view: " + std::string(64, 'v') + "..."},
                        Echo{std::string(63, 'a') + "\xCE\xA9tail", "Unknown view: " + std::string(63, 'a') + "..."},
                        Echo{"line\nbreak\x01", "Unknown view: line?break?"}}) {
    SetActiveViewRequest request;
    request.set_view(e.view);
    SetActiveViewResponse response;
    ASSERT_TRUE(stub_->SetActiveView(Context().get(), request, &response).ok());
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.message(), e.message);
  }

  HealthCheckResponse health;
  ASSERT_TRUE(stub_->HealthCheck(Context().get(), HealthCheckRequest(), &health).ok());
  EXPECT_EQ(health.status(), HealthCheckResponse::SERVING);
  EXPECT_EQ(health.version(), "1.0.0");
  // The server was started by this test's setup, so its uptime is small. The bound is generous to
  // allow for a slow machine.
  EXPECT_LT(health.uptime_seconds(), 120u);

  GetHistoricalTelemetryRequest history_request;
  history_request.set_duration_seconds(3600);
  GetHistoricalTelemetryResponse history;
  ASSERT_TRUE(stub_->GetHistoricalTelemetry(Context().get(), history_request, &history).ok());
  EXPECT_EQ(history.snapshots_size(), 0);

  // The decisions come from the engine, which is one instance for the whole process. Empty lists
  // here depend on other tests clearing up whatever they submit.
  ListDecisionRecordsResponse decisions;
  ASSERT_TRUE(stub_->GetDecisionRecords(Context().get(), ListDecisionRecordsRequest(), &decisions).ok());
  EXPECT_EQ(decisions.early_warnings_size(), 0);
  EXPECT_EQ(decisions.alarms_size(), 0);
}

// SetActiveView changes the service: only root and members of the
// administrator group may call it; the reading methods stay open to all.
TEST_F(GrpcServerTest, OnlyRootAndTheAdministratorGroupSetTheView) {
  // Root is needed twice over: to open a connection as another user, and because the fixture's own
  // stub has to count as root further down.
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
  constexpr std::uint32_t kNobodyAccount = 65534;  // its primary group: nogroup
  auto set_view = [&](HardwareMonitorService::Stub& stub, const char* view, SetActiveViewResponse* response) {
    SetActiveViewRequest request;
    request.set_view(view);
    return stub.SetActiveView(Context().get(), request, response);
  };
  // The socket is opened under the given uid and then handed to gRPC, which owns the descriptor
  // after Release. The count is checked with EXPECT because an ASSERT cannot be used in a function
  // that returns a value; the -1 avoids indexing an empty list.
  auto connection_of = [&](std::uint32_t uid) {
    std::vector<platform::UniqueFd> fds = testing::ConnectLoopbackAs(uid, server_->GetListeningPort(), 1);
    EXPECT_EQ(fds.size(), 1u);
    return HardwareMonitorService::NewStub(grpc::CreateInsecureChannelFromFd(
        "127.0.0.1:" + std::to_string(server_->GetListeningPort()), fds.empty() ? -1 : fds[0].Release()));
  };
  auto nobody = connection_of(kNobodyAccount);
  // The unknown name gets the same refusal as the known ones. The caller is therefore checked
  // before the name, and a caller without the right does not learn which views exist.
  for (const char* view : {"cpu", "motherboard", "no-such-view"}) {
    SetActiveViewResponse response;
    const grpc::Status status = set_view(*nobody, view, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << view;
    EXPECT_EQ(status.error_message(), "Forbidden");
  }
  // Still the view a new service starts with, so none of the three refused calls took effect.
  EXPECT_EQ(server_->GetService()->GetActiveViewName(), "dashboard");
  HealthCheckResponse health;
  EXPECT_TRUE(nobody->HealthCheck(Context().get(), HealthCheckRequest(), &health).ok());
  GetCpuProcessesResponse processes;
  EXPECT_TRUE(nobody->GetCpuProcesses(Context().get(), GetCpuProcessesRequest(), &processes).ok());

  SetActiveViewResponse response;
  ASSERT_TRUE(set_view(*stub_, "gpu", &response).ok()) << "root";
  EXPECT_TRUE(response.success());
  EXPECT_EQ(server_->GetService()->GetActiveViewName(), "gpu");

  // The administrator group names nobody's group: it is served at once, on
  // a connection it opened before.
  Vantorix::ServiceConfig config = *Vantorix::ConfigManager::GetInstance().GetConfig();
  // The change is made on a copy of the current configuration, which is then published as a whole.
  // The call below uses the connection opened earlier, so the group has to be looked up at the
  // call and not remembered from when the client connected.
  config.HTTP_ADMIN_GROUP = "nogroup";
  Vantorix::ConfigManager::GetInstance().PublishForTesting(config);
  ASSERT_TRUE(set_view(*nobody, "cpu", &response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_EQ(server_->GetService()->GetActiveViewName(), "cpu");
  // An empty group: root only.
  config.HTTP_ADMIN_GROUP = "";
  Vantorix::ConfigManager::GetInstance().PublishForTesting(config);
  // Withdrawing the group works on the open connection too, and the view stays at the last one
  // that was allowed.
  EXPECT_EQ(set_view(*nobody, "memory", &response).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(server_->GetService()->GetActiveViewName(), "cpu");
}

TEST_F(GrpcServerTest, TheEnginesAlarmsAndWarningsAreListed) {
  // This is the manager of the process-wide engine, the same one the service reads. Nothing resets
  // it between tests, hence the clearing at the end.
  Vantorix::CHE::CheDecisionManager& manager = Vantorix::CHE::CHEEngine::GetInstance().DecisionManagerForTesting();
  Vantorix::CHE::ProposedEvent alarm;
  alarm.kind = "che_anomaly";
  alarm.component_type = "CPU";
  alarm.component_id = "GLOBAL";
  alarm.metric_name = "cpu_usage";
  alarm.units = "%";
  alarm.value = 92.5;
  alarm.reference = 85;
  alarm.severity = 2;
  alarm.confidence = 0.8;
  alarm.summary = "CPU usage high";
  alarm.evidence = "Load 92.5%";
  alarm.reason_codes = {"cpu_high", "thermal"};
  alarm.source = "CHE";
  const Vantorix::CHE::Decision raised = manager.SubmitProposal(alarm);
  ASSERT_EQ(raised.tier, Vantorix::CHE::DecisionTier::alarm);
  Vantorix::CHE::ProposedEvent warning = alarm;
  warning.component_type = "Memory";
  warning.metric_name = "usage_percent";
  // The warning keeps the alarm's severity of 2, but its confidence drops from 0.8 to 0.6, and it
  // is expected as an early warning instead of an alarm. Its component type and metric differ as
  // well, which gives it a key of its own.
  warning.confidence = 0.6;
  warning.summary = "Memory \xFF high";  // not UTF-8: the answer must still go out
  manager.SubmitProposal(warning);
  // A producer's own time stamp, an hour old: the warning's last update is
  // still when the manager saw it.
  const std::int64_t stamped = Vantorix::CHE::WallTicks(Vantorix::SystemClock()) - 3600LL * 10'000'000;
  // Ticks are 100 ns, 10'000'000 to the second, so the stamp lies 3600 s back. The key is
  // unchanged: this submission updates the warning already held, and a single early warning is
  // expected below.
  warning.timestamp = stamped;
  ASSERT_EQ(manager.SubmitProposal(warning).tier, Vantorix::CHE::DecisionTier::early_warning);

  ListDecisionRecordsResponse decisions;
  ASSERT_TRUE(stub_->GetDecisionRecords(Context().get(), ListDecisionRecordsRequest(), &decisions).ok());
  ASSERT_EQ(decisions.alarms_size(), 1);
  const DecisionRecord& a = decisions.alarms(0);
  EXPECT_EQ(a.id(), raised.alert_id);
  EXPECT_EQ(a.tier(), "alarm");
  EXPECT_EQ(a.component_type(), "CPU");
  EXPECT_EQ(a.component_id(), "GLOBAL");
  EXPECT_EQ(a.metric_name(), "cpu_usage");
  // The key joins component type, component id and metric name with colons. A second proposal with
  // the same three parts belongs to the same record.
  EXPECT_EQ(a.proposal_key(), "CPU:GLOBAL:cpu_usage");
  EXPECT_EQ(a.summary(), "CPU usage high");
  EXPECT_EQ(a.evidence(), "Load 92.5%");
  EXPECT_EQ(a.source(), "CHE");
  EXPECT_DOUBLE_EQ(a.confidence(), 0.8);
  ASSERT_EQ(a.reason_codes_size(), 2);
  EXPECT_EQ(a.reason_codes(1), "thermal");
  // Whole milliseconds since 1970 of the proposal's time.
  EXPECT_EQ(a.last_updated_ms(), static_cast<std::uint64_t>(alarm.timestamp / 10'000));
  // The test sets no timestamp on the alarm, so the proposal must have received the current time
  // when it was constructed. The lower bound rules out a zero on both sides of the comparison
  // above.
  EXPECT_GT(a.last_updated_ms(), 1'600'000'000'000u);
  EXPECT_GT(a.first_detected_ms(), 1'600'000'000'000u);
  ASSERT_EQ(decisions.early_warnings_size(), 1);
  const DecisionRecord& w = decisions.early_warnings(0);
  EXPECT_EQ(w.tier(), "early_warning");
  EXPECT_EQ(w.proposal_key(), "Memory:GLOBAL:usage_percent");
  // Protobuf string fields must hold valid UTF-8. The lone 0xFF byte is replaced by U+FFFD, three
  // bytes long in UTF-8, and the text around it is kept.
  EXPECT_EQ(w.summary(), "Memory \xEF\xBF\xBD high");
  // Dividing ticks by 10'000 gives milliseconds, and 1'800'000 ms is half an hour. The update time
  // must be at least that much later than the hour-old stamp, which it could not be if the
  // producer's time had been copied.
  EXPECT_GT(w.last_updated_ms(), static_cast<std::uint64_t>(stamped / 10'000) + 1'800'000);
  EXPECT_GT(w.first_detected_ms(), 1'600'000'000'000u);

  // Both lifetimes end, so the engine's manager is left as it was found.
  for (Vantorix::CHE::ProposedEvent* event : {&alarm, &warning}) {
    // A stamp ten seconds old with a lifetime of one second has been over for nine seconds. Both
    // proposals keep their keys, so they act on the records made above.
    event->timestamp = Vantorix::CHE::WallTicks(Vantorix::SystemClock()) - 10LL * 10'000'000;
    event->ttl_s = 1;
    manager.SubmitProposal(*event);
  }
  // After this last submission both lists must be empty: the two expired records are gone, and the
  // blank proposal has not become a record itself.
  manager.SubmitProposal(Vantorix::CHE::ProposedEvent());
  EXPECT_TRUE(manager.GetActiveAlarms().empty());
  EXPECT_TRUE(manager.GetEarlyWarnings().empty());
}

TEST_F(GrpcServerTest, InventoryListsTheMachinesParts) {
  GetHardwareInventoryResponse response;
  ASSERT_TRUE(stub_->GetHardwareInventory(Context().get(), GetHardwareInventoryRequest(), &response).ok());
  ASSERT_TRUE(response.has_current_inventory());
  const auto& inventory = response.current_inventory();
  // Processor, memory and motherboard are the least a machine lists. Storage is checked if it is
  // there but not demanded.
  ASSERT_GE(inventory.components_size(), 3);
  EXPECT_EQ(inventory.components(0).component_type(), "CPU");
  const auto& cpu = inventory.components(0).properties();
  const int cores = std::stoi(cpu.at("cores"));
  // Three sensors for each core and four for the whole processor: 8 cores would give 28. The count
  // is derived from the reported cores, so the test holds on any machine.
  EXPECT_EQ(cpu.at("sensor_count"), std::to_string(cores * 3 + 4));
  bool memory = false, board = false;
  for (const auto& c : inventory.components()) {
    memory |= c.component_type() == "Memory" && std::stoi(c.properties().at("total_mb")) > 0;
    if (c.component_type() == "Motherboard") {
      board = true;
      EXPECT_FALSE(c.manufacturer().empty());
      // The key has to be present even if the board reports no fans, so its value is not looked
      // at.
      EXPECT_EQ(c.properties().count("fan_sensor_count"), 1u);
    }
    if (c.component_type() == "Storage") {
      EXPECT_EQ(c.properties().count("drive_letter"), 1u);
    }
  }
  EXPECT_TRUE(memory);
  EXPECT_TRUE(board);
  // The order is part of the answer: the processor comes first and the motherboard last.
  EXPECT_EQ(inventory.components(inventory.components_size() - 1).component_type(), "Motherboard");

  // The in-process forwarder gives the same component list.
  EXPECT_EQ(server_->GetHardwareInventory().components_size(), inventory.components_size());
}

TEST_F(GrpcServerTest, StreamAt250MsYieldsAboutFourSnapshotsASecond) {
  // The deadline covers the whole stream and not one message, so it is longer than the default.
  // The context is held in a variable because the reader needs it until Finish.
  auto context = Context(120s);
  StreamTelemetryRequest request;
  request.set_interval_ms(250);
  // Taken before the call is made, so the time measured can come out longer than the server's own
  // but not shorter.
  const auto start = std::chrono::steady_clock::now();
  auto reader = stub_->StreamTelemetry(context.get(), request);
  TelemetrySnapshot snapshot;
  ASSERT_TRUE(reader->Read(&snapshot));  // the first arrives at once
  EXPECT_TRUE(snapshot.has_cpu());
  EXPECT_GT(snapshot.ram().total_mb(), 0u);
  // Four more, none sooner than its interval: the fifth is sent a second
  // after the call at the earliest (less a little for the timer's jitter). A
  // slow collection or a late reader only adds to that.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reader->Read(&snapshot)) << "snapshot " << i;
  // Four intervals of 250 ms make 1000 ms, less 50 ms for jitter. There is no upper bound, since a
  // loaded machine may be slower.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
  // The stream has no end of its own, so the client cancels it before Finish, which waits for the
  // final status.
  context->TryCancel();
  reader->Finish();
}

TEST_F(GrpcServerTest, StreamIntervalIsClampedUpward) {
  auto context = Context(30s);
  StreamTelemetryRequest request;
  request.set_interval_ms(1);  // clamped to 250 ms
  auto reader = stub_->StreamTelemetry(context.get(), request);
  TelemetrySnapshot snapshot;
  const auto start = std::chrono::steady_clock::now();
  int count = 0;
  while (std::chrono::steady_clock::now() - start < 1s && reader->Read(&snapshot)) ++count;
  // At 250 ms, snapshots fall at 0, 250, 500, 750 and 1000 ms, which makes five, and one more is
  // allowed for timing. A stream that really ran at 1 ms could deliver far more.
  EXPECT_LE(count, 6);
  context->TryCancel();
  reader->Finish();
}

// The stop does not wait for the stream's next snapshot, ten minutes away:
// bound by that interval, not by how fast a loaded machine stops a server.
TEST_F(GrpcServerTest, StopEndsAStreamAtTheLongestIntervalBeforeItsNextSnapshot) {
  constexpr auto kLongestInterval = std::chrono::minutes(10);
  // Twice the interval, so the client's own deadline cannot be what ends the stream.
  auto context = Context(kLongestInterval * 2);
  StreamTelemetryRequest request;
  request.set_interval_ms(4'000'000'000u);  // clamped to the longest interval
  auto reader = stub_->StreamTelemetry(context.get(), request);
  TelemetrySnapshot snapshot;
  // Reading the first snapshot makes sure the handler is running before the stop, with its next
  // snapshot a full interval away.
  ASSERT_TRUE(reader->Read(&snapshot));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongestInterval);
  EXPECT_FALSE(reader->Read(&snapshot));
  const grpc::Status status = reader->Finish();
  // An OK status means that the handler returned in the ordinary way; a call cut off by the
  // shutdown would end with an error code.
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  server_->Stop();  // again: no effect
}

TEST_F(GrpcServerTest, SecondInstanceFailsToBindTheSamePort) {
  GrpcServer second(MakeService());
  // The port is held by the fixture's server. Start reports this by returning false, and the
  // listening port stays 0, so a caller can tell that nothing is bound.
  EXPECT_FALSE(second.Start("127.0.0.1:" + std::to_string(server_->GetListeningPort())));
  EXPECT_EQ(second.GetListeningPort(), 0);
  // The first keeps answering.
  HealthCheckResponse health;
  EXPECT_TRUE(stub_->HealthCheck(Context().get(), HealthCheckRequest(), &health).ok());
}

TEST_F(GrpcServerTest, ATakenPortIsTriedAgainAndGrpcSaysWhyInTheServicesLog) {
  vantorix::testing::TempFolder logs;
  // The logger is shared by the whole process, so the folder is set back at the end of the test,
  // before the temporary one is deleted.
  Vantorix::Logger::GetInstance().SetLogDirectory(logs.path());
  RouteGrpcLogToLogger();
  const std::string address = "127.0.0.1:" + std::to_string(server_->GetListeningPort());
  GrpcServer second(MakeService());
  EXPECT_FALSE(second.Start(address));
  EXPECT_TRUE(second.IsServiceStarted());  // the collector runs for the HTTP API meanwhile
  EXPECT_TRUE(second.GetService()->IsRunning());
  // Read straight after Start has returned, so the message must have reached the file by then.
  std::string log = vantorix::testing::ReadFile(logs.path() / "log" / "grpc_server.log");
  EXPECT_NE(log.find("Cannot listen on " + address + ": Address already in use"), std::string::npos) << log;
  // The service listens itself and hands connections to gRPC; gRPC's own
  // messages reach the same log, here those of a server of its own that
  // cannot bind the port.
  {
    // The generated base class, without any handlers of its own. It gives the builder a service to
    // register, which is enough for a server whose only purpose here is to fail at binding.
    HardwareMonitorService::Service unimplemented;
    grpc::ServerBuilder builder;
    builder.RegisterService(&unimplemented);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    EXPECT_EQ(builder.BuildAndStart(), nullptr);
  }
  log = vantorix::testing::ReadFile(logs.path() / "log" / "grpc_server.log");
  EXPECT_NE(log.find("[ERROR] [grpc_server] [grpc_log.cpp:"), std::string::npos) << log;
  const auto grpc_line = log.find("] [gRPC] ");
  ASSERT_NE(grpc_line, std::string::npos) << log;
  // The search starts at the gRPC tag. The service's own line, checked earlier, has the same words
  // and would otherwise satisfy this check by itself.
  EXPECT_NE(log.find("Address already in use", grpc_line), std::string::npos) << log;

  server_.reset();  // the port comes free
  // The same object is started again after its failed attempt, although its service has been
  // running since then. A failed Start must therefore leave it fit for another try.
  ASSERT_TRUE(second.Start(address));
  auto stub = HardwareMonitorService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  HealthCheckResponse health;
  EXPECT_TRUE(stub->HealthCheck(Context().get(), HealthCheckRequest(), &health).ok());
  second.Stop();
  Vantorix::Logger::GetInstance().SetLogDirectory({});
}

TEST_F(GrpcServerTest, InProcessForwardersUseTheHandlersDefaults) {
  // A limit of 0 stands for the handler's default of 10, as a request without a limit does over
  // the wire. It does not mean an empty list, as the next line shows.
  EXPECT_LE(server_->GetCpuProcesses(0).processes_size(), 10);
  EXPECT_GT(server_->GetCpuProcesses(0).processes_size(), 0);
  EXPECT_LE(server_->GetMemoryProcesses(2).processes_size(), 2);
  EXPECT_TRUE(server_->GetCurrentTelemetry().has_cpu());
  EXPECT_TRUE(server_->GetCurrentProcesses().has_timestamp());
  EXPECT_NE(server_->GetCHEStatus().find("\"phaseNumber\":"), std::string::npos);
  // This call goes straight to the service object and has no connection behind it, so there is no
  // calling user to check.
  server_->SetActiveView("gpu");
  EXPECT_EQ(server_->GetService()->GetActiveViewName(), "gpu");
}

TEST(GrpcCapabilitiesTest, AdvancedSensorsFlagNeedsANonZeroDword) {
  TestRoots root;
  GrpcServer server(MakeService());
  EXPECT_FALSE(server.GetSystemCapabilities().adv);
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create("Software\\Vantorix", &key), platform::kRegistrySuccess);
  // A value of the right name but stored as a string does not count, even if it reads "1". The
  // flag needs a DWORD, and any non-zero number will do, which is why 2 is used next. The same
  // server object sees each change, so the key is read at every query.
  key.SetString("EnableAdvancedSensors", "1");
  EXPECT_FALSE(server.GetSystemCapabilities().adv);
  key.SetDword("EnableAdvancedSensors", 2);
  EXPECT_TRUE(server.GetSystemCapabilities().adv);
  key.SetDword("EnableAdvancedSensors", 0);
  const SystemCapabilities caps = server.GetSystemCapabilities();
  EXPECT_FALSE(caps.adv);
  EXPECT_FALSE(caps.lhmAvailable);  // no sensor program in this test
  EXPECT_FALSE(caps.cdiAvailable);
  EXPECT_FALSE(caps.r0);
  // Compared with the real user id, so the check holds whether or not the suite runs as root.
  EXPECT_EQ(caps.adminRights, ::geteuid() == 0);
}

TEST(GrpcCapabilitiesTest, ForwardersWithoutAServiceAnswerEmpty) {
  // The server is built around a null service pointer, so every forwarder has to test for it.
  // Those that return JSON text answer with an empty object, and those that return a message with
  // a blank one, so callers can parse either as usual.
  GrpcServer server(std::unique_ptr<HardwareMonitorServiceImpl>{});
  EXPECT_EQ(server.GetNetworkTelemetryJson(), "{}");
  EXPECT_EQ(server.GetCHEStatistics(), "{}");
  EXPECT_EQ(server.GetCpuProcesses(5).processes_size(), 0);
  EXPECT_EQ(server.GetHardwareInventory().components_size(), 0);
  EXPECT_FALSE(server.GetCurrentSensors().has_cpu());
  // These three return nothing to compare; getting past them without a crash is the check.
  server.SetActiveView("cpu");
  server.RefreshDiskData();
  server.SetHttpServer(nullptr);
  EXPECT_FALSE(server.GetSystemCapabilities().lhmAvailable);
  // Without a service there is nothing to serve, so Start refuses even though a free port could be
  // had. Stop must then cope with a server that was not started.
  EXPECT_FALSE(server.Start("127.0.0.1:0"));
  server.Stop();
}

}  // namespace
}  // namespace vantorix::service
