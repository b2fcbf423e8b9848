#pragma once
// A reader of one server-sent event stream over a loopback connection, for
// the HTTP suites.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/tcp_socket.h"

namespace vantorix::testing {

using namespace std::chrono_literals;

// A reader of one stream: what has arrived so far.
class StreamReader {
 public:
  explicit StreamReader(platform::TcpConnection connection) : connection_(std::move(connection)) {}
  // Reads until the text holds at least bytes bytes (or the limit passes).
  const std::string& ReadAtLeast(std::size_t bytes, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (text_.size() < bytes) {
      int error = 0;
      const long got = connection_.Receive(buffer, sizeof(buffer), deadline, &error);
      if (got <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(got));
    }
    return text_;
  }
  // Reads until the text holds needle.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 20s) {
    return ReadUntilCount(needle, 1, limit);
  }
  // Reads until the text holds needle count times.
  bool ReadUntilCount(std::string_view needle, std::size_t count, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (Count(needle) < count) {
      int error = 0;
      const long got = connection_.Receive(buffer, sizeof(buffer), deadline, &error);
      if (got <= 0) return false;
      text_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  // True once the server has closed the stream.
  bool ReadToClose(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
      int error = 0;
      const long got = connection_.Receive(buffer, sizeof(buffer), deadline, &error);
      if (got == 0) return true;
      if (got < 0) return false;
      text_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const std::string& Text() const { return text_; }
  std::size_t Count(std::string_view needle) const {
    std::size_t n = 0;
    for (std::size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  platform::TcpConnection connection_;
  std::string text_;
};

}  // namespace vantorix::testing
