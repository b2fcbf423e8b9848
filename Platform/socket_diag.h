#pragma once
// Sockets and their owners, in place of the kernel TCP/IP event session and
// the IP Helper owner tables.
//
// - SocketDiag dumps every TCP socket of one address family through netlink
//   sock_diag, with the kernel's cumulative byte counters (bytes sent, bytes
//   received). Opening it needs no rights on Linux; callers
//   decide whether to sample at all.
//   A dump walks every bucket of the kernel's socket hash tables, however
//   few sockets exist (hundreds of thousands of buckets on a large machine),
//   so it is the way to discover sockets, not to follow them: QueryTcp reads
//   the counters of sockets already known with exact lookups, one hash
//   lookup each, many requests per system call.
// - /proc/net/sockstat and sockstat6 count the TCP sockets in use; a change
//   tells that sockets were opened or closed since the last look, without
//   walking anything.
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

// The kernel's identity of one TCP socket (inet_diag_sockid): addresses and
// ports in network byte order, the bound interface and the socket's cookie,
// which tells it from a later socket of the same addresses.
struct TcpSocketId {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t source[4] = {};
  std::uint32_t destination[4] = {};
  std::uint32_t interface = 0;
  std::uint32_t cookie[2] = {};
};

struct TcpSocketTraffic {
  TcpSocketId id;
  std::uint64_t inode = 0;
  int family = 0;                  // AF_INET or AF_INET6
  std::uint8_t state = 0;          // TCP state as the kernel numbers it (1 established, 10 listen)
  std::uint32_t uid = 0;           // the socket's owner: the account that made it
  std::uint32_t unread_bytes = 0;  // received, not yet read by its process (established sockets)
  // Data bytes sent, each once: the kernel's count less its retransmissions,
  // the handshake not (kernels from 4.19); older kernels report bytes
  // acknowledged by the peer instead, which count the SYN as one byte.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;  // received in order
};

// TCP states as sock_diag selects them: bit (1 << state).
inline constexpr std::uint32_t kAllTcpStates = ~0u;
// The states a socket some process holds can be in: not TIME_WAIT and not the
// half-open request sockets (SYN_RECV, NEW_SYN_RECV), which no process holds
// and of which a busy machine may have tens of thousands.
inline constexpr std::uint32_t kHeldTcpStates = ~((1u << 3) | (1u << 6) | (1u << 12));

class SocketDiag {
 public:
  // Empty when the netlink socket cannot be opened.
  static std::optional<SocketDiag> Open();
  // Every TCP socket of the family (AF_INET or AF_INET6) in one of the
  // states; empty on failure.
  std::optional<std::vector<TcpSocketTraffic>> DumpTcp(int family, std::uint32_t states = kAllTcpStates);
  // The sockets of the list that still exist, with fresh counters, in no
  // particular order; a socket closed since it was listed is absent. Empty
  // on failure (a caller then dumps instead). Each socket's family is taken
  // from `known`.
  std::optional<std::vector<TcpSocketTraffic>> QueryTcp(const std::vector<TcpSocketTraffic>& known);
  // The one socket of the family with that identity (cookie ignored), its
  // owner and unread bytes; empty when no process holds such a socket or the
  // kernel does not answer.
  std::optional<TcpSocketTraffic> Find(int family, const TcpSocketId& id);

 private:
  std::optional<std::vector<TcpSocketTraffic>> QueryBatch(const TcpSocketTraffic* known, std::size_t count);

  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

// What the kernel's messages say to the exact request of that sequence
// number: not yet answered (complete false), the socket, or none (an error
// answer, ENOENT among them, or a socket no process holds any more: the
// kernel reports root as the owner of some of those). Pure: tests feed it
// recorded answers.
struct SocketLookupAnswer {
  bool complete = false;
  std::optional<TcpSocketTraffic> socket;
};
SocketLookupAnswer ParseSocketLookupAnswer(std::string_view messages, std::uint32_t sequence);

// The other end of a connected IPv4 TCP socket whose peer is on this machine,
// looked up by its address and port as this side sees them. Empty when it
// cannot be told: not IPv4, the peer has gone, or the kernel refused.
std::optional<TcpSocketTraffic> FindTcpPeer(int connected_fd);
// The account behind that other end; a caller counts a peer it cannot tell
// as unprivileged.
std::optional<std::uint32_t> TcpPeerOwner(int connected_fd);
// The bytes that end has received and its process has not read yet.
std::optional<std::uint32_t> TcpPeerUnreadBytes(int connected_fd);

// TCP sockets in use as /proc/net/sockstat and sockstat6 count them.
struct TcpSocketCounts {
  std::uint64_t in_use_ipv4 = 0;  // "TCP: inuse"
  std::uint64_t allocated = 0;    // "TCP: alloc" (both families, listeners too)
  std::uint64_t in_use_ipv6 = 0;  // "TCP6: inuse"
  bool operator==(const TcpSocketCounts&) const = default;
};
// sockstat (and sockstat6) text; empty when the TCP line is missing or malformed.
std::optional<TcpSocketCounts> ParseSockstat(std::string_view sockstat, std::string_view sockstat6);
// Empty when sockstat cannot be read (sockstat6 is absent without IPv6).
std::optional<TcpSocketCounts> ReadTcpSocketCounts();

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
