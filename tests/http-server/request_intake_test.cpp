// The request intake on real loopback connections: a request is handed on
// only whole (head and the body it announces), late heads and late bodies
// expire, what cannot make a request goes on at once to be answered, a client
// that asked is told to go on, and the bytes held for waiting connections
// stay within their budget.

#include "Bridge/browser/http-server/request_intake.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/tcp_socket.h"
#include "support/wait_until.h"

namespace vantorix::service {
namespace {

using namespace std::chrono_literals;
using platform::TcpConnection;
using vantorix::testing::WaitUntil;

class RequestIntakeTest : public ::testing::Test {
 protected:
  void StartIntake(RequestIntakeOptions options) {
    platform::ListenStage stage{};
    int error = 0;
    listener_ = platform::TcpListener::Listen(0, &stage, &error);
    ASSERT_TRUE(listener_.IsOpen());
    intake_ = std::make_unique<RequestIntake>(
        options,
        [this](std::shared_ptr<TcpConnection> connection, std::string data, RequestIntake::Clock::time_point) {
          std::lock_guard lock(mutex_);
          ready_.push_back(std::move(data));
          kept_.push_back(std::move(connection));
        },
        [this](std::shared_ptr<TcpConnection> connection) {
          std::lock_guard lock(mutex_);
          ++expired_;
          kept_.push_back(std::move(connection));
        });
    ASSERT_TRUE(intake_->Start());
  }
  void TearDown() override {
    if (intake_) intake_->Stop();
  }

  // A client connection whose server end the intake has taken.
  TcpConnection Connect() {
    int error = 0;
    TcpConnection client = TcpConnection::ConnectLoopback(listener_.Port(), &error);
    EXPECT_TRUE(client.IsOpen());
    TcpConnection accepted = listener_.Accept(5s, &error);
    EXPECT_TRUE(accepted.IsOpen());
    EXPECT_TRUE(intake_->Add(std::make_shared<TcpConnection>(std::move(accepted))));
    return client;
  }
  static void Send(TcpConnection& client, std::string_view bytes) {
    ASSERT_EQ(client.SendAll(bytes, std::chrono::steady_clock::now() + 5s), 0);
  }
  std::vector<std::string> Ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  int Expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  // Whether the server end was closed without anything sent to the client.
  static bool ClosedSilently(TcpConnection& client) {
    char buffer[256];
    int error = 0;
    const long got = client.Receive(buffer, sizeof(buffer), std::chrono::steady_clock::now() + 10s, &error);
    return got == 0 || (got < 0 && error != platform::kSocketTimedOut);
  }

