// The service host's gRPC server step: a stop that comes while the start
// thread is still starting the server (port 50051) waits for it, stops the
// server and frees the port.

#include "Core/service-engine/grpc_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "Core/service-engine/grpc_server_holder.h"
#include "Platform/unique_fd.h"

namespace Vantorix {
namespace {

// Whether 127.0.0.1:50051 can be bound, i.e. no server listens there.
bool PortIsFree() {
  vantorix::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(50051);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

TEST(GrpcHost, AStopWhileTheStartThreadStillRunsWaitsForItAndFreesThePort) {
  ASSERT_TRUE(PortIsFree());
  for (int round = 0; round < 3; ++round) {
    StartGrpcServerStep();
    StopGrpcServerStep();  // at once: the start thread is still initialising the server
    EXPECT_EQ(CurrentGrpcServer(), nullptr) << round;
    EXPECT_FALSE(SensorProgramAvailable()) << round;
    EXPECT_TRUE(PortIsFree()) << round;
  }
  StopGrpcServerStep();  // with nothing started: no effect
}

}  // namespace
}  // namespace Vantorix
