/*
 * Performs one blocking HTTP request with libcurl and sorts its result into a few outcomes.
 * HttpFetch first checks the address, which must be HTTPS or plain HTTP to a loopback host, then
 * sets up a fresh handle and runs it. While it runs, libcurl calls OnData and OnProgress, which
 * share a Transfer with HttpFetch; Classify then combines the notes left there with libcurl's
 * code.
 */
#include "Platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Platform/ascii_text.h"

namespace vantorix::platform {
namespace {

// curl_global_init must run once before other libcurl use; call_once makes threads that arrive
// together wait for it.
std::once_flag g_http_init;

// One deleter serves four libcurl types: the pointer type picks the overload, so each is released
// by its own function.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// A URL part, or empty when the URL has none.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // Takes ownership before the copy below, so the text is freed even if that copy throws.
  CurlPtr<char> owned(raw);
  return std::string(raw);
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written in the address (IPv6 in brackets)
};

// The scheme and host of an absolute http(s) address without user
// information; empty for anything else.
std::optional<UrlParts> ParseUrl(std::string_view text) {
  if (text.empty() || text.size() > 8192) return std::nullopt;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return std::nullopt;  // no blanks, controls or NUL
  }
  InitializeHttpClient();
  CurlPtr<CURLU> url(curl_url());
  if (!url) return std::nullopt;
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  // With no flags set, libcurl does not guess a scheme: "example.com/x" fails here.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  const auto host = UrlPart(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  if (UrlPart(url.get(), CURLUPART_USER) || UrlPart(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  return UrlParts{ToLowerAscii(*scheme), *host};
}

// State of one request, shared with the callbacks. They can only tell libcurl to stop, so the
// flags keep the reason for Classify.
struct Transfer {
  const HttpRequest* request = nullptr;
  std::string body;
  std::uint64_t received = 0;
  bool too_large = false;
  bool cancelled = false;
};

// Returning fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const HttpRequest& request = *transfer->request;
  // Tested before the piece is taken, so neither sink nor body gets more than the limit: with a
  // limit of 1000 and 900 received, a piece of 200 is refused whole.
  if (transfer->received + bytes > request.max_body_bytes) {
    transfer->too_large = true;
    return 0;
  }
  transfer->received += bytes;
  if (request.sink) {
    if (!request.sink(std::string_view(data, bytes))) {
      // A sink that refuses data is reported like an oversized body, as kTooLarge.
      transfer->too_large = true;
      return 0;
    }
  } else {
    transfer->body.append(data, bytes);
  }
  return bytes;
}

// Polled by libcurl during the transfer, also while no data arrives, which is what lets a stalled
// request be cancelled. The total passed on is 0 while the length is unknown.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->request->cancelled && transfer->request->cancelled()) {
    transfer->cancelled = true;
    return 1;  // ends the transfer (CURLE_ABORTED_BY_CALLBACK)
  }
  if (transfer->request->progress && now > 0) {
    transfer->request->progress(static_cast<std::uint64_t>(now),
                                static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
  }
  return 0;
}

// Adds the request's extra CA file to the connection's trust store, beside
// the system's certificates.
CURLcode AddExtraCa(CURL*, void* ssl_context, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  // The store still belongs to the SSL context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

HttpOutcome Classify(CURLcode code, const Transfer& transfer, bool redirects) {
  // Must come first: a cancelled transfer ends with an abort code that the switch would report as
  // kFailed.
  if (transfer.cancelled) return HttpOutcome::kCancelled;
  switch (code) {
    case CURLE_OK:
      return HttpOutcome::kOk;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // A write error without the flag did not come from a refusal in OnData, so it stays a plain
      // failure.
      return transfer.too_large || code == CURLE_FILESIZE_EXCEEDED ? HttpOutcome::kTooLarge : HttpOutcome::kFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpOutcome::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpOutcome::kConnectFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpOutcome::kTlsFailed;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A redirect to a scheme other than HTTPS.
      return redirects ? HttpOutcome::kAddressRefused : HttpOutcome::kFailed;
    default:
      return HttpOutcome::kFailed;
  }
}

// The lower bound of 1 matters because libcurl reads 0 as "use the default", which for the whole
// transfer means no limit. The upper bound is one day, 86,400,000 ms, which fits a 32-bit long.
long Milliseconds(std::chrono::milliseconds value) {
  return static_cast<long>(std::clamp<std::int64_t>(value.count(), 1, 24LL * 3600 * 1000));
}

}  // namespace