  platform::TcpListener listener_;
  std::unique_ptr<RequestIntake> intake_;
  std::mutex mutex_;
  std::vector<std::string> ready_;                    // guarded by mutex_
  int expired_ = 0;                                   // guarded by mutex_
  std::vector<std::shared_ptr<TcpConnection>> kept_;  // guarded by mutex_: so the client sees no close
};

const std::string kHead = "POST /api/set-view HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n";

TEST_F(RequestIntakeTest, ARequestGoesOnOnlyWithItsWholeBodyAndNothingBeyondIt) {
  StartIntake({});
  TcpConnection client = Connect();
  Send(client, kHead + "abc");
  // Head and part of the body held, nothing handed on.
  ASSERT_TRUE(WaitUntil([&] { return intake_->BufferedBytes() == kHead.size() + 3; }, 10s));
  EXPECT_TRUE(Ready().empty());
  EXPECT_EQ(intake_->Waiting(), 1u);
  Send(client, "defghij" + std::string("GET /pipelined HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return Ready().size() == 1; }, 10s));
  EXPECT_EQ(Ready().front(), kHead + "abcdefghij");
  EXPECT_EQ(intake_->Waiting(), 0u);
  EXPECT_EQ(intake_->BufferedBytes(), 0u);
  EXPECT_EQ(Expired(), 0);

  // A head without a body goes on as soon as its blank line is here.
  TcpConnection get = Connect();
  Send(get, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Ready().size() == 2; }, 10s));
  EXPECT_EQ(Ready().back(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(RequestIntakeTest, ALateHeadAndALateBodyExpireEachAtItsOwnLimit) {
  RequestIntakeOptions options;
  options.head_timeout = 200ms;
  options.request_timeout = 1500ms;
  StartIntake(options);
  const auto start = std::chrono::steady_clock::now();
  TcpConnection trickling_body = Connect();
  Send(trickling_body, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\na");
  TcpConnection silent = Connect();
  ASSERT_TRUE(WaitUntil([&] { return Expired() == 1; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the head's limit, not the body's";
  // The body's limit counts from the connection's start, however it trickles.
  EXPECT_TRUE(WaitUntil(
      [&] {
        (void)trickling_body.SendAll("b", std::chrono::steady_clock::now() + 1s);
        return Expired() == 2;
      },
      10s, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(Ready().empty());
  EXPECT_EQ(intake_->Waiting(), 0u);
}

TEST_F(RequestIntakeTest, WhatCannotMakeARequestGoesOnAtOnce) {
  RequestIntakeOptions options;
  options.max_head_bytes = 1024;
  options.max_body_bytes = 100;
  StartIntake(options);
  const std::string kCases[] = {
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000000\r\n\r\n",  // 10 GB announced
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 101\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /health\r\n\r\n",
      "get / HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(2000, 'x'),  // no end within the head's limit
  };
  std::vector<TcpConnection> clients;
  for (const std::string& bytes : kCases) {
    clients.push_back(Connect());
    Send(clients.back(), bytes);
    const std::size_t handed = clients.size();
    ASSERT_TRUE(WaitUntil([&] { return Ready().size() == handed; }, 10s)) << bytes.substr(0, 60);
    EXPECT_EQ(Ready().back().substr(0, 20), bytes.substr(0, 20));
  }
  // A body cut short by the client's close goes on with what came.
  clients.push_back(Connect());
  Send(clients.back(), kHead + "abc");
  clients.back().ShutdownWrite();
  ASSERT_TRUE(WaitUntil([&] { return Ready().size() == std::size(kCases) + 1; }, 10s));
  EXPECT_EQ(Ready().back(), kHead + "abc");
  // One that leaves having sent nothing is dropped.
  Connect().ShutdownWrite();
  ASSERT_TRUE(WaitUntil([&] { return intake_->Waiting() == 0; }, 10s));
  EXPECT_EQ(Ready().size(), std::size(kCases) + 1);
  EXPECT_EQ(Expired(), 0);
}

TEST_F(RequestIntakeTest, AClientThatExpectsToBeToldToGoOnIsToldOnceItsHeadIsRead) {
  StartIntake({});
  TcpConnection client = Connect();
  Send(client, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  std::string told;
  char buffer[64];
  while (told.size() < 25) {
    int error = 0;
    const long got = client.Receive(buffer, sizeof(buffer), std::chrono::steady_clock::now() + 10s, &error);
    ASSERT_GT(got, 0);
    told.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(told, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(Ready().empty());
  Send(client, "body");
  ASSERT_TRUE(WaitUntil([&] { return Ready().size() == 1; }, 10s));
  EXPECT_TRUE(Ready().front().ends_with("\r\n\r\nbody"));
}

TEST_F(RequestIntakeTest, BeyondItsByteBudgetTheLongestWaitingGivesWay) {
  RequestIntakeOptions options;
  options.max_buffered_bytes = 64 * 1024;
  StartIntake(options);
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000\r\n\r\n";
  TcpConnection first = Connect();
  Send(first, head + std::string(40000, 'a'));
  ASSERT_TRUE(WaitUntil([&] { return intake_->BufferedBytes() == head.size() + 40000; }, 10s));
  TcpConnection second = Connect();
  Send(second, head + std::string(40000, 'b'));
  // The first, waiting longest, is closed; the second stays and completes.
  EXPECT_TRUE(ClosedSilently(first));
  ASSERT_TRUE(WaitUntil([&] { return intake_->Waiting() == 1; }, 10s));
  EXPECT_LE(intake_->BufferedBytes(), options.max_buffered_bytes);
  Send(second, std::string(10000, 'b'));
  ASSERT_TRUE(WaitUntil([&] { return Ready().size() == 1; }, 10s));
  EXPECT_EQ(Ready().front(), head + std::string(50000, 'b'));
  EXPECT_EQ(intake_->BufferedBytes(), 0u);
}

TEST_F(RequestIntakeTest, BeyondItsCountTheLongestWaitingGivesWay) {
  RequestIntakeOptions options;
  options.max_waiting = 3;
  StartIntake(options);
  std::vector<TcpConnection> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect());
    Send(clients.back(), kHead);  // heads whose bodies never come
  }
  ASSERT_TRUE(WaitUntil([&] { return intake_->Waiting() == 3; }, 10s));
  TcpConnection fresh = Connect();
  Send(fresh, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Ready().size() == 1; }, 10s));
  EXPECT_TRUE(ClosedSilently(clients[0]));
  EXPECT_EQ(intake_->Waiting(), 2u);
}

}  // namespace
}  // namespace vantorix::service
