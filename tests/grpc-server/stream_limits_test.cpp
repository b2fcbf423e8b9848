// The gRPC server under clients that hold too much or never read: stream
// caps, shared collections, the write time-out, keepalive, the connection
// cap and bad request bytes. Real gRPC clients and raw HTTP/2 sockets on
// 127.0.0.1 against a GrpcServer on a free port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "grpc-server/service_fixture.h"
#include "proto/hardware_service.grpc.pb.h"
#include "support/connect_as.h"
#include "support/raw_http2_client.h"
#include "support/wait_until.h"

namespace vantorix::service {
namespace {

using namespace std::chrono_literals;
using testing::MakeService;
using testing::RawHttp2Client;
using testing::TestRoots;
using testing::WaitUntil;

constexpr const char* kStreamPath = "/vantorix.HardwareMonitorService/StreamTelemetry";
constexpr std::uint32_t kNobodyUid = 65534;
constexpr std::uint32_t kOtherUid = 65533;
// The least stream window a gRPC client announces: a message's 5-byte
// header, so no snapshot fits, and with window probing off it grows only when
// the client reads. A snapshot's write then stays under way until it does.
constexpr int kLeastWindowBytes = 5;

class StreamLimitsTest : public ::testing::Test {
 protected:
  // Starts the server with the defaults changed by adjust.
  void Start(const std::function<void(Vantorix::ServiceConfig&)>& adjust) {
    Vantorix::ServiceConfig config;
    config.HARDWARE_POLL_MS = 1000;
    config.PROCESS_POLL_MS = 2000;
    adjust(config);
    Vantorix::ConfigManager::GetInstance().PublishForTesting(config);
    server_ = std::make_unique<GrpcServer>(MakeService());
    ASSERT_TRUE(server_->Start("127.0.0.1:0"));
  }
  void TearDown() override { server_.reset(); }

  HardwareMonitorServiceImpl& Service() { return *server_->GetService(); }
  int Port() { return server_->GetListeningPort(); }

  // A channel of its own: a connection no other channel shares.
  std::shared_ptr<grpc::Channel> NewConnection() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(Port()), grpc::InsecureChannelCredentials(), args);
  }

  // A connection whose client end the account uid opened (the tests run as
  // root); null when it could not be made. window_bytes, when given, is the
  // receive window of each of its streams.
  std::shared_ptr<grpc::Channel> ConnectionOf(std::uint32_t uid, std::optional<int> window_bytes = std::nullopt) {
    std::vector<platform::UniqueFd> fds = testing::ConnectLoopbackAs(uid, Port(), 1);
    if (fds.empty()) return nullptr;
    grpc::ChannelArguments args;
    if (window_bytes) {
      args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, *window_bytes);
      args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    }
    return grpc::CreateCustomInsecureChannelFromFd("127.0.0.1:" + std::to_string(Port()), fds[0].Release(), args);
  }

  grpc::Status HealthCheckOn(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = HardwareMonitorService::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    HealthCheckResponse response;
    return stub->HealthCheck(&context, HealthCheckRequest(), &response);
  }

  // One stream on a channel; Open reads its first snapshot (or its refusal).
  struct Stream {
    std::unique_ptr<HardwareMonitorService::Stub> stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<TelemetrySnapshot>> reader;
    TelemetrySnapshot first;
    bool got_first = false;
    grpc::Status Finish() {
      context.TryCancel();
      return reader->Finish();
    }
  };
  std::unique_ptr<Stream> Open(const std::shared_ptr<grpc::Channel>& channel, std::uint32_t interval_ms = 250) {
    std::unique_ptr<Stream> stream = OpenUnread(channel, interval_ms);
    stream->got_first = stream->reader->Read(&stream->first);
    return stream;
  }
  // A stream whose client reads nothing: it waits only for the answer's
  // headers, which the server sends with the first snapshot, so that write is
  // under way on return (or the call is over).
  std::unique_ptr<Stream> OpenUnread(const std::shared_ptr<grpc::Channel>& channel, std::uint32_t interval_ms = 250) {
    auto stream = std::make_unique<Stream>();
    stream->stub = HardwareMonitorService::NewStub(channel);
    stream->context.set_deadline(std::chrono::system_clock::now() + 300s);
    StreamTelemetryRequest request;
    request.set_interval_ms(interval_ms);
    stream->reader = stream->stub->StreamTelemetry(&stream->context, request);
    stream->reader->WaitForInitialMetadata();
    return stream;
  }

  // Whether the stream ends, after what it was sent, with the status of one
  // that gave its place to another account's; one that goes on streaming is
  // given 20 s, then cancelled.
  static ::testing::AssertionResult EndedToMakeRoom(Stream& stream) {
    const auto give_up_at = std::chrono::steady_clock::now() + 20s;
    TelemetrySnapshot snapshot;
    while (stream.reader->Read(&snapshot)) {
      if (std::chrono::steady_clock::now() > give_up_at) stream.context.TryCancel();
    }
    const grpc::Status status = stream.reader->Finish();
    if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
        status.error_message() == "Telemetry stream ended to make room for another account's") {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ended with " << status.error_code() << " \"" << status.error_message()
                                         << "\"";
  }

  TestRoots root_;
  std::unique_ptr<GrpcServer> server_;
};

