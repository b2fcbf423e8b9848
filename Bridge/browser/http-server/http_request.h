#pragma once
// One HTTP request as the server reads it, and the pure parser of its head.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorix::service {

struct HttpRequest {
  // The whole request as received: head, blank line, then exactly the body.
  std::string text;
  std::string method;   // first token of the request line, as sent
  std::string target;   // second token, as sent
  std::string version;  // third token: "HTTP/1.0", "HTTP/1.1" ...
  std::string path;     // the target before its first '?', percent-decoded once
  std::string query;    // the target after its first '?', not decoded
  bool has_query = false;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::string body;

  // The first header of that name (ASCII case ignored); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }
  std::size_t HeaderCount(std::string_view name) const;
  // The path, then '?' and the raw query when the target held one.
  std::string PathWithQuery() const;
};

// Where the head ends: the offset of the first byte after the blank line
// that closes it (lines end in CRLF or a bare LF); nullopt while incomplete.
std::optional<std::size_t> FindHeadEnd(std::string_view data);

enum class HeadError {
  kNone,
  kMalformed,         // no method, target or version, a control byte, a header line without a name or ':'
  kUnknownMethod,     // a method HTTP does not define (methods are case-sensitive): 501
  kVersion,           // an HTTP version other than 1.x: 505
  kBadContentLength,  // not digits, or two different values
  kBodyTooLarge,      // Content-Length above the limit
  kTransferEncoding,  // a coded body (chunked): not supported
};

struct ParsedHead {
  HeadError error = HeadError::kNone;
  std::size_t content_length = 0;
  bool expects_continue = false;  // "Expect: 100-continue"
};

// Parses the head (everything before the blank line) into request's method,
// target, path, query and headers. max_body_bytes bounds Content-Length.
ParsedHead ParseRequestHead(std::string_view head, std::size_t max_body_bytes, HttpRequest& request);

}  // namespace vantorix::service