void InitializeHttpClient() {
  std::call_once(g_http_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Takes the host as ParseUrl gives it, so IPv6 is recognised only in brackets: "[::1]" is tested
// as "::1". Names other than "localhost" are not looked up and count as remote.
bool IsLoopbackHost(std::string_view host) {
  const std::string lower = ToLowerAscii(host);
  if (lower == "localhost") return true;
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
    const std::string inner = lower.substr(1, lower.size() - 2);
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  if (inet_pton(AF_INET, lower.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool IsPermittedRemoteUrl(std::string_view url) {
  const std::optional<UrlParts> parts = ParseUrl(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && IsLoopbackHost(parts->host);
}

HttpResponse HttpFetch(const HttpRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  HttpResponse response;
  // Every exit goes through here, so refused requests also carry an outcome and a duration. Error
  // text is kept only for failures.
  const auto finish = [&](HttpOutcome outcome, std::string error) {
    response.outcome = outcome;
    if (outcome != HttpOutcome::kOk) response.error = std::move(error);
    response.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return response;
  };

  const std::optional<UrlParts> parts = ParseUrl(request.url);
  if (!parts || !IsPermittedRemoteUrl(request.url)) {
    return finish(HttpOutcome::kAddressRefused, "address not permitted (HTTPS, or HTTP to a loopback address only)");
  }
  InitializeHttpClient();
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return finish(HttpOutcome::kFailed, "cannot create a request");
  CURL* c = curl.get();

  // The list's head never changes after its first element.
  CurlPtr<curl_slist> headers;
  const auto add_header = [&headers](const std::string& line) {
    // libcurl copies the line. On failure it returns null and leaves the old list alone, which the
    // smart pointer still owns.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return false;
    if (!headers) headers.reset(head);
    return true;
  };
  for (const std::string& line : request.headers) {
    // A header line may not carry a second line of its own.
    if (line.find_first_of("\r\n") != std::string::npos) return finish(HttpOutcome::kFailed, "invalid header");
    if (!add_header(line)) return finish(HttpOutcome::kFailed, "out of memory");
  }
  // No "100-continue" round trip before a body.
  if (request.method == HttpMethod::kPost && !add_header("Expect:")) {
    return finish(HttpOutcome::kFailed, "out of memory");
  }

  Transfer transfer;
  transfer.request = &request;
  // Without a positive total timeout, the connect timeout bounds the whole transfer, not just the
  // connection.
  const std::chrono::milliseconds total =
      request.total_timeout.count() > 0 ? request.total_timeout : request.connect_timeout;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(request.connect_timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Milliseconds(total));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host being contacted.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The proxy variables apply to remote hosts only.
  if (IsLoopbackHost(parts->host)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  switch (request.method) {
    case HttpMethod::kGet:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::kPost:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // libcurl keeps this pointer and does not copy, so the body must stay unchanged until the
      // transfer ends. The explicit size lets it contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      break;
    case HttpMethod::kOptions:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "OPTIONS");
      break;
  }
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Applies to a first request over loopback HTTP as well: it can only be redirected to HTTPS. A
    // sixth redirect ends as kFailed.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Stops early when the server announces a length over the limit; OnData enforces it when no
  // length is given.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  if (request.progress || request.cancelled) {
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }
  // Both values are needed. With 100 bytes and 30 seconds, a transfer that stays below 100 bytes
  // per second for 30 seconds ends as kTimedOut.
  if (request.low_speed_bytes_per_second > 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes_per_second));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (!request.extra_ca_file.empty()) {
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa) != CURLE_OK) {
      return finish(HttpOutcome::kTlsFailed, "extra CA file not supported by the TLS library");
    }
    // Passes a pointer to the request's own string, read when the TLS connection is set up.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &request.extra_ca_file);
  }

  // Avoids opening a connection for a request cancelled in advance.
  if (request.cancelled && request.cancelled()) return finish(HttpOutcome::kCancelled, "cancelled before the start");
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  // Stays 0 when no response came. An HTTP error such as 404 is still kOk, so callers must look at
  // the status too.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.body = std::move(transfer.body);
  const HttpOutcome outcome = Classify(code, transfer, request.follow_redirects);
  // A partial body is not handed out, but a sink may already have received pieces of it.
  if (outcome != HttpOutcome::kOk) response.body.clear();
  return finish(outcome, curl_easy_strerror(code));
}

}  // namespace vantorix::platform