TEST_F(StreamLimitsTest, StreamsBeyondTheCapsAreRefusedAtOnceWhileHealthCheckAnswers) {
  Start([](auto& c) {
    c.GRPC_MAX_TELEMETRY_STREAMS = 3;
    c.GRPC_MAX_STREAMS_PER_CONNECTION = 2;
  });
  auto a = NewConnection();
  auto a1 = Open(a);
  auto a2 = Open(a);
  ASSERT_TRUE(a1->got_first && a2->got_first);

  auto a3 = Open(a);  // a third on the same connection
  EXPECT_FALSE(a3->got_first);
  grpc::Status status = a3->reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Too many telemetry streams on this connection");

  auto b = NewConnection();
  auto b1 = Open(b);
  ASSERT_TRUE(b1->got_first);  // the third of the service
  auto c1 = Open(NewConnection());
  EXPECT_FALSE(c1->got_first);
  status = c1->reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Too many telemetry streams");
  EXPECT_EQ(Service().OpenTelemetryStreams(), 3u);

  // Unary calls keep their share: a new connection and the busy one answer.
  EXPECT_TRUE(HealthCheckOn(NewConnection()).ok());
  EXPECT_TRUE(HealthCheckOn(a).ok());

  // A stream that ends gives its place back.
  a1->Finish();
  ASSERT_TRUE(WaitUntil([&] { return Service().OpenTelemetryStreams() == 2; }, 30s));
  auto c2 = Open(NewConnection());
  EXPECT_TRUE(c2->got_first);
}

