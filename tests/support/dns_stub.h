/*
 * Answers DNS lookups from a background thread, so a test can choose the outcome for each name.
 * The constructor binds the socket and learns its port before it starts the thread, which then
 * takes one datagram at a time, notes the name, asks the rule and builds the reply from the
 * query's own bytes. The thread shares the recorded names with the test under a mutex; the
 * destructor sets an atomic flag and joins.
 */
#pragma once
// A tiny DNS server on 127.0.0.1 (UDP, random port) for tests: it records
// every query name and answers each as the test's rule says.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorix::testing {

class DnsStub {
 public:
  enum class Reply { kListed /* A 127.0.0.2 */, kOtherAddress /* A 127.0.0.1 */, kNameError, kServerFailure, kDrop };
  using Rule = std::function<Reply(const std::string& name)>;

  // The rule runs on the serving thread, so whatever it captures must outlive this object.
  explicit DnsStub(Rule rule) : rule_(std::move(rule)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The port was left at zero for the kernel to pick; this reads back its choice.
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DnsStub() {
    stop_ = true;
    // Joined before the close, as Serve still polls the descriptor.
    thread_.join();
    ::close(fd_);
  }
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> Queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets an idle loop notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[1500];
      sockaddr_in peer{};
      socklen_t peer_len = sizeof(peer);
      const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n < 12) continue;
      // Question name: labels from offset 12.
      std::string name;
      std::size_t pos = 12;
      // Bytes 3 "foo" 2 "de" 0 give "foo.de": pos goes 12, 16, 19, and question_end is 24.
      while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) {
        const std::size_t len = buf[pos];
        if (pos + 1 + len > static_cast<std::size_t>(n)) break;
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(buf + pos + 1), len);
        pos += 1 + len;
      }
      const std::size_t question_end = pos + 1 + 4;  // zero label, type, class
      if (question_end > static_cast<std::size_t>(n)) continue;
      {
        // Released before the rule runs, so a rule may call Queries() itself.
        std::lock_guard lock(mutex_);
        queries_.push_back(name);
      }
      const Reply reply = rule_(name);
      if (reply == Reply::kDrop) continue;
      // Copying the header keeps the query's ID, by which the client matches the reply.
      std::vector<unsigned char> out(buf, buf + question_end);
      out[2] = static_cast<unsigned char>(0x80 | (buf[2] & 0x01));  // QR, keep RD
      const unsigned char rcode = reply == Reply::kNameError ? 3 : reply == Reply::kServerFailure ? 2 : 0;
      out[3] = static_cast<unsigned char>(0x80 | rcode);  // RA
      out[4] = 0;
      out[5] = 1;  // QDCOUNT
      const bool with_answer = reply == Reply::kListed || reply == Reply::kOtherAddress;
      out[6] = 0;
      out[7] = with_answer ? 1 : 0;  // ANCOUNT
      out[8] = out[9] = out[10] = out[11] = 0;
      if (with_answer) {
        // 0xC0 0x0C points back to the name at offset 12; then type A, class IN, TTL 60 and four
        // address bytes.
        const unsigned char rr[] = {
            0xC0, 0x0C, 0, 1, 0,   1, 0, 0,
            0,    60,   0, 4, 127, 0, 0, static_cast<unsigned char>(reply == Reply::kListed ? 2 : 1)};
        out.insert(out.end(), std::begin(rr), std::end(rr));
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
    }
  }

  Rule rule_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards queries_
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace vantorix::testing
