// Debian's Python gRPC package, with stubs it compiles itself from our .proto
// files, calls every method of the running service. The script checks the
// answers against this machine's /proc; this test starts the service for it.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service-engine-e2e/service_sandbox.h"
#include "support/build_paths.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::ServiceSandbox;

TEST(PythonGrpcClient, CallsEveryMethodAndGetsThisMachinesFigures) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);

  const auto scratch = sandbox.Root() / "python-client";
  std::filesystem::create_directories(scratch);
  auto run = sandbox.Run("/usr/bin/python3",
                         {std::string(VANTORIX_SOURCE_DIR) + "/tests/service-engine-e2e/python_grpc_client.py",
                          std::string(VANTORIX_SOURCE_DIR) + "/proto", scratch.string()});
  EXPECT_EQ(run.exit_code, 0) << run.output << "\n" << sandbox.Log("grpc_server");
  EXPECT_THAT(run.output, HasSubstr("11 methods called, 0 failed checks"));

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 20s));
}

}  // namespace