// At the stream limit a newcomer of an account that holds fewer streams
// takes the place of the oldest stream of the account holding the most; a
// newcomer of that account, or of one holding as many, is refused.
TEST_F(StreamLimitsTest, AtTheLimitANewcomerOfAnotherAccountTakesTheOldestPlaceOfTheAccountHoldingTheMost) {
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
  // Unread snapshots pile up in the clients meanwhile, as many as their
  // windows hold, and then a write waits: the write time-out is not what this
  // test is about, and the status of a stream that gives way is the same
  // either way.
  Start([](auto& c) {
    c.GRPC_MAX_TELEMETRY_STREAMS = 4;
    c.GRPC_STREAM_WRITE_TIMEOUT_MS = 300000;
  });
  auto nobody = ConnectionOf(kNobodyUid);
  ASSERT_NE(nobody, nullptr);
  std::vector<std::unique_ptr<Stream>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Open(nobody));
    ASSERT_TRUE(held.back()->got_first) << i;
  }
  auto refused = [](Stream& stream) {
    if (stream.got_first) return false;
    const grpc::Status status = stream.reader->Finish();
    return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
           status.error_message() == "Too many telemetry streams";
  };

  // Root holds none: served, in the place of nobody's oldest.
  auto root1 = Open(NewConnection());
  EXPECT_TRUE(root1->got_first);
  EXPECT_TRUE(EndedToMakeRoom(*held[0]));
  // Nobody holds 3 to root's 1: its newcomer is refused.
  auto nobody5 = Open(nobody);
  EXPECT_TRUE(refused(*nobody5));
  // A third account: in the place of nobody's oldest left.
  auto other = ConnectionOf(kOtherUid);
  ASSERT_NE(other, nullptr);
  auto other1 = Open(other);
  EXPECT_TRUE(other1->got_first);
  EXPECT_TRUE(EndedToMakeRoom(*held[1]));
  // Root holds 1 to nobody's 2: served again.
  auto root2 = Open(NewConnection());
  EXPECT_TRUE(root2->got_first);
  EXPECT_TRUE(EndedToMakeRoom(*held[2]));
  // Root now holds 2, as many as any: refused.
  auto root3 = Open(NewConnection());
  EXPECT_TRUE(refused(*root3));

  // The streams that kept their places still stream.
  for (Stream* stream : {held[3].get(), root1.get(), other1.get(), root2.get()}) {
    TelemetrySnapshot snapshot;
    EXPECT_TRUE(stream->reader->Read(&snapshot));
  }
  EXPECT_EQ(Service().DisplacedTelemetryStreams(), 3u);
  EXPECT_TRUE(WaitUntil([&] { return Service().OpenTelemetryStreams() == 4; }, 30s));
  for (Stream* stream : {held[3].get(), root1.get(), other1.get(), root2.get()}) stream->Finish();
}

// A stream whose client reads nothing gives way with its first write under
// way for good: its window holds less than the snapshot. It still ends with
// the status of a stream that gave way, not as a cancelled call.
TEST_F(StreamLimitsTest, AStreamThatGivesWayWithItsWriteHeldByTheClientEndsWithTheSameStatus) {
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
  Start([](auto& c) {
    c.GRPC_MAX_TELEMETRY_STREAMS = 1;
    c.GRPC_STREAM_WRITE_TIMEOUT_MS = 300000;
  });
  auto stalled = ConnectionOf(kNobodyUid, kLeastWindowBytes);
  ASSERT_NE(stalled, nullptr);
  auto held = OpenUnread(stalled);
  ASSERT_EQ(Service().OpenTelemetryStreams(), 1u);
  auto root = Open(NewConnection());
  EXPECT_TRUE(root->got_first);
  // The call is over on the server before the client reads: a read would
  // open the window and let the write complete.
  ASSERT_TRUE(WaitUntil([&] { return Service().OpenTelemetryStreams() == 1; }, 30s));
  EXPECT_TRUE(EndedToMakeRoom(*held));
  EXPECT_EQ(Service().DisplacedTelemetryStreams(), 1u);
  root->Finish();
}

TEST_F(StreamLimitsTest, StreamsDueTogetherShareOneCollection) {
  // Slow readers on a loaded machine keep their streams: the write time-out
  // is not what this test is about.
  Start([](auto& c) { c.GRPC_STREAM_WRITE_TIMEOUT_MS = 300000; });
  constexpr int kStreams = 24;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(NewConnection());
  const std::uint64_t collections_before = Service().StreamCollections();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> short_streams{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      auto stream = Open(channels[i % channels.size()]);
      // Nine snapshots each, two seconds at the least: a stream gets one per
      // collection, so they take at least eight collections however slowly
      // the machine runs.
      int count = stream->got_first ? 1 : 0;
      TelemetrySnapshot snapshot;
      while (count < 9 && stream->reader->Read(&snapshot)) ++count;
      if (count < 9) ++short_streams;
      stream->Finish();
    });
  }
  for (auto& t : readers) t.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(short_streams.load(), 0);
  // A stream never gets one snapshot twice, so nine each take at least eight
  // collections. A new one starts only for a stream that already has the
  // last, which it got an interval before at the least: one per 250 ms
  // window however many streams are due, where a collection per stream and
  // write would be 216. On a quiet machine that is about ten; a loaded one
  // stretches the run, and the bound with it.
  const std::uint64_t collections = Service().StreamCollections() - collections_before;
  const auto windows = static_cast<std::uint64_t>(elapsed / 250ms);
  EXPECT_GE(collections, 8u);
  EXPECT_LE(collections, windows + 2) << "in " << windows << " windows of 250 ms";
}

