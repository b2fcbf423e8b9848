// Loopback TCP sockets: listener, bounded waits, sends that never raise
// SIGPIPE, socket options, and the lingering close.

#include "Platform/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace vantorix::platform {
namespace {

using namespace std::chrono_literals;

SocketDeadline In(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

struct Pair {
  TcpListener listener;
  TcpConnection client;
  TcpConnection server;
};

Pair Connected() {
  Pair pair;
  ListenStage stage = ListenStage::kNone;
  int error = -1;
  pair.listener = TcpListener::Listen(0, &stage, &error);
  EXPECT_TRUE(pair.listener.IsOpen()) << error;
  pair.client = TcpConnection::ConnectLoopback(pair.listener.Port(), &error);
  EXPECT_TRUE(pair.client.IsOpen()) << error;
  pair.server = pair.listener.Accept(5s, &error);
  EXPECT_TRUE(pair.server.IsOpen()) << error;
  return pair;
}

TEST(TcpListener, BindsAFreeLoopbackPortAndRefusesOneInUse) {
  ListenStage stage = ListenStage::kNone;
  int error = -1;
  TcpListener first = TcpListener::Listen(0, &stage, &error);
  ASSERT_TRUE(first.IsOpen());
  EXPECT_EQ(error, 0);
  EXPECT_GT(first.Port(), 0);

  TcpListener second = TcpListener::Listen(first.Port(), &stage, &error);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(stage, ListenStage::kBind);
  EXPECT_EQ(error, kSocketAddressInUse);
  EXPECT_EQ(second.Port(), 0);

  // Close-on-exec everywhere: no child program inherits a socket.
  Pair pair = Connected();
  EXPECT_NE(::fcntl(pair.server.Fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(pair.client.Fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(pair.server.PeerAddress(), "127.0.0.1");
}

TEST(TcpListener, AcceptEndsAtItsTimeLimitAndOnWake) {
  ListenStage stage = ListenStage::kNone;
  int error = -1;
  TcpListener listener = TcpListener::Listen(0, &stage, &error);
  ASSERT_TRUE(listener.IsOpen());
  EXPECT_FALSE(listener.Accept(20ms, &error).IsOpen());
  EXPECT_EQ(error, kSocketWouldBlock);

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);  // the stimulus: a wake while Accept waits without limit
    listener.Wake();
  });
  EXPECT_FALSE(listener.Accept(-1ms, &error).IsOpen());
  EXPECT_EQ(error, 0);
  waker.join();
  EXPECT_FALSE(listener.Accept(-1ms, &error).IsOpen());  // stays woken
  EXPECT_EQ(error, 0);
}

TEST(TcpConnection, ReceiveWaitsUntilItsDeadlineAndSeesTheClose) {
  Pair pair = Connected();
  char buffer[64];
  int error = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.server.Receive(buffer, sizeof(buffer), In(100ms), &error), -1);
  EXPECT_EQ(error, kSocketTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(pair.server.ReceiveAvailable(buffer, sizeof(buffer), &error), -1);
  EXPECT_EQ(error, kSocketWouldBlock);

  ASSERT_EQ(pair.client.SendAll("hello", In(1s)), 0);
  EXPECT_EQ(pair.server.Receive(buffer, sizeof(buffer), In(1s), &error), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  pair.client = TcpConnection();
  EXPECT_EQ(pair.server.Receive(buffer, sizeof(buffer), In(1s), &error), 0);
}

TEST(TcpConnection, ShutdownFromAnotherThreadEndsAWaitingReceive) {
  Pair pair = Connected();
  std::thread cutter([&] {
    std::this_thread::sleep_for(50ms);  // the stimulus, while Receive waits 10 s
    pair.server.Shutdown();
  });
  char buffer[16];
  int error = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.server.Receive(buffer, sizeof(buffer), In(10s), &error), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cutter.join();
}

TEST(TcpConnection, SendAllDeliversLargeDataAndFailsCleanlyOnAGonePeer) {
  Pair pair = Connected();
  const std::string big(8 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    int error = 0;
    long got = 0;
    while ((got = pair.client.Receive(buffer, sizeof(buffer), In(10s), &error)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  EXPECT_EQ(pair.server.SendAll(big, In(10s)), 0);
  pair.server.ShutdownWrite();
  reader.join();
  EXPECT_EQ(received.size(), big.size());

  // A peer that is gone: the send fails with a peer-gone code; SIGPIPE keeps
  // its default action in this test, so raising it would end the test.
  Pair gone = Connected();
  gone.client = TcpConnection();
  int error = 0;
  for (int i = 0; i < 100 && error == 0; ++i) error = gone.server.SendAll(std::string(65536, 'y'), In(1s));
  EXPECT_TRUE(IsPeerGone(error)) << error;
}

TEST(TcpConnection, SendAllGivesUpAtTheDeadlineWhenThePeerDoesNotRead) {
  Pair pair = Connected();
  const std::string bytes(64 << 20, 'z');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.server.SendAll(bytes, In(200ms)), kSocketTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(TcpConnection, SetsNoDelayAndKeepAlive) {
  Pair pair = Connected();
  ASSERT_EQ(pair.server.SetNoDelay(true), 0);
  ASSERT_EQ(pair.server.SetKeepAlive(30s, 10s, 10), 0);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    ::getsockopt(pair.server.Fd(), level, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 10);
  EXPECT_EQ(TcpConnection().SetNoDelay(true), kSocketNotConnected);
}

TEST(LingeringCloser, LetsThePeerReadTheWholeAnswerAfterItsUnreadRequest) {
  LingeringCloser closer(8, 5s);
  Pair pair = Connected();
  // A peer that reads slowly (a small receive buffer) leaves most of the
  // answer in the sender's queue when the sender closes; a reset would throw
  // that away.
  const int small = 16384;
  const int large = 1 << 20;
  ::setsockopt(pair.client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ::setsockopt(pair.server.Fd(), SOL_SOCKET, SO_SNDBUF, &large, sizeof(large));
  // The peer's request is never read, and the answer goes out before the close.
  ASSERT_EQ(pair.client.SendAll(std::string(10000, 'r'), In(1s)), 0);
  const std::string answer(400000, 'A');
  ASSERT_EQ(pair.server.SendAll(answer, In(5s)), 0);
  closer.Close(std::make_shared<TcpConnection>(std::move(pair.server)));
  // The peer keeps sending a little, then reads: the whole answer and the
  // end of the stream, not a reset.
  (void)pair.client.SendAll(std::string(1000, 'r'), In(1s));
  std::string received;
  char buffer[4096];
  int error = 0;
  long got = 0;
  while ((got = pair.client.Receive(buffer, sizeof(buffer), In(5s), &error)) > 0) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(got, 0) << error;
  EXPECT_EQ(received.size(), answer.size());
  pair.client = TcpConnection();  // the peer closes: the closer lets go
  EXPECT_TRUE(testing::WaitUntil([&] { return closer.Pending() == 0; }, 5s));
}

TEST(LingeringCloser, DropsAConnectionAtTheLingerTimeOrBeyondItsCap) {
  LingeringCloser closer(1, 100ms);
  Pair first = Connected();
  Pair second = Connected();
  closer.Close(std::make_shared<TcpConnection>(std::move(first.server)));
  closer.Close(std::make_shared<TcpConnection>(std::move(second.server)));  // beyond the cap: closed at once
  char buffer[8];
  int error = 0;
  EXPECT_EQ(second.client.Receive(buffer, sizeof(buffer), In(1s), &error), 0);
  EXPECT_EQ(closer.Pending(), 1u);
  // The first peer reads the end of the stream, stays silent and is let go
  // at the linger time.
  EXPECT_EQ(first.client.Receive(buffer, sizeof(buffer), In(5s), &error), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return closer.Pending() == 0; }, 5s));
}

}  // namespace
}  // namespace vantorix::platform
