// GrpcConnectionGate with real sockets on 127.0.0.1: what it parks, hands on,
// displaces and closes. The hand-off goes to the test instead of a gRPC server.

#include "Bridge/browser/grpc-server/connection_gate.h"

#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http2_client.h"
#include "support/wait_until.h"

namespace vantorix::service {
namespace {

using namespace std::chrono_literals;
using testing::RawHttp2Client;
using testing::WaitUntil;

// Collects the connections the gate hands on, standing in for the server.
class HandedConnections {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the gate that
  // calls it. Each descriptor is moved into the list, which then owns it, and its index is the
  // order of the hand-over. The lock lets the gate add connections while the test reads.
  GrpcConnectionGate::HandOff Sink() {
    return [this](platform::UniqueFd fd) {
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(std::move(fd));
    };
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return fds_.size();
  }
  // What the server does when it ends a connection.
  void ShutDown(std::size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting down acts on the connection itself, while closing only drops this one descriptor.
    // The emptied entry stays in the list, so the indexes of later connections do not shift.
    platform::ShutdownSocket(fds_.at(index).Get());
    fds_.at(index).Reset();
  }
  platform::TcpActivity Activity(std::size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    // A failed reading becomes a default activity instead of an exception, so a caller that polls
    // simply tries again.
    return platform::ReadTcpActivity(fds_.at(index).Get()).value_or(platform::TcpActivity{});
  }
  std::string Read(std::size_t index, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text(bytes, '\0');
    // Blocks until all the bytes are in, the peer closes or an error occurs, and holds the lock
    // meanwhile. Callers should ask only for bytes the client has already sent. An error or a
    // closed connection gives an empty string.
    const ssize_t n = ::recv(fds_.at(index).Get(), text.data(), bytes, MSG_WAITALL);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

 private:
  std::mutex mu_;
  std::vector<platform::UniqueFd> fds_;
};

class ConnectionGateTest : public ::testing::Test {
 protected:
  // Listens on port 0, so the system picks a free port and tests cannot collide on a fixed one.
  // The gate is started only after that, with the options and the sink. The default silent limit
  // of 15 s is longer than the 5 s waits, so silent connections do not time out in the middle of a
  // test that is about something else.
  void Start(std::uint32_t max_connections, std::chrono::milliseconds silent_limit = 15s,
             std::uint32_t max_waiting = 64) {
    int error = -1;
    ASSERT_TRUE(gate_.Listen("127.0.0.1:0", &error)) << error;
    ASSERT_GT(gate_.Port(), 0);
    GrpcConnectionGate::Options options;
    options.max_connections = max_connections;
    options.max_waiting_connections = max_waiting;
    options.silent_limit = silent_limit;
    ASSERT_TRUE(gate_.Start(options, handed_.Sink()));
  }