TEST_F(StreamLimitsTest, AClientThatNeverReadsLosesItsStreamAndItsConnection) {
  Start([](auto& c) {
    c.GRPC_STREAM_WRITE_TIMEOUT_MS = 1000;
    c.GRPC_KEEPALIVE_TIME_MS = 1000;
    c.GRPC_KEEPALIVE_TIMEOUT_MS = 1000;
  });
  // A small window: the server can write a snapshot or two, then waits.
  RawHttp2Client stalled = RawHttp2Client::Connect(Port());
  ASSERT_TRUE(stalled.SendPreface(1024));
  ASSERT_TRUE(stalled.OpenCall(1, kStreamPath, RawHttp2Client::StreamRequest(250)));
  ASSERT_TRUE(WaitUntil([&] { return Service().OpenTelemetryStreams() == 1; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return Service().OpenTelemetryStreams() == 0; }, 30s));
  // Nor does it answer pings: the connection goes too.
  EXPECT_TRUE(stalled.ClosedByServer(30s));
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }, 30s));
  EXPECT_TRUE(HealthCheckOn(NewConnection()).ok());
}

TEST_F(StreamLimitsTest, ConnectionsLeftWithoutCallsCloseWhenIdle) {
  Start([](auto& c) {
    c.GRPC_MAX_TELEMETRY_STREAMS = 1;
    c.GRPC_MAX_CONNECTION_IDLE_MS = 1000;
  });
  // The one stream, on a raw connection: its call goes out with its first
  // bytes, so however slowly the machine runs, the connection is never idle
  // before the call (a gRPC channel's call waits for the server's settings).
  RawHttp2Client reading = RawHttp2Client::Connect(Port());
  ASSERT_TRUE(reading.SendPreface(0x7fffffffu));
  ASSERT_TRUE(reading.OpenCall(1, kStreamPath, RawHttp2Client::StreamRequest(250)));
  ASSERT_TRUE(WaitUntil([&] { return Service().OpenTelemetryStreams() == 1; }, 30s));
  RawHttp2Client refused = RawHttp2Client::Connect(Port());
  ASSERT_TRUE(refused.SendPreface());
  ASSERT_TRUE(refused.OpenCall(1, kStreamPath, RawHttp2Client::StreamRequest(250)));
  RawHttp2Client quiet = RawHttp2Client::Connect(Port());
  ASSERT_TRUE(quiet.SendPreface());
  EXPECT_TRUE(refused.ClosedByServer(30s));
  EXPECT_TRUE(quiet.ClosedByServer(30s));
}

// The stream and the connection, which such a client does not close on the
// server's GOAWAY, go at the 2 s shutdown grace: the stop never waits for the
// stalled write's own time-out (set to its longest here, ten minutes), which
// bounds the test instead of a guess at how fast a loaded machine stops.
TEST_F(StreamLimitsTest, StopEndsAStreamWhoseClientNeverReadsWithinTheShutdownGrace) {
  constexpr auto kWriteTimeout = std::chrono::minutes(10);
  Start([&](auto& c) { c.GRPC_STREAM_WRITE_TIMEOUT_MS = std::chrono::milliseconds(kWriteTimeout).count(); });
  RawHttp2Client stalled = RawHttp2Client::Connect(Port());
  ASSERT_TRUE(stalled.SendPreface(1024));
  ASSERT_TRUE(stalled.OpenCall(1, kStreamPath, RawHttp2Client::StreamRequest(250)));
  ASSERT_TRUE(WaitUntil([&] { return Service().OpenTelemetryStreams() == 1; }, 30s));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWriteTimeout);
  EXPECT_EQ(Service().OpenTelemetryStreams(), 0u);
  EXPECT_TRUE(stalled.ClosedByServer(30s));
}

