// The HTTP client against a real loopback server (the cloud stand-in): good
// answers, error statuses, oversized, truncated, slow and dead endpoints,
// redirects, TLS with a certificate made at test time, and the address rule.

#include "Platform/http_client.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "Platform/process_runner.h"
#include "support/cloud_stand_in.h"
#include "support/temp_folder.h"

namespace {

using vantorix::platform::HttpFetch;
using vantorix::platform::HttpMethod;
using vantorix::platform::HttpOutcome;
using vantorix::platform::HttpRequest;
using vantorix::platform::IsPermittedRemoteUrl;
using vantorix::testing::CloudStandIn;

TEST(HttpAddressRule, HttpsAnywherePlainHttpOnlyToLoopbackLiterals) {
  struct Case {
    const char* url;
    bool permitted;
  };
  const Case cases[] = {
      {"https://functions.example.com/functions/v1/priors", true},
      {"https://203.0.113.7:8443/x", true},
      {"http://127.0.0.1:8080/functions/v1/advice", true},
      {"http://127.45.6.7/", true},
      {"http://localhost:9/", true},
      {"http://LocalHost/", true},
      {"http://[::1]:8080/", true},
      {"HTTP://127.0.0.1/", true},
      {"http://example.com/", false},
      {"http://10.0.0.1/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"https://user:secret@example.com/", false},
      {"http://127.0.0.1/a b", false},
      {"http://127.0.0.1/\r\nX: y", false},
      {"https://", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPermittedRemoteUrl(c.url), c.permitted) << c.url;
}

TEST(HttpAddressRule, ARefusedAddressIsNeverContacted) {
  HttpRequest request;
  request.url = "http://192.0.2.1/functions/v1/advice";  // documentation range, not loopback
  const auto response = HttpFetch(request);
  EXPECT_EQ(response.outcome, HttpOutcome::kAddressRefused);
  EXPECT_EQ(response.status, 0);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ready()); }
  HttpRequest Request(const std::string& path) {
    HttpRequest request;
    request.url = server_.BaseUrl() + path;
    request.connect_timeout = std::chrono::seconds(10);
    request.total_timeout = std::chrono::seconds(30);
    return request;
  }
  CloudStandIn server_;
};

TEST_F(HttpClientTest, GetPostAndOptionsCarryAgentHeadersAndBody) {
  server_.Route("/a", {R"({"status":200,"body":"{\"ok\":true}"})"});
  HttpRequest get = Request("/a?x=1");
  get.user_agent = "Vantorix/Test";
  get.headers = {"Accept: application/json"};
  const auto got = HttpFetch(get);
  ASSERT_TRUE(got.Success()) << got.error;
  EXPECT_EQ(got.body, "{\"ok\":true}");

  HttpRequest post = Request("/a");
  post.method = HttpMethod::kPost;
  post.body = std::string(5000, 'x');  // past the size at which a client might wait for "100 Continue"
  post.headers = {"Content-Type: application/json; charset=utf-8"};
  EXPECT_TRUE(HttpFetch(post).Success());
  HttpRequest options = Request("/a");
  options.method = HttpMethod::kOptions;
  EXPECT_TRUE(HttpFetch(options).Success());

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/a?x=1");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Vantorix/Test");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, std::string(5000, 'x'));
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[2].method, "OPTIONS");
}

TEST_F(HttpClientTest, AnErrorStatusIsAResponseButNotASuccess) {
  server_.Route("/e", {R"({"status":500,"body":"boom"})", R"({"status":404,"body":""})"});
  const auto first = HttpFetch(Request("/e"));
  EXPECT_TRUE(first.Ok());
  EXPECT_FALSE(first.Success());
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "boom");
  const auto second = HttpFetch(Request("/e"));
  EXPECT_EQ(second.status, 404);
  EXPECT_FALSE(second.Success());
}

