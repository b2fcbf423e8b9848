// Who may change the running service over gRPC: as an unprivileged account
// (uid 65534) SetActiveView answers PERMISSION_DENIED and the view stays;
// once that account is in the HTTP_ADMIN_GROUP group it is served, and root
// always is. The view shows in the browser stream: a data frame carries the
// process list of the view's page ("cpuProcesses" in the "cpu" view, none in
// the dashboard's). The suite runs as root; the group is made for the test.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "Platform/process_runner.h"
#include "http-server/http_test_client.h"
#include "proto/hardware_service.grpc.pb.h"
#include "service-engine-e2e/service_sandbox.h"
#include "service-engine-e2e/temporary_group.h"
#include "support/connect_as.h"
#include "support/grpc_flood.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::Curl;
using vantorix::testing::kHttpPort;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::TemporaryGroup;
using vantorix::testing::WaitUntil;

constexpr int kAccessGrpcPort = 50051;
constexpr std::uint32_t kUnprivilegedUid = 65534;

// A stub over a connection whose client end uid opened (root's own for 0).
std::unique_ptr<vantorix::HardwareMonitorService::Stub> StubOf(std::uint32_t uid) {
  const std::string target = "127.0.0.1:" + std::to_string(kAccessGrpcPort);
  if (uid == 0) return vantorix::HardwareMonitorService::NewStub(vantorix::testing::NewConnection(kAccessGrpcPort));
  std::vector<vantorix::platform::UniqueFd> fds = vantorix::testing::ConnectLoopbackAs(uid, kAccessGrpcPort, 1);
  if (fds.empty()) return nullptr;
  return vantorix::HardwareMonitorService::NewStub(grpc::CreateInsecureChannelFromFd(target, fds[0].Release()));
}

grpc::Status SetView(vantorix::HardwareMonitorService::Stub& stub, const std::string& view,
                     vantorix::SetActiveViewResponse* response) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  vantorix::SetActiveViewRequest request;
  request.set_view(view);
  return stub.SetActiveView(&context, request, response);
}

// The data frames the browser stream sends in a few seconds, after its
// "connected" frame.
std::vector<std::string> ViewFrames(int seconds) {
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = std::chrono::seconds(seconds + 20);
  options.max_output_bytes = 64u << 20;
  const std::string stream =
      vantorix::platform::RunProcess({"curl", "-s", "-N", "--max-time", std::to_string(seconds),
                                      "http://127.0.0.1:" + std::to_string(kHttpPort) + "/api/stream"},
                                     options)
          .output;
  std::vector<std::string> frames;
  std::size_t at = 0;
  while ((at = stream.find("data: ", at)) != std::string::npos) {
    const std::size_t begin = at + 6;
    const std::size_t end = stream.find("\n\n", begin);
    if (end == std::string::npos) break;  // cut off by the time limit
    const std::string frame = stream.substr(begin, end - begin);
    if (frame.find("\"sensors\"") != std::string::npos) frames.push_back(frame);
    at = end;
  }
  return frames;
}

// Whether the view's list shows: in the last frame of a few seconds (the
// stream may open with the frame it last sent), or in none of them.
::testing::AssertionResult FramesCarry(const std::string& list, bool expected) {
  const std::vector<std::string> frames = ViewFrames(6);
  if (frames.empty()) return ::testing::AssertionFailure() << "no telemetry frame in 6 s";
  const std::string key = "\"" + list + "\"";
  if (expected) {
    if (frames.back().find(key) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << list << " missing from " << frames.back().substr(0, 300);
  }
  for (const std::string& frame : frames) {
    if (frame.find(key) != std::string::npos)
      return ::testing::AssertionFailure() << list << " in " << frame.substr(0, 300);
  }
  return ::testing::AssertionSuccess();
}

TEST(GrpcAccessE2e, OnlyRootAndTheAdministratorGroupSetTheView) {
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
  TemporaryGroup group;
  ASSERT_TRUE(group.Created());
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.AddConfig("HARDWARE_POLL_MS=1000\nHTTP_ADMIN_GROUP=" + group.Name() + "\n");
  sandbox.InstallUi("ui-folder/dist");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([] { return vantorix::testing::HealthCheckAnswers(kAccessGrpcPort); }, 60s))
      << sandbox.Log("grpc_server");
  ASSERT_TRUE(WaitUntil(
      [&] { return sandbox.Log("service_main").find("HTTP server listening on port 8123") != std::string::npos; }, 30s,
      100ms));
  ASSERT_EQ(Curl(kHttpPort, "/first-run", {"-d", "company_name=Acme&user_full_name=Jo+Doe"}).status, 200);

  // Unprivileged: refused, for a known view and an unknown one alike, and
  // the view stays the dashboard.
  auto nobody = StubOf(kUnprivilegedUid);
  ASSERT_NE(nobody, nullptr);
  for (const char* view : {"cpu", "Dashboard"}) {
    vantorix::SetActiveViewResponse response;
    const grpc::Status status = SetView(*nobody, view, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << view << ": " << status.error_message();
    EXPECT_FALSE(response.success());
  }
  EXPECT_TRUE(FramesCarry("cpuProcesses", false));
  EXPECT_THAT(sandbox.Log("grpc_server"),
              HasSubstr("[gRPC] SetActiveView refused to uid 65534: only root or members of group " + group.Name() +
                        " may change the service"));
  // Reading stays open to it.
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    vantorix::GetCpuProcessesResponse processes;
    EXPECT_TRUE(nobody->GetCpuProcesses(&context, vantorix::GetCpuProcessesRequest(), &processes).ok());
  }

  // A member of the administrator group: served, on the connection it had.
  ASSERT_TRUE(group.AddMember("nobody"));
  vantorix::SetActiveViewResponse member;
  ASSERT_TRUE(SetView(*nobody, "memory", &member).ok());
  EXPECT_TRUE(member.success()) << member.message();
  EXPECT_TRUE(FramesCarry("memoryProcesses", true));

  // Root: served.
  auto root = StubOf(0);
  vantorix::SetActiveViewResponse by_root;
  ASSERT_TRUE(SetView(*root, "cpu", &by_root).ok());
  EXPECT_EQ(by_root.message(), "View set to: cpu");
  EXPECT_TRUE(FramesCarry("cpuProcesses", true));

  ASSERT_EQ(sandbox.Stop().exit_code, 0);
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 60s));
}

}  // namespace