TEST_F(StreamLimitsTest, TheConnectionCapLetsANewClientInAndClosesTheSilentOnes) {
  Start([](auto& c) { c.GRPC_MAX_CONNECTIONS = 4; });  // 4 served, 32 waiting to speak
  std::vector<RawHttp2Client> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(RawHttp2Client::Connect(Port()));
  ASSERT_TRUE(WaitUntil([&] { return server_->DisplacedConnections() >= 8; }, 30s));
  EXPECT_LE(server_->OpenConnections(), 32u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(HealthCheckOn(NewConnection()).ok()) << i;
  // Clients that speak, held open: beyond 4 the quietest of them goes.
  std::vector<std::shared_ptr<grpc::Channel>> talking;
  for (int i = 0; i < 6; ++i) {
    talking.push_back(NewConnection());
    EXPECT_TRUE(HealthCheckOn(talking.back()).ok()) << i;
  }
  EXPECT_LE(server_->OpenConnections(), 36u);
  int closed = 0;
  for (auto& s : silent) closed += s.ClosedByServer(0ms) ? 1 : 0;
  EXPECT_GE(closed, 8);
}

TEST_F(StreamLimitsTest, ARequestAboveTheMessageLimitIsRefused) {
  Start([](auto& c) { c.GRPC_MAX_RECEIVE_MESSAGE_BYTES = 4096; });
  auto stub = HardwareMonitorService::NewStub(NewConnection());
  SetActiveViewRequest request;
  request.set_view(std::string(8192, 'v'));
  SetActiveViewResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  EXPECT_EQ(stub->SetActiveView(&context, request, &response).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(HealthCheckOn(NewConnection()).ok());
}

// Any method, any bytes: a message that does not parse is answered INTERNAL,
// as the library answers it for every method, and the server goes on.
TEST_F(StreamLimitsTest, UnreadableRequestBytesGetInternalOnEveryKindOfMethod) {
  Start([](auto&) {});
  auto channel = NewConnection();
  grpc::GenericStub stub(channel);
  const std::string garbage("\xff\xff\xff\xff\xff", 5);  // wire type 7: never valid
  for (const char* method : {kStreamPath, "/vantorix.HardwareMonitorService/GetCpuProcesses",
                             "/vantorix.HardwareMonitorService/HealthCheck"}) {
    grpc::CompletionQueue cq;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    auto call = stub.PrepareCall(&context, method, &cq);
    void* tag = nullptr;
    bool ok = false;
    auto step = [&](auto&& start) {
      start();
      return cq.Next(&tag, &ok) && ok;
    };
    ASSERT_TRUE(step([&] { call->StartCall(reinterpret_cast<void*>(1)); })) << method;
    grpc::Slice slice(garbage);
    grpc::ByteBuffer request(&slice, 1);
    step([&] { call->WriteLast(request, grpc::WriteOptions(), reinterpret_cast<void*>(2)); });
    grpc::ByteBuffer reply;
    EXPECT_FALSE(step([&] { call->Read(&reply, reinterpret_cast<void*>(3)); })) << method;
    grpc::Status status;
    step([&] { call->Finish(&status, reinterpret_cast<void*>(4)); });
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << method << ": " << status.error_message();
  }
  EXPECT_TRUE(HealthCheckOn(channel).ok());
  EXPECT_EQ(Service().OpenTelemetryStreams(), 0u);
}

}  // namespace
}  // namespace vantorix::service