TEST_F(HttpClientTest, ABodyBeyondItsCapEndsTheRequest) {
  server_.Route("/big", {R"({"status":200,"body":")" + std::string(4096, 'a') + "\"}"});
  HttpRequest request = Request("/big");
  request.max_body_bytes = 1024;
  const auto response = HttpFetch(request);
  EXPECT_EQ(response.outcome, HttpOutcome::kTooLarge);
  EXPECT_TRUE(response.body.empty());

  request.max_body_bytes = 4096;
  EXPECT_EQ(HttpFetch(request).body.size(), 4096u);
}

TEST_F(HttpClientTest, ATruncatedBodyIsAFailureWithNoBody) {
  server_.Route("/cut", {R"({"status":200,"truncate":true,"body":"{\"thresholds\":[{\"component\":\"CPU\"}]}"})"});
  const auto response = HttpFetch(Request("/cut"));
  EXPECT_EQ(response.outcome, HttpOutcome::kFailed);
  EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpClientTest, AServerThatNeverAnswersIsLeftAtTheTotalTimeOut) {
  server_.Route("/hang", {R"({"hang":true})"});
  HttpRequest request = Request("/hang");
  request.total_timeout = std::chrono::milliseconds(300);
  const auto response = HttpFetch(request);
  EXPECT_EQ(response.outcome, HttpOutcome::kTimedOut);
  // Bounded by the time-out, not by the server: far below "for ever".
  EXPECT_LT(response.elapsed, std::chrono::seconds(30));
}

TEST_F(HttpClientTest, ADownloadThatStallsEndsAtTheLowSpeedLimit) {
  server_.Route("/stall", {R"({"status":200,"stall_after":10,"body":")" + std::string(100, 'z') + "\"}"});
  HttpRequest request = Request("/stall");
  request.total_timeout = std::chrono::minutes(5);
  std::string received;
  std::atomic<std::uint64_t> progress{0};
  request.sink = [&received](std::string_view bytes) {
    received.append(bytes);
    return true;
  };
  request.progress = [&progress](std::uint64_t now, std::uint64_t) { progress = now; };
  request.low_speed_bytes_per_second = 1000;
  request.low_speed_time = std::chrono::seconds(1);
  const auto response = HttpFetch(request);
  EXPECT_EQ(response.outcome, HttpOutcome::kTimedOut);
  EXPECT_EQ(received, std::string(10, 'z'));
  EXPECT_EQ(progress.load(), 10u);
}

TEST_F(HttpClientTest, TheCancelHookEndsAStalledDownloadAndARequestNotYetStarted) {
  server_.Route("/stall", {R"({"status":200,"stall_after":10,"body":")" + std::string(100, 'z') + "\"}"});
  HttpRequest request = Request("/stall");
  // Only the hook can end it this side of the test's own limit: no low-speed
  // limit, and a total time-out far away.
  request.total_timeout = std::chrono::minutes(10);
  std::atomic<bool> stop{false};
  std::string received;
  request.sink = [&](std::string_view bytes) {
    received.append(bytes);
    stop = true;  // the stop comes while the peer has gone quiet
    return true;
  };
  request.cancelled = [&stop] { return stop.load(); };
  const auto response = HttpFetch(request);
  EXPECT_EQ(response.outcome, HttpOutcome::kCancelled);
  EXPECT_EQ(received, std::string(10, 'z'));
  EXPECT_TRUE(response.body.empty());

  // Cancelled before it starts: nothing reaches the server.
  HttpRequest late = Request("/late");
  late.cancelled = [] { return true; };
  EXPECT_EQ(HttpFetch(late).outcome, HttpOutcome::kCancelled);
  EXPECT_TRUE(server_.RequestsTo("/late").empty());
}

