#pragma once
// Clients of the HTTP suites: Debian's curl run as a child program, and a raw
// socket client for what curl will not send (a body 200 ms after its head,
// silence, a foreign byte, an early close).

#include <sys/fsuid.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/process_runner.h"
#include "Platform/tcp_socket.h"

namespace vantorix::testing {

struct HttpAnswer {
  int status = 0;    // 0: no status line came back
  std::string head;  // status line and headers
  std::string body;

  // The first header of that name (ASCII case ignored); empty when absent.
  std::string Header(std::string_view name) const {
    auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return text;
    };
    const std::string wanted = lower(std::string(name)) + ":";
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      if (lower(line).rfind(wanted, 0) == 0) {
        std::string value = line.substr(wanted.size());
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
      at = end;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const { return head.find(std::string(name) + ":") != std::string::npos; }
};

// Splits a raw answer; interim "100 Continue" answers are skipped.
inline HttpAnswer ParseAnswer(std::string raw) {
  HttpAnswer answer;
  for (;;) {
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    answer.head = raw.substr(0, end);
    answer.body = raw.substr(end + 4);
    if (answer.status != 100) return answer;
    raw = answer.body;
  }
}

// curl -s -i against the server; extra arguments come first, then the URL.
// The limit only bounds a request that fails: some answers read the dpkg
// database (every package's file list; /api/version's third-party files),
// about a second on a quiet machine and over 20 s under ThreadSanitizer on
// a loaded one.
inline HttpAnswer Curl(int port, const std::string& path, std::vector<std::string> extra = {},
                       std::chrono::seconds limit = std::chrono::seconds(120), std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = std::move(prefix);
  for (const char* word : {"curl", "-s", "-i", "--max-time"}) argv.emplace_back(word);
  argv.push_back(std::to_string(limit.count()));
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  platform::ProcessRunOptions options;
  options.time_limit = limit + std::chrono::seconds(10);
  options.max_output_bytes = 64u << 20;
  return ParseAnswer(platform::RunProcess(argv, options).output);
}

// The same request from another local account: curl runs under setpriv as
// uid (group the same number, no supplementary groups).
inline HttpAnswer CurlAs(std::uint32_t uid, int port, const std::string& path, std::vector<std::string> extra = {}) {
  const std::string id = std::to_string(uid);
  return Curl(port, path, std::move(extra), std::chrono::seconds(120),
              {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
}

// A connection to 127.0.0.1:port that the kernel names as another account's:
// a new socket's owner is the file-system identity of the thread that makes
// it, so the calling thread takes uid's for the socket's creation and then
// its own back (the suites run as root; nothing else changes identity).
inline platform::TcpConnection ConnectLoopbackAs(std::uint32_t uid, int port) {
  const int previous = ::setfsuid(uid);
  int error = 0;
  platform::TcpConnection connection =
      platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port), &error);
  (void)::setfsuid(static_cast<std::uint32_t>(previous));
  return connection;
}

class RawClient {
 public:
  explicit RawClient(int port) {
    int error = 0;
    connection_ = platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port), &error);
  }
  bool Connected() const { return connection_.IsOpen(); }
  int Send(std::string_view bytes) {
    return connection_.SendAll(bytes, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  // Everything the server sends until it closes (or the limit passes).
  std::string ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    char buffer[65536];
    for (;;) {
      int error = 0;
      const long got = connection_.Receive(buffer, sizeof(buffer), deadline, &error);
      if (got <= 0) {
        closed_ = got == 0;
        return data;
      }
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // Reads at least bytes (or until the server closes).
  std::string ReadSome(std::size_t bytes) {
    std::string data;
    char buffer[4096];
    while (data.size() < bytes) {
      int error = 0;
      const long got = connection_.Receive(buffer, sizeof(buffer),
                                           std::chrono::steady_clock::now() + std::chrono::seconds(60), &error);
      if (got <= 0) break;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
  }
  // True when the last ReadToEnd ended at the server's close.
  bool SawClose() const { return closed_; }
  void ShutdownWrite() { connection_.ShutdownWrite(); }
  void Close() { connection_ = platform::TcpConnection(); }

 private:
  platform::TcpConnection connection_;
  bool closed_ = false;
};

inline HttpAnswer RawRequest(int port, std::string_view bytes) {
  RawClient client(port);
  client.Send(bytes);
  return ParseAnswer(client.ReadToEnd());
}

}  // namespace vantorix::testing
