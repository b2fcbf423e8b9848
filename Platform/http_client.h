#pragma once
// One HTTP client for every outgoing request of the service (cloud advice,
// priors, exports, the connectivity probe, the update feed), in place of
// WinHTTP.
//
// Addresses: HTTPS to any host, or plain HTTP only to a loopback literal
// (127.0.0.0/8, [::1], localhost). A request to any other address is refused
// before anything is sent (HttpOutcome::kAddressRefused). TLS always verifies
// the peer's certificate and host name against the system CA store; a test may
// add one CA file of its own to that store, there is no way to turn the
// checks off. Proxies come from the usual environment variables
// (https_proxy, no_proxy ...), never for a loopback address.
//
// Bounds: every request has a connect time-out and a total time-out (the
// request ends when either passes); a reply body beyond its cap ends the
// request (kTooLarge); a download may also end when it stays below a speed
// for a time. Redirects are followed only when asked, only to HTTPS and at
// most 5 times. Signals are never used for time-outs (safe in threads).
//
// Nothing here logs: neither addresses nor headers nor bodies leave the
// result, so no secret a caller sends can reach a log from here.
//
// Thread safety: every function may be called from any thread; each request
// owns its own connection. The library's global set-up runs once, on first
// use or earlier through InitializeHttpClient (the service's main calls it
// before any thread starts).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

// The library's process-wide set-up; idempotent and thread-safe.
void InitializeHttpClient();

// True when the address may be used: an https:// address with a host, or an
// http:// address whose host is a loopback literal. User names, passwords,
// other schemes and unparsable texts are refused.
bool IsPermittedRemoteUrl(std::string_view url);

// True when the host (as it appears in an address, IPv6 in brackets) is
// 127.0.0.0/8, [::1] or localhost (any letter case).
bool IsLoopbackHost(std::string_view host);

enum class HttpMethod { kGet, kPost, kOptions };

enum class HttpOutcome {
  kOk,              // a complete response arrived (any status code)
  kAddressRefused,  // the address rule refused the URL (or a redirect target)
  kConnectFailed,   // name resolution or connection failed
  kTimedOut,        // the connect or total time-out passed, or the low-speed limit
  kTlsFailed,       // the TLS handshake or the certificate check failed
  kTooLarge,        // the body exceeded its cap, or the sink refused the data
  kFailed,          // anything else (broken reply, send or receive error)
  kCancelled,       // the request's cancel hook asked it to end
};

// Receives a download's bytes in order; returning false ends the request
// (kTooLarge).
using HttpSink = std::function<bool(std::string_view bytes)>;
// Bytes received so far and the announced total (0 when unknown).
using HttpProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Asked before the request starts and while it runs (often while bytes
// arrive, about once a second while connecting or while the peer sends
// nothing); true ends it (kCancelled), so a stop need not wait out a slow
// peer. Called on the requesting thread; it must be cheap and must not block.
using HttpCancel = std::function<bool()>;

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  std::string user_agent;
  std::vector<std::string> headers;  // "Name: value" each
  std::string body;                  // sent with kPost
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};  // never unbounded: 0 means the connect time-out
  std::size_t max_body_bytes = 1u << 20;           // the reply body's cap (with a sink: the download's)
  bool follow_redirects = false;                   // then HTTPS only, at most 5
  // With a sink the body goes there instead of into the result.
  HttpSink sink;
  HttpProgress progress;
  HttpCancel cancelled;  // empty: runs to its end or its bounds
  // A download slower than this many bytes per second for low_speed_time
  // ends (kTimedOut); 0: no such limit.
  std::uint32_t low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_time{0};
  // A PEM file of extra trusted CA certificates, in addition to the system
  // store (tests with a loopback TLS server).
  std::string extra_ca_file;
};

struct HttpResponse {
  HttpOutcome outcome = HttpOutcome::kFailed;
  long status = 0;    // the HTTP status code; 0 when no response arrived
  std::string body;   // empty when a sink took it
  std::string error;  // a short reason when outcome is not kOk
  std::chrono::milliseconds elapsed{0};

  bool Ok() const { return outcome == HttpOutcome::kOk; }
  // A complete response with a 2xx status.
  bool Success() const { return Ok() && status >= 200 && status < 300; }
};

HttpResponse HttpFetch(const HttpRequest& request);

}  // namespace vantorix::platform