TEST_F(HttpClientTest, ASinkThatRefusesEndsTheDownload) {
  server_.Route("/file", {R"({"status":200,"body":")" + std::string(3000, 'q') + "\"}"});
  HttpRequest request = Request("/file");
  request.sink = [](std::string_view) { return false; };
  EXPECT_EQ(HttpFetch(request).outcome, HttpOutcome::kTooLarge);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
  server_.Route("/moved", {R"({"status":302,"body":"","headers":{"Location":")" + server_.BaseUrl() + "/a\"}}"});
  server_.Route("/a", {R"({"status":200,"body":"there"})"});
  const auto plain = HttpFetch(Request("/moved"));
  EXPECT_EQ(plain.status, 302);
  HttpRequest follow = Request("/moved");
  follow.follow_redirects = true;
  const auto followed = HttpFetch(follow);
  EXPECT_EQ(followed.outcome, HttpOutcome::kAddressRefused);
  EXPECT_TRUE(server_.RequestsTo("/a").empty());
}

TEST(HttpClientDeadEndpoint, AClosedPortFailsToConnectAtOnce) {
  // A port that was just free: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/functions/v1/priors";
  EXPECT_EQ(HttpFetch(request).outcome, HttpOutcome::kConnectFailed);
}

TEST(HttpClientProxy, LoopbackRequestsIgnoreTheProxyVariables) {
  CloudStandIn server;
  ASSERT_TRUE(server.Ready());
  server.Route("/p", {R"({"status":200,"body":"direct"})"});
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("all_proxy", "http://127.0.0.1:1", 1);
  HttpRequest request;
  request.url = server.BaseUrl() + "/p";
  const auto response = HttpFetch(request);
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  EXPECT_EQ(response.body, "direct") << response.error;
}

// A self-signed certificate for one name, made by openssl for this test.
struct TestCertificate {
  explicit TestCertificate(const vantorix::testing::TempFolder& folder, const std::string& alt_name) {
    cert = folder.path() / "cert.pem";
    key = folder.path() / "key.pem";
    vantorix::platform::ProcessRunOptions options;
    options.time_limit = std::chrono::minutes(2);
    options.merge_stderr = true;
    result = vantorix::platform::RunProcess(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert.string(),
         "-days", "2", "-subj", "/CN=vantorix-test", "-addext", "subjectAltName=" + alt_name},
        options);
  }
  std::filesystem::path cert;
  std::filesystem::path key;
  vantorix::platform::ProcessRunResult result;
};

TEST(HttpClientTls, AnUnknownCertificateIsRefusedAndAcceptedWithItsCaFile) {
  vantorix::testing::TempFolder folder;
  const TestCertificate certificate(folder, "IP:127.0.0.1");
  ASSERT_EQ(certificate.result.exit_code, 0) << certificate.result.output;
  CloudStandIn server(CloudStandIn::Options{{}, certificate.cert, certificate.key});
  ASSERT_TRUE(server.Ready());
  server.Route("/s", {R"({"status":200,"body":"secure"})"});

  HttpRequest request;
  request.url = server.BaseUrl() + "/s";
  const auto refused = HttpFetch(request);
  EXPECT_EQ(refused.outcome, HttpOutcome::kTlsFailed) << refused.error;
  EXPECT_TRUE(refused.body.empty());

  request.extra_ca_file = certificate.cert.string();
  const auto accepted = HttpFetch(request);
  EXPECT_TRUE(accepted.Success()) << accepted.error;
  EXPECT_EQ(accepted.body, "secure");
}

TEST(HttpClientTls, ATrustedCertificateForAnotherHostIsRefused) {
  vantorix::testing::TempFolder folder;
  const TestCertificate certificate(folder, "DNS:cloud.example.com");
  ASSERT_EQ(certificate.result.exit_code, 0) << certificate.result.output;
  CloudStandIn server(CloudStandIn::Options{{}, certificate.cert, certificate.key});
  ASSERT_TRUE(server.Ready());
  HttpRequest request;
  request.url = server.BaseUrl() + "/s";
  request.extra_ca_file = certificate.cert.string();
  EXPECT_EQ(HttpFetch(request).outcome, HttpOutcome::kTlsFailed);
}

}  // namespace