  // Declared before the gate and so destroyed after it: the sink's pointer to this object stays
  // valid for as long as the gate exists.
  HandedConnections handed_;
  GrpcConnectionGate gate_;
};

TEST_F(ConnectionGateTest, HandsOnAConnectionOnceItsClientHasSpoken) {
  Start(8);
  RawHttp2Client silent = RawHttp2Client::Connect(gate_.Port());
  RawHttp2Client speaking = RawHttp2Client::Connect(gate_.Port());
  ASSERT_TRUE(silent.IsOpen() && speaking.IsOpen());
  // Both connections must be known to the gate first; otherwise the zero below could just mean
  // that they had not been accepted yet.
  ASSERT_TRUE(WaitUntil([&] { return gate_.Connections() == 2; }, 5s));
  EXPECT_EQ(handed_.Count(), 0u);

  ASSERT_TRUE(speaking.SendRaw("hello"));
  ASSERT_TRUE(WaitUntil([&] { return handed_.Count() == 1; }, 5s));
  // The bytes are still there for the server to read.
  EXPECT_EQ(handed_.Read(0, 5), "hello");
  // Handing a connection on does not take it out of the count: one is parked and one is served.
  EXPECT_EQ(gate_.Connections(), 2u);
}

TEST_F(ConnectionGateTest, ANewConnectionBeyondTheCapDisplacesTheOldestSilentOne) {
  // The cap that matters here is the 4 waiting connections, not the 8 in all.
  Start(8, 15s, 4);
  std::vector<RawHttp2Client> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(RawHttp2Client::Connect(gate_.Port()));
    // Waiting after each connect fixes the order in which the gate sees them, so the first is
    // certain to be the oldest.
    ASSERT_TRUE(WaitUntil([&] { return gate_.Connections() == silent.size(); }, 5s));
  }
  RawHttp2Client fresh = RawHttp2Client::Connect(gate_.Port());
  ASSERT_TRUE(fresh.SendRaw("x"));
  ASSERT_TRUE(WaitUntil([&] { return handed_.Count() == 1; }, 5s));
  // Four waiting plus the fresh one make five; the oldest is displaced, which leaves three silent
  // and one served.
  EXPECT_TRUE(WaitUntil([&] { return gate_.Connections() == 4; }, 5s)) << gate_.Connections();
  EXPECT_EQ(gate_.Displaced(), 1u);
  EXPECT_TRUE(silent[0].ClosedByServer(5s));  // the oldest went
  // A limit of zero only looks at the present state, without waiting for a close that should not
  // come.
  EXPECT_FALSE(silent[1].ClosedByServer(0ms));
}

TEST_F(ConnectionGateTest, AtTheCapTheQuietestServedConnectionGoes) {
  Start(4);
  std::vector<RawHttp2Client> served;
  for (int i = 0; i < 4; ++i) {
    served.push_back(RawHttp2Client::Connect(gate_.Port()));
    ASSERT_TRUE(served.back().SendRaw("first"));
    // One hand-over at a time, so that an index into the handed connections means the same client
    // as in this vector.
    ASSERT_TRUE(WaitUntil([&] { return handed_.Count() == served.size(); }, 5s));
  }
  // The second falls quiet; the others keep talking.
  ASSERT_TRUE(WaitUntil([&] { return handed_.Activity(1).since_receive >= 30ms; }, 5s));
  for (std::size_t i : {0u, 2u, 3u}) ASSERT_TRUE(served[i].SendRaw("more"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Nine bytes are the 5 of "first" and the 4 of "more". The fifth client may connect only
        // once the new bytes have been received, or the three talkers could still look as quiet as
        // the second.
        for (std::size_t i : {0u, 2u, 3u})
          if (handed_.Activity(i).bytes_received != 9) return false;
        return true;
      },
      5s));
  RawHttp2Client fresh = RawHttp2Client::Connect(gate_.Port());
  ASSERT_TRUE(fresh.SendRaw("x"));
  // The list keeps entries of ended connections, so the fifth hand-over brings it to 5 while the
  // gate itself goes back to 4.
  ASSERT_TRUE(WaitUntil([&] { return handed_.Count() == 5; }, 5s));
  EXPECT_TRUE(served[1].ClosedByServer(5s));
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_FALSE(served[i].ClosedByServer(0ms)) << i;
  EXPECT_TRUE(WaitUntil([&] { return gate_.Connections() == 4; }, 5s)) << gate_.Connections();
}

TEST_F(ConnectionGateTest, SilentConnectionsNeverDisplaceServedOnes) {
  // Both caps are 2 and both are filled: two served connections, then six silent ones competing
  // for two waiting places.
  Start(2, 15s, 2);
  std::vector<RawHttp2Client> served;
  for (int i = 0; i < 2; ++i) {
    served.push_back(RawHttp2Client::Connect(gate_.Port()));
    ASSERT_TRUE(served.back().SendRaw("first"));
    ASSERT_TRUE(WaitUntil([&] { return handed_.Count() == served.size(); }, 5s));
  }
  std::vector<RawHttp2Client> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(RawHttp2Client::Connect(gate_.Port()));
  // Six silent clients less two places make four displaced, all from among the silent. The two
  // newest stay, and with the two served ones the gate ends at 4.
  ASSERT_TRUE(WaitUntil([&] { return gate_.Displaced() == 4; }, 5s));
  EXPECT_TRUE(silent[0].ClosedByServer(5s));
  EXPECT_FALSE(silent[5].ClosedByServer(0ms));
  for (auto& client : served) EXPECT_FALSE(client.ClosedByServer(0ms));
  EXPECT_TRUE(WaitUntil([&] { return gate_.Connections() == 4; }, 5s)) << gate_.Connections();
}

TEST_F(ConnectionGateTest, SilentConnectionsCloseAfterTheSilentLimit) {
  // A limit this short runs out well within the 5 s wait. The client sends nothing, so it must be
  // closed without ever reaching the sink.
  Start(8, 300ms);
  RawHttp2Client silent = RawHttp2Client::Connect(gate_.Port());
  ASSERT_TRUE(silent.IsOpen());
  EXPECT_TRUE(silent.ClosedByServer(5s));
  EXPECT_TRUE(WaitUntil([&] { return gate_.Connections() == 0; }, 5s));
  EXPECT_EQ(handed_.Count(), 0u);
}

TEST_F(ConnectionGateTest, ForgetsAConnectionWhenTheServerEndsItOrTheClientLeaves) {
  Start(8);
  RawHttp2Client a = RawHttp2Client::Connect(gate_.Port());
  RawHttp2Client b = RawHttp2Client::Connect(gate_.Port());
  RawHttp2Client parked = RawHttp2Client::Connect(gate_.Port());
  ASSERT_TRUE(a.SendRaw("a"));
  ASSERT_TRUE(WaitUntil([&] { return handed_.Count() == 1; }, 5s));
  ASSERT_TRUE(b.SendRaw("b"));
  // The two speakers are handed on in turn, so index 0 is certainly a's connection. The count of 3
  // includes the parked one, and from here each ending takes it down by one.
  ASSERT_TRUE(WaitUntil([&] { return handed_.Count() == 2 && gate_.Connections() == 3; }, 5s));

  handed_.ShutDown(0);  // the server ends a's connection
  EXPECT_TRUE(WaitUntil([&] { return gate_.Connections() == 2; }, 5s));
  EXPECT_TRUE(a.ClosedByServer(5s));
  parked.Close();  // a client leaves before it said anything
  EXPECT_TRUE(WaitUntil([&] { return gate_.Connections() == 1; }, 5s));
}

TEST_F(ConnectionGateTest, StopClosesTheListenerAndParkedConnections) {
  Start(8);
  // Kept aside because the reconnect after Stop still needs the number.
  const int port = gate_.Port();
  RawHttp2Client parked = RawHttp2Client::Connect(port);
  ASSERT_TRUE(WaitUntil([&] { return gate_.Connections() == 1; }, 5s));
  gate_.Stop();
  EXPECT_TRUE(parked.ClosedByServer(5s));
  // The connect must fail outright: with the listener gone, nothing accepts on this port any more.
  EXPECT_FALSE(RawHttp2Client::Connect(port).IsOpen());
  EXPECT_EQ(gate_.Connections(), 0u);
  gate_.Stop();  // again: nothing left to do
}

TEST(ConnectionGateListen, AnAddressInUseOrUnreadableFails) {
  GrpcConnectionGate first;
  int error = -1;
  ASSERT_TRUE(first.Listen("127.0.0.1:0", &error));
  GrpcConnectionGate second;
  // The first gate still holds the port, so binding it again fails and the system's error code
  // comes back through the pointer. Text without a usable port reports EINVAL by the same route.
  EXPECT_FALSE(second.Listen("127.0.0.1:" + std::to_string(first.Port()), &error));
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_FALSE(second.Listen("no port here", &error));
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
}  // namespace vantorix::service
