#pragma once
// Reads one whole request from a client connection: the head up to its blank
// line, then exactly Content-Length bytes of body, within size limits and one
// deadline for the whole request. The server's workers are handed requests
// the intake (request_intake.h) has already read whole, so this only parses
// and checks them; it waits for more bytes only for a request the intake
// handed on cut short.

#include <chrono>
#include <cstddef>
#include <string>

#include "Bridge/browser/http-server/http_request.h"
#include "Platform/tcp_socket.h"

namespace vantorix::service {

struct RequestLimits {
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  std::chrono::milliseconds receive_timeout{10000};
  std::chrono::milliseconds send_timeout{10000};  // for the "100 Continue" answer
};

enum class ReadStatus {
  kComplete,
  kClosed,              // the peer went away (or never sent a byte): nobody to answer
  kTimedOut,            // the whole request did not arrive in time: 408
  kHeadTooLarge,        // 431
  kBodyTooLarge,        // 413
  kMalformed,           // 400, also a head cut short by the peer's close
  kUnsupportedCoding,   // a Transfer-Encoding: 501
  kUnknownMethod,       // a method HTTP does not define: 501
  kUnsupportedVersion,  // HTTP/2.0, HTTP/9.9 ...: 505
};

// Fills request (text, method, target, path, query, headers, body) on
// kComplete. A client that sent "Expect: 100-continue" is told to go on before
// its body is read. received: the bytes already read from the connection
// (its head, when the head reader has taken it); the whole request must
// arrive within receive_timeout of start.
ReadStatus ReadRequest(platform::TcpConnection& connection, const RequestLimits& limits, HttpRequest& request,
                       std::string received = {},
                       std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

}  // namespace vantorix::service
