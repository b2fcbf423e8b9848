#pragma once
// A hostile local process in a few frames: raw TCP and just enough HTTP/2 to
// open gRPC calls, so a test can do what no well-behaved client library does:
// open streams and never read, hold connections without a word, send random
// bytes as messages or in place of the protocol.
//
// Nothing here reads from the socket unless asked (ClosedByServer only polls
// for the peer's close, leaving unread data where it is).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace vantorix::testing {

class RawHttp2Client {
 public:
  RawHttp2Client() = default;
  ~RawHttp2Client() { Close(); }
  RawHttp2Client(RawHttp2Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawHttp2Client& operator=(RawHttp2Client&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  RawHttp2Client(const RawHttp2Client&) = delete;
  RawHttp2Client& operator=(const RawHttp2Client&) = delete;

  // A TCP connection to 127.0.0.1:port; IsOpen() false when it failed.
  // receive_buffer (bytes, 0 for the kernel's choice) bounds what the kernel
  // takes in for a client that never reads.
  static RawHttp2Client Connect(int port, int receive_buffer = 0) {
    RawHttp2Client client;
    client.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client.fd_ < 0) return client;
    if (receive_buffer > 0) ::setsockopt(client.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    const int one = 1;
    ::setsockopt(client.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) client.Close();
    return client;
  }

  // Takes over a connected socket (one another account opened, say).
  static RawHttp2Client Adopt(int fd) {
    RawHttp2Client client;
    client.fd_ = fd;
    return client;
  }

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The connection preface and a SETTINGS frame announcing the stream window.
  // A window of 2^31-1, with a matching connection WINDOW_UPDATE, lets the
  // server send until the TCP buffers are full.
  bool SendPreface(std::uint32_t initial_window = 65535) {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string settings;
    AppendU16(&settings, 0x4);  // SETTINGS_INITIAL_WINDOW_SIZE
    AppendU32(&settings, initial_window);
    AppendFrame(&out, 0x4, 0, 0, settings);
    if (initial_window > 65535) {
      std::string increment;
      AppendU32(&increment, 0x7fffffffu - 65535);
      AppendFrame(&out, 0x8, 0, 0, increment);
    }
    return SendAll(out);
  }

  // HEADERS for a gRPC call to path and one DATA frame with message as the
  // request (framed as a gRPC message), ending the client's side.
  bool OpenCall(std::uint32_t stream_id, std::string_view path, std::string_view message) {
    std::string block;
    AppendLiteral(&block, ":method", "POST");
    AppendLiteral(&block, ":scheme", "http");
    AppendLiteral(&block, ":path", path);
    AppendLiteral(&block, ":authority", "127.0.0.1");
    AppendLiteral(&block, "content-type", "application/grpc");
    AppendLiteral(&block, "te", "trailers");
    std::string out;
    AppendFrame(&out, 0x1, 0x4, stream_id, block);  // END_HEADERS
    std::string data(1, '\0');
    AppendU32(&data, static_cast<std::uint32_t>(message.size()));
    data.append(message);
    AppendFrame(&out, 0x0, 0x1, stream_id, data);  // END_STREAM
    return SendAll(out);
  }

  bool SendRaw(std::string_view bytes) { return SendAll(std::string(bytes)); }

  // True once the server has closed or reset the connection, within timeout.
  bool ClosedByServer(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  // The encoded StreamTelemetryRequest for an interval.
  static std::string StreamRequest(std::uint32_t interval_ms) {
    std::string bytes(1, '\x08');
    for (std::uint32_t v = interval_ms;; v >>= 7) {
      if (v < 0x80) {
        bytes.push_back(static_cast<char>(v));
        break;
      }
      bytes.push_back(static_cast<char>((v & 0x7f) | 0x80));
    }
    return bytes;
  }

  static std::string RandomBytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
  }

 private:
  static void AppendU16(std::string* out, std::uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xff));
  }
  static void AppendU32(std::string* out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
  static void AppendFrame(std::string* out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                          std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    out->push_back(static_cast<char>((length >> 16) & 0xff));
    out->push_back(static_cast<char>((length >> 8) & 0xff));
    out->push_back(static_cast<char>(length & 0xff));
    out->push_back(static_cast<char>(type));
    out->push_back(static_cast<char>(flags));
    AppendU32(out, stream & 0x7fffffffu);
    out->append(payload);
  }
  // HPACK literal without indexing, new name, no Huffman coding (names and
  // values here stay under 127 bytes).
  static void AppendLiteral(std::string* block, std::string_view name, std::string_view value) {
    block->push_back('\0');
    block->push_back(static_cast<char>(name.size()));
    block->append(name);
    block->push_back(static_cast<char>(value.size()));
    block->append(value);
  }
  bool SendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace vantorix::testing
