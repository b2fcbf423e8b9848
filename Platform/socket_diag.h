#pragma once
// Sockets and their owners, in place of the kernel TCP/IP event session and
// the IP Helper owner tables.
//
// - SocketDiag dumps every TCP socket of one address family through netlink
//   sock_diag, with the kernel's cumulative byte counters (bytes sent, bytes
//   received). Opening it needs no rights on Linux; callers
//   decide whether to sample at all.
// - The connection tables are /proc/net/{tcp,tcp6,udp,udp6} below the system
//   root; rows name their socket by inode (0 for sockets no process holds,
//   such as TIME_WAIT).
// - MapSocketInodesToPids reads the fd links of every process
//   ("socket:[inode]") to find each socket's owner.
//
// Parsers are pure; readers give an empty optional when the source cannot be
// read. A SocketDiag is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

struct TcpSocketTraffic {
  std::uint64_t inode = 0;
  int family = 0;          // AF_INET or AF_INET6
  std::uint8_t state = 0;  // TCP state as the kernel numbers it (1 established, 10 listen)
  // Data bytes sent, each once: the kernel's count less its retransmissions,
  // the handshake not (kernels from 4.19); older kernels report bytes
  // acknowledged by the peer instead, which count the SYN as one byte.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;  // received in order
};

class SocketDiag {
 public:
  // Empty when the netlink socket cannot be opened.
  static std::optional<SocketDiag> Open();
  // Every TCP socket of the family (AF_INET or AF_INET6); empty on failure.
  std::optional<std::vector<TcpSocketTraffic>> DumpTcp(int family);

 private:
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

struct SocketTableRow {
  std::string local_address;  // hexadecimal as the kernel writes it
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// One /proc/net/{tcp,tcp6,udp,udp6} file; the header and malformed lines are skipped.
std::vector<SocketTableRow> ParseSocketTable(std::string_view text);
// name: "tcp", "tcp6", "udp" or "udp6".
std::optional<std::vector<SocketTableRow>> ReadSocketTable(std::string_view name);

// "socket:[12345]" -> 12345; empty for any other link target.
std::optional<std::uint64_t> ParseSocketLink(std::string_view target);

// Socket inode -> owning pid, for every process whose fd folder is readable.
// A socket shared by several processes goes to the lowest pid.
std::unordered_map<std::uint64_t, std::uint32_t> MapSocketInodesToPids();

}  // namespace vantorix::platform
