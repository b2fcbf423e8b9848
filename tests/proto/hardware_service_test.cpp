/*
 * Runs the generated gRPC service over a real loopback connection and pins its schema. The fixture
 * starts a server around a service that overrides nothing and gives the test a stub; the calls
 * made through it must come back as UNIMPLEMENTED with an empty message. The schema test needs no
 * server: it compares the service's descriptor with a table of names, message types and streaming
 * kinds, so a change that would break existing clients shows up there.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/hardware_service.grpc.pb.h"
#include "proto/hardware_service.pb.h"

namespace {

using vantorix::HardwareMonitorService;

// A service derived without overrides answers every method with the
// generated defaults.
class BareService final : public HardwareMonitorService::Service {};

class HardwareServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the kernel pick a free port, so tests never meet 50051.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The builder and the server keep only a pointer to the service; the fixture goes on owning
    // it.
    builder.RegisterService(&service_);
    // port_ is filled in by this call, not by AddListeningPort, so it may be read only from here
    // on. It stays 0 if the address could not be bound.
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    // Creating the channel does not connect yet; the first call does, and it needs the port the
    // kernel picked.
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = HardwareMonitorService::NewStub(channel);
  }

  // Runs even when an ASSERT in SetUp failed, so server_ may still be null. Calls that are still
  // open after two seconds are cancelled, which keeps a stuck one from holding up the run.
  void TearDown() override {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    }
  }

  // A deadline is a point in time, not a duration, so it is worked out afresh for each call. A
  // server that never answers then ends the call with DEADLINE_EXCEEDED instead of hanging the
  // test.
  static void Deadline(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  // Declared before server_ because members are destroyed in reverse order: the server must be
  // gone before the service it points to.
  BareService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<HardwareMonitorService::Stub> stub_;
};

// Makes one blocking call with an empty request and returns only its status. Request and Reply
// cannot be deduced from the callable, so the caller names them. The context is local because a
// ClientContext serves a single call.
template <typename Request, typename Reply, typename Call>
grpc::Status Unary(Call call) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  Request request;
  Reply reply;
  return call(&context, request, &reply);
}

TEST_F(HardwareServiceTest, EveryMethodWithoutOverrideAnswersUnimplemented) {
  using namespace vantorix;
  auto* s = stub_.get();
  // Nothing is sent while the table is built; each entry makes its call when the loop below runs
  // it. The raw stub pointer they capture stays valid because the fixture owns the stub for the
  // whole test.
  const std::vector<std::pair<std::string, std::function<grpc::Status()>>> calls = {
      {"GetHardwareInventory",
       [s] {
         return Unary<GetHardwareInventoryRequest, GetHardwareInventoryResponse>(
             [s](auto* c, auto& q, auto* r) { return s->GetHardwareInventory(c, q, r); });
       }},
      {"GetHistoricalTelemetry",
       [s] {
         return Unary<GetHistoricalTelemetryRequest, GetHistoricalTelemetryResponse>(
             [s](auto* c, auto& q, auto* r) { return s->GetHistoricalTelemetry(c, q, r); });
       }},
      {"HealthCheck",
       [s] {
         return Unary<HealthCheckRequest, HealthCheckResponse>(
             [s](auto* c, auto& q, auto* r) { return s->HealthCheck(c, q, r); });
       }},
      {"GetCpuProcesses",
       [s] {
         return Unary<GetCpuProcessesRequest, GetCpuProcessesResponse>(
             [s](auto* c, auto& q, auto* r) { return s->GetCpuProcesses(c, q, r); });
       }},
      {"GetMemoryProcesses",
       [s] {
         return Unary<GetMemoryProcessesRequest, GetMemoryProcessesResponse>(
             [s](auto* c, auto& q, auto* r) { return s->GetMemoryProcesses(c, q, r); });
       }},
      {"GetGpuProcesses",
       [s] {
         return Unary<GetGpuProcessesRequest, GetGpuProcessesResponse>(
             [s](auto* c, auto& q, auto* r) { return s->GetGpuProcesses(c, q, r); });
       }},
      {"GetDiskProcesses",
       [s] {
         return Unary<GetDiskProcessesRequest, GetDiskProcessesResponse>(
             [s](auto* c, auto& q, auto* r) { return s->GetDiskProcesses(c, q, r); });
       }},
      {"GetNetworkProcesses",
       [s] {
         return Unary<GetNetworkProcessesRequest, GetNetworkProcessesResponse>(
             [s](auto* c, auto& q, auto* r) { return s->GetNetworkProcesses(c, q, r); });
       }},
      {"SetActiveView",
       [s] {
         return Unary<SetActiveViewRequest, SetActiveViewResponse>(
             [s](auto* c, auto& q, auto* r) { return s->SetActiveView(c, q, r); });
       }},
      {"GetDecisionRecords",
       [s] {
         return Unary<ListDecisionRecordsRequest, ListDecisionRecordsResponse>(
             [s](auto* c, auto& q, auto* r) { return s->GetDecisionRecords(c, q, r); });
       }},
      {"StreamTelemetry",
       [s] {
         // Declared before the reader so that it outlives it; the stream uses the context until it
         // is finished.
         grpc::ClientContext context;
         Deadline(&context);
         StreamTelemetryRequest request;
         auto reader = s->StreamTelemetry(&context, request);
         TelemetrySnapshot snapshot;
         int received = 0;
         // Read returns false at the end of the stream and on an error alike. Only Finish, called
         // once the stream is drained, tells which it was.
         while (reader->Read(&snapshot)) {
           ++received;
         }
         EXPECT_EQ(received, 0);
         return reader->Finish();
       }},
  };
  ASSERT_EQ(calls.size(), 11u);
  // The checks do not stop the loop, so one run reports each method that answers wrongly, by name.
  for (const auto& [name, call] : calls) {
    const grpc::Status status = call();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(status.error_message(), "") << name;
  }
}

TEST(HardwareServiceSchema, MethodsPathsAndKinds) {
  struct Method {
    const char* name;
    const char* request;
    const char* reply;
    bool server_streaming;
  };
  const std::vector<Method> expected = {
      {"StreamTelemetry", "StreamTelemetryRequest", "TelemetrySnapshot", true},
      {"GetHardwareInventory", "GetHardwareInventoryRequest", "GetHardwareInventoryResponse", false},
      {"GetHistoricalTelemetry", "GetHistoricalTelemetryRequest", "GetHistoricalTelemetryResponse", false},
      {"HealthCheck", "HealthCheckRequest", "HealthCheckResponse", false},
      {"GetCpuProcesses", "GetCpuProcessesRequest", "GetCpuProcessesResponse", false},
      {"GetMemoryProcesses", "GetMemoryProcessesRequest", "GetMemoryProcessesResponse", false},
      {"GetGpuProcesses", "GetGpuProcessesRequest", "GetGpuProcessesResponse", false},
      {"GetDiskProcesses", "GetDiskProcessesRequest", "GetDiskProcessesResponse", false},
      {"GetNetworkProcesses", "GetNetworkProcessesRequest", "GetNetworkProcessesResponse", false},
      {"SetActiveView", "SetActiveViewRequest", "SetActiveViewResponse", false},
      {"GetDecisionRecords", "ListDecisionRecordsRequest", "ListDecisionRecordsResponse", false},
  };
  // Any message of the same .proto would do here: it only leads to the file descriptor, in which
  // the service is then looked up by its short name.
  const auto* service =
      vantorix::HealthCheckResponse::descriptor()->file()->FindServiceByName("HardwareMonitorService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->full_name(), "vantorix.HardwareMonitorService");
  // Has to stop the test on a mismatch: the loop indexes expected by method number and would run
  // past its end if the service had more methods than the table.
  ASSERT_EQ(service->method_count(), static_cast<int>(expected.size()));
  // Methods are compared by position, in the order the .proto declares them, so moving one fails
  // the test as much as renaming it.
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(method->name(), expected[i].name);
    // This is the path a gRPC client sends on the wire, for example
    // /vantorix.HardwareMonitorService/HealthCheck. Renaming the package, the service or a method
    // changes it and cuts off clients built earlier.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              std::string("/vantorix.HardwareMonitorService/") + expected[i].name);
    EXPECT_EQ(method->input_type()->full_name(), std::string("vantorix.") + expected[i].request);
    EXPECT_EQ(method->output_type()->full_name(), std::string("vantorix.") + expected[i].reply);
    EXPECT_EQ(method->server_streaming(), expected[i].server_streaming);
    EXPECT_FALSE(method->client_streaming());
  }
}

}  // namespace
