#include "Bridge/browser/http-server/request_reader.h"

#include <algorithm>
#include <string>

namespace vantorix::service {
namespace {

constexpr std::size_t kChunkBytes = 16 * 1024;

ReadStatus FromHeadError(HeadError error) {
  switch (error) {
    case HeadError::kNone:
      return ReadStatus::kComplete;
    case HeadError::kBodyTooLarge:
      return ReadStatus::kBodyTooLarge;
    case HeadError::kTransferEncoding:
      return ReadStatus::kUnsupportedCoding;
    case HeadError::kVersion:
      return ReadStatus::kUnsupportedVersion;
    case HeadError::kUnknownMethod:
      return ReadStatus::kUnknownMethod;
    case HeadError::kMalformed:
    case HeadError::kBadContentLength:
      break;
  }
  return ReadStatus::kMalformed;
}

}  // namespace

ReadStatus ReadRequest(platform::TcpConnection& connection, const RequestLimits& limits, HttpRequest& request,
                       std::string received, std::chrono::steady_clock::time_point start) {
  const auto deadline = start + limits.receive_timeout;
  std::string data = std::move(received);
  char chunk[kChunkBytes];
  // Appends what arrives next; the status to end with, or kComplete to go on.
  auto receive_more = [&](std::size_t at_most) {
    int error = 0;
    const long got = connection.Receive(chunk, std::min(at_most, sizeof(chunk)), deadline, &error);
    if (got > 0) {
      data.append(chunk, static_cast<std::size_t>(got));
      return ReadStatus::kComplete;
    }
    if (got < 0 && error == platform::kSocketTimedOut) return ReadStatus::kTimedOut;
    // The peer closed: a request cut short is malformed (it may still read the
    // answer after a half-close); with nothing sent there is nobody to answer.
    if (got == 0 && !data.empty()) return ReadStatus::kMalformed;
    return ReadStatus::kClosed;
  };

  std::optional<std::size_t> head_end;
  while (!(head_end = FindHeadEnd(data))) {
    if (data.size() >= limits.max_head_bytes) return ReadStatus::kHeadTooLarge;
    if (const ReadStatus status = receive_more(kChunkBytes); status != ReadStatus::kComplete) return status;
  }
  if (*head_end > limits.max_head_bytes) return ReadStatus::kHeadTooLarge;

  const ParsedHead head = ParseRequestHead(std::string_view(data).substr(0, *head_end), limits.max_body_bytes, request);
  if (head.error != HeadError::kNone) return FromHeadError(head.error);

  const std::size_t total = *head_end + head.content_length;
  if (data.size() < total && head.expects_continue) {
    const auto send_deadline = std::chrono::steady_clock::now() + limits.send_timeout;
    if (connection.SendAll("HTTP/1.1 100 Continue\r\n\r\n", send_deadline) != 0) return ReadStatus::kClosed;
  }
  while (data.size() < total) {
    if (const ReadStatus status = receive_more(total - data.size()); status != ReadStatus::kComplete) return status;
  }
  // Bytes past the body (a pipelined request) are not served: one request per
  // connection.
  data.resize(total);
  request.body = data.substr(*head_end);
  request.text = std::move(data);
  return ReadStatus::kComplete;
}

}  // namespace vantorix::service
