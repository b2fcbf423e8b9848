// The wiring step that fails part-way: the start-up step then destroys its
// HTTP server, so the collector must not have been handed that server.
//
// The failure is an allocation that fails on the wiring's thread. This file
// replaces the global allocation functions of its test program (which holds
// nothing else): they pass to malloc and free until a test arms one failure
// on its own thread.

#include "Core/service-engine/http_bridge_wiring.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/service-engine/grpc_server_holder.h"
#include "Core/shared-utils/logger.h"
#include "grpc-server/service_fixture.h"
#include "support/wait_until.h"

namespace {

thread_local bool fail_next_allocation = false;

void* AllocateOrFail(std::size_t size) {
  if (fail_next_allocation) {
    fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

// Every form without an alignment, so that no block of malloc meets a release
// of the sanitizer runtimes' own allocator (the aligned forms stay theirs).
void* operator new(std::size_t size) { return AllocateOrFail(size); }
void* operator new[](std::size_t size) { return AllocateOrFail(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return AllocateOrFail(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// These releases are the pair of the allocations above, which come from
// malloc; GCC, seeing only a free() of what it takes for a new's block, warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;
using vantorix::service::GrpcServer;
using vantorix::service::HttpServer;

// An HTTP server that counts the telemetry documents pushed to it.
class TelemetryCountingServer final : public HttpServer {
 public:
  void BroadcastTelemetry(const std::string& json) override {
    pushes_.fetch_add(1);
    HttpServer::BroadcastTelemetry(json);
  }
  int Pushes() const { return pushes_.load(); }

 private:
  std::atomic<int> pushes_{0};
};

class FailedWiringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Vantorix::SetConsoleEnabled(false);
    Vantorix::SetFileLoggingEnabled(false);
  }
  void TearDown() override {
    if (const auto grpc = Vantorix::TakeGrpcServer()) grpc->Stop();
  }
  vantorix::testing::TestRoots roots_;
};

TEST_F(FailedWiringTest, AWiringThatFailsNeverHandsItsServerToTheCollector) {
  vantorix::testing::PublishPollIntervals(250);
  // Declared before the collector's owner: both outlive its pushes.
  TelemetryCountingServer failed;
  TelemetryCountingServer wired;
  const auto grpc = std::make_shared<GrpcServer>(vantorix::testing::MakeService());
  grpc->SetActiveView("cpu");  // cycles of 200 ms
  Vantorix::StoreGrpcServer(grpc);
  ASSERT_TRUE(grpc->Start("127.0.0.1:0"));
  const auto& service = *grpc->GetService();

  fail_next_allocation = true;
  EXPECT_THROW(Vantorix::WireHttpBridge(failed), std::bad_alloc);
  fail_next_allocation = false;
  EXPECT_EQ(failed.GetGrpcBridge(), nullptr);
  // Two whole cycles: a collector holding the server would have pushed to it.
  const std::uint64_t cycles = service.CompletedCycles();
  ASSERT_TRUE(vantorix::testing::WaitUntil([&] { return service.CompletedCycles() >= cycles + 2; }, 30s));
  EXPECT_EQ(failed.Pushes(), 0);

  // A wiring that completes hands its server over.
  Vantorix::WireHttpBridge(wired);
  EXPECT_NE(wired.GetGrpcBridge(), nullptr);
  EXPECT_TRUE(vantorix::testing::WaitUntil([&] { return wired.Pushes() >= 2; }, 30s));
  grpc->Stop();
  EXPECT_EQ(failed.Pushes(), 0);
}

}  // namespace
