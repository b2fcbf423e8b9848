/*
 * Asks the kernel over a sock_diag netlink socket for TCP sockets and their byte counters, and
 * reads simpler socket tables and counts from /proc. A SocketDiag can list sockets by state,
 * refresh sockets already known with exact requests in batches, or find one by its addresses and
 * ports. These calls share one descriptor and one running sequence number, by which answers are
 * matched to requests, because leftovers of an abandoned request may still arrive. The socket
 * inode links an answer or a table row to a process through the map built from the /proc
 * descriptor links.
 */
#include "Platform/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "Platform/linux/text_fields.h"
#include "Platform/paths.h"
#include "Platform/proc_process.h"

namespace vantorix::platform {

namespace {

// A dump asks the kernel for every socket; an exact request for one.
struct DiagRequest {
  // The two parts take 16 and 56 bytes without padding. The sum, 72, is a multiple of 4, so an
  // array of these is already a well-formed run of netlink messages.
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Exact requests sent in one system call. Their answers queue up on the
// netlink socket before the call returns, so a batch must fit its receive
// buffer (one answer is about 1 KiB of buffer space).
constexpr std::size_t kQueryBatch = 64;
constexpr int kReceiveBufferBytes = 1 << 20;

void FillRequest(DiagRequest& message, int family, std::uint32_t sequence, bool dump) {
  message = DiagRequest{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // With NLM_F_DUMP the answers come as a series closed by NLMSG_DONE; without it a request gets a
  // single answer.
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state, here all of them; DumpTcp puts its caller's mask in place of this.
  message.request.idiag_states = ~0u;
  // The bit for an attribute is its number less one. Without it the kernel leaves out the tcp_info
  // record, and the byte counters could not be filled.
  message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
}

bool Send(int fd, const void* data, std::size_t size) {
  // A zero port id in the address means the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// One datagram of answers; 0 or less when the socket failed or timed out.
ssize_t Receive(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Ports and addresses stay in network byte order in both structures, so nothing is swapped here or
// in ParseAnswer.
inet_diag_sockid ToKernel(const TcpSocketId& id) {
  inet_diag_sockid out{};
  out.idiag_sport = id.source_port;
  out.idiag_dport = id.destination_port;
  std::memcpy(out.idiag_src, id.source, sizeof(out.idiag_src));
  std::memcpy(out.idiag_dst, id.destination, sizeof(out.idiag_dst));
  out.idiag_if = id.interface;
  std::memcpy(out.idiag_cookie, id.cookie, sizeof(out.idiag_cookie));
  return out;
}

// One SOCK_DIAG_BY_FAMILY answer; false when it is too short to be one.
bool ParseAnswer(const nlmsghdr* header, TcpSocketTraffic& socket) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
  const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // Clears what the caller's object held, so no value from an earlier answer survives when an
  // attribute is missing.
  socket = TcpSocketTraffic{};
  socket.id.source_port = diag->id.idiag_sport;
  socket.id.destination_port = diag->id.idiag_dport;
  std::memcpy(socket.id.source, diag->id.idiag_src, sizeof(socket.id.source));
  std::memcpy(socket.id.destination, diag->id.idiag_dst, sizeof(socket.id.destination));
  socket.id.interface = diag->id.idiag_if;
  std::memcpy(socket.id.cookie, diag->id.idiag_cookie, sizeof(socket.id.cookie));
  socket.inode = diag->idiag_inode;
  socket.family = diag->idiag_family;
  socket.state = diag->idiag_state;
  socket.uid = diag->idiag_uid;
  // For a listening socket the kernel reports here the connections waiting to be accepted, not
  // bytes.
  socket.unread_bytes = diag->idiag_rqueue;
  int attributes_length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*diag)));
  for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, attributes_length);
       attribute = RTA_NEXT(attribute, attributes_length)) {
    if (attribute->rta_type != INET_DIAG_INFO) continue;
    tcp_info info{};
    // Copies no more than both sides have: a longer record from a newer kernel is cut, and a
    // shorter one leaves zeros at the end of info. With 1500 bytes sent and 300 of them
    // retransmitted, bytes_sent below becomes 1200.
    const std::size_t length = std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof(info));
    std::memcpy(&info, RTA_DATA(attribute), length);
    // Older kernels send a shorter record: the counters are then absent (0).
    if (length >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof(info.tcpi_bytes_sent)) {
      // The kernel counts a retransmitted segment again; the process sent it once.
      socket.bytes_sent = info.tcpi_bytes_sent >= info.tcpi_bytes_retrans
                              ? info.tcpi_bytes_sent - info.tcpi_bytes_retrans
                              : info.tcpi_bytes_sent;
    } else if (length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
      // Counts only what the other end has acknowledged, so it trails behind while data is in
      // flight.
      socket.bytes_sent = info.tcpi_bytes_acked;
    }
    // Checked on its own because this counter lies before tcpi_bytes_sent in the record: a kernel
    // may supply it without the other.
    if (length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
      socket.bytes_received = info.tcpi_bytes_received;
    }
  }
  return true;
}

}  // namespace

std::optional<SocketDiag> SocketDiag::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // A dump must never leave a caller waiting on a silent kernel.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  // Room for a whole batch of exact answers; the kernel caps it at its
  // rmem_max, which the batch size stays well within by default.
  const int buffer = kReceiveBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  SocketDiag diag;
  // Hands the descriptor over to the object. Nothing returns between the socket call and this
  // line; an early return added there would have to close fd itself.
  diag.fd_.Reset(fd);
  return diag;
}

// States is a mask of 1 << state, so listening sockets (state 10) are 0x400. The result is all or
// nothing: a time-out or error also discards the sockets already collected.
std::optional<std::vector<TcpSocketTraffic>> SocketDiag::DumpTcp(int family, std::uint32_t states) {
  if (!fd_.Valid()) return std::nullopt;
  DiagRequest message;
  FillRequest(message, family, ++sequence_, true);
  message.request.idiag_states = states;
  if (!Send(fd_.Get(), &message, sizeof(message))) return std::nullopt;

  std::vector<TcpSocketTraffic> sockets;
  // Aligned because it is read as nlmsghdr in place. recv drops the part of a datagram that does
  // not fit, so the buffer must not be smaller than the largest one.
  alignas(nlmsghdr) char buffer[32768];
  // A dump can span many datagrams and ends only at NLMSG_DONE. The receive time-out applies to
  // each wait, not to the whole dump.
  for (;;) {
    const ssize_t n = Receive(fd_.Get(), buffer, sizeof(buffer));
    if (n <= 0) return std::nullopt;
    int remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_seq != sequence_) continue;  // an answer to an earlier, abandoned request
      if (header->nlmsg_type == NLMSG_DONE) return sockets;
      if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      TcpSocketTraffic socket;
      if (ParseAnswer(header, socket)) sockets.push_back(socket);
    }
  }
}

// Sockets that have gone or that no process holds are missing from the result, so its positions do
// not line up with those in known; match entries by id. One failed batch fails the whole call, and
// an empty list sends nothing.
std::optional<std::vector<TcpSocketTraffic>> SocketDiag::QueryTcp(const std::vector<TcpSocketTraffic>& known) {
  if (!fd_.Valid()) return std::nullopt;
  std::vector<TcpSocketTraffic> sockets;
  sockets.reserve(known.size());
  for (std::size_t first = 0; first < known.size(); first += kQueryBatch) {
    // 150 known sockets go out as batches of 64, 64 and 22.
    auto batch = QueryBatch(known.data() + first, std::min(kQueryBatch, known.size() - first));
    if (!batch) return std::nullopt;
    sockets.insert(sockets.end(), batch->begin(), batch->end());
  }
  return sockets;
}

std::optional<std::vector<TcpSocketTraffic>> SocketDiag::QueryBatch(const TcpSocketTraffic* known, std::size_t count) {
  // Sequence numbers first .. first + count - 1, one per request, so every
  // answer names the request it belongs to.
  const std::uint32_t first = sequence_ + 1;
  // The whole range is claimed before anything is sent, so a later request cannot reuse a number
  // even if this batch fails. With sequence_ at 10 and three requests, they get 11, 12 and 13, and
  // sequence_ becomes 13.
  sequence_ += static_cast<std::uint32_t>(count);
  std::vector<DiagRequest> requests(count);
  for (std::size_t i = 0; i < count; ++i) {
    FillRequest(requests[i], known[i].family, first + static_cast<std::uint32_t>(i), false);
    // The id includes the kernel's cookie for the socket, so a new connection on the same
    // addresses and ports is not mistaken for the known one.
    requests[i].request.id = ToKernel(known[i].id);
  }
  if (!Send(fd_.Get(), requests.data(), requests.size() * sizeof(DiagRequest))) return std::nullopt;

  // Each request gets exactly one answer: the socket, or an error (ENOENT
  // for a socket that has gone).
  std::vector<TcpSocketTraffic> sockets;
  // Keeps a repeated answer from lowering pending twice, which would end the loop while another
  // request is still open.
  std::vector<bool> answered(count, false);
  std::size_t pending = count;
  alignas(nlmsghdr) char buffer[32768];
  while (pending > 0) {
    // ENOBUFS: answers were dropped; a time-out: the kernel did not answer.
    const ssize_t n = Receive(fd_.Get(), buffer, sizeof(buffer));
    if (n <= 0) return std::nullopt;
    int remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      // Unsigned subtraction needs only one comparison: with first at 11, an old answer numbered 9
      // wraps to a huge index and is skipped. It also stays right when the sequence number itself
      // wraps past zero.
      const std::uint32_t index = header->nlmsg_seq - first;
      if (index >= count || answered[index]) continue;  // an answer to an earlier, abandoned request
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // A socket that has gone counts as answered but adds nothing; any other error gives up the
        // batch.
        if (error->error != -ENOENT) return std::nullopt;
      } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        TcpSocketTraffic socket;
        // A socket now in TIME_WAIT answers with inode 0: no process holds it.
        if (ParseAnswer(header, socket) && socket.inode != 0) sockets.push_back(socket);
      } else {
        // Other message types answer no request, so pending stays as it is.
        continue;
      }
      answered[index] = true;
      --pending;
    }
  }
  return sockets;
}

// Nothing can mean no such socket, a socket no process holds, or a failed request; the caller
// cannot tell which.
std::optional<TcpSocketTraffic> SocketDiag::Find(int family, const TcpSocketId& id) {
  if (!fd_.Valid()) return std::nullopt;
  DiagRequest message;
  FillRequest(message, family, ++sequence_, false);
  message.request.id = ToKernel(id);
  // The caller knows only addresses and ports, and this value tells the kernel to skip the cookie
  // comparison. It must come after ToKernel, which copies the cookie from id.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!Send(fd_.Get(), &message, sizeof(message))) return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = Receive(fd_.Get(), buffer, sizeof(buffer));
    if (n <= 0) return std::nullopt;
    const SocketLookupAnswer answer =
        ParseSocketLookupAnswer(std::string_view(buffer, static_cast<std::size_t>(n)), sequence_);
    // Incomplete means the datagram held no answer to this request, so the next one is read.
    if (answer.complete) return answer.socket;
  }
}

SocketLookupAnswer ParseSocketLookupAnswer(std::string_view messages, std::uint32_t sequence) {
  // Netlink messages are 4-byte aligned; a copy keeps an unaligned caller's
  // buffer safe to walk.
  if (messages.empty() || messages.size() > (1u << 20)) return {};
  // Rounded up to whole words: 10 bytes take 3.
  std::vector<std::uint32_t> aligned((messages.size() + 3) / 4);
  std::memcpy(aligned.data(), messages.data(), messages.size());
  int remaining = static_cast<int>(messages.size());
  for (auto* header = reinterpret_cast<nlmsghdr*>(aligned.data()); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_seq != sequence) continue;  // an answer to an earlier, abandoned request
    // Complete without a socket is a final "not found", unlike the empty result at the end, which
    // tells the caller to keep reading.
    if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return {true, std::nullopt};
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    TcpSocketTraffic socket;
    // A socket no process holds any more (closed, or in TIME_WAIT) names
    // no account: the kernel reports root for some of them.
    if (!ParseAnswer(header, socket) || socket.inode == 0) return {true, std::nullopt};
    return {true, socket};
  }
  return {};
}

// Works only for IPv4 connections whose other end is on this machine, since the kernel can look up
// only its own sockets. Each call opens a netlink socket of its own.
std::optional<TcpSocketTraffic> FindTcpPeer(int connected_fd) {
  sockaddr_in peer{};
  sockaddr_in local{};
  socklen_t peer_size = sizeof(peer);
  socklen_t local_size = sizeof(local);
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      ::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      peer.sin_family != AF_INET || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  // The peer's own socket: its source is our peer, its destination is us.
  TcpSocketId id;
  // If we serve port 8080 and the client connected from 50000, the client's socket has source
  // 50000 and destination 8080.
  id.source_port = peer.sin_port;
  id.destination_port = local.sin_port;
  // An IPv4 address fills only the first of the address words.
  id.source[0] = peer.sin_addr.s_addr;
  id.destination[0] = local.sin_addr.s_addr;
  std::optional<SocketDiag> diag = SocketDiag::Open();
  if (!diag) return std::nullopt;
  return diag->Find(AF_INET, id);
}

// Nothing is not the same as 0, which is root's id, so callers must test for it and not fall back
// to 0.
std::optional<std::uint32_t> TcpPeerOwner(int connected_fd) {
  const std::optional<TcpSocketTraffic> peer = FindTcpPeer(connected_fd);
  if (!peer) return std::nullopt;
  return peer->uid;
}

// These are bytes that have reached the peer's socket but that its process has not read yet.
std::optional<std::uint32_t> TcpPeerUnreadBytes(int connected_fd) {
  const std::optional<TcpSocketTraffic> peer = FindTcpPeer(connected_fd);
  if (!peer) return std::nullopt;
  return peer->unread_bytes;
}

std::optional<TcpSocketCounts> ParseSockstat(std::string_view sockstat, std::string_view sockstat6) {
  // "TCP: inuse 5 orphan 0 tw 2 alloc 8 mem 1" and "TCP6: inuse 2".
  auto value_after = [](const std::vector<std::string_view>& fields, std::string_view key, std::uint64_t& out) {
    // Starts behind the line's tag and stops one short of the end, so that a key always has a
    // value after it.
    for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
      if (fields[i] == key) return ParseUnsigned(fields[i + 1], out);
    }
    return false;
  };
  std::optional<TcpSocketCounts> counts;
  ForEachLine(sockstat, [&](std::string_view line) {
    const auto fields = SplitBlanks(line);
    if (fields.empty() || fields[0] != "TCP:") return;
    TcpSocketCounts found;
    // Both numbers are required; the sample line gives 5 in use and 8 allocated. Without such a
    // line there is no result at all.
    if (value_after(fields, "inuse", found.in_use_ipv4) && value_after(fields, "alloc", found.allocated)) {
      counts = found;
    }
  });
  if (!counts) return std::nullopt;
  ForEachLine(sockstat6, [&](std::string_view line) {
    const auto fields = SplitBlanks(line);
    // The IPv6 count is optional: when it is missing, the IPv4 result still stands.
    if (!fields.empty() && fields[0] == "TCP6:") value_after(fields, "inuse", counts->in_use_ipv6);
  });
  return counts;
}

std::optional<TcpSocketCounts> ReadTcpSocketCounts() {
  const auto sockstat = ReadWholeFile(SysPath("proc/net/sockstat").string());
  if (!sockstat) return std::nullopt;
  const auto sockstat6 = ReadWholeFile(SysPath("proc/net/sockstat6").string());
  // A system without IPv6 has no sockstat6, which is passed on as empty text.
  return ParseSockstat(*sockstat, sockstat6 ? std::string_view(*sockstat6) : std::string_view());
}

// Rows that do not parse are left out without failing the rest of the table.
std::vector<SocketTableRow> ParseSocketTable(std::string_view text) {
  std::vector<SocketTableRow> rows;
  // "0100007F:1F90" gives the address text "0100007F", still in the kernel's hex form, and port
  // 8080.
  auto split_endpoint = [](std::string_view endpoint, std::string& address, std::uint16_t& port) {
    const auto colon = endpoint.find(':');
    if (colon == std::string_view::npos) return false;
    address = std::string(endpoint.substr(0, colon));
    const std::string_view hex = endpoint.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    // The upper limit is checked before the cast, which would otherwise cut a larger number down
    // to some other port.
    if (ec != std::errc() || end != hex.data() + hex.size() || value > 0xFFFF) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
  };
  ForEachLine(text, [&](std::string_view line) {
    const auto f = SplitBlanks(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[0] == "sl") return;
    SocketTableRow row;
    if (!split_endpoint(f[1], row.local_address, row.local_port)) return;
    if (!split_endpoint(f[2], row.remote_address, row.remote_port)) return;
    unsigned state = 0;
    // The state is hexadecimal: "0A" is 10, a listening socket. The uid and inode below are
    // decimal.
    const auto [end, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), state, 16);
    if (ec != std::errc() || end != f[3].data() + f[3].size() || state > 0xFF) return;
    row.state = static_cast<std::uint8_t>(state);
    if (!ParseUnsigned(f[7], row.uid) || !ParseUnsigned(f[9], row.inode)) return;
    rows.push_back(std::move(row));
  });
  return rows;
}

std::optional<std::vector<SocketTableRow>> ReadSocketTable(std::string_view name) {
  const auto text = ReadWholeFile(SysPath("proc/net/" + std::string(name)).string());
  if (!text) return std::nullopt;
  return ParseSocketTable(*text);
}

std::optional<std::uint64_t> ParseSocketLink(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  // Demands at least one character between the brackets, so "socket:[]" is refused;
  // "socket:[12345]" gives 12345.
  if (target.size() <= kPrefix.size() + 1 || target.substr(0, kPrefix.size()) != kPrefix || target.back() != ']') {
    return std::nullopt;
  }
  std::uint64_t inode = 0;
  if (!ParseUnsigned(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1), inode)) return std::nullopt;
  return inode;
}

// Processes come and go during the walk, so one that cannot be opened, or a descriptor that can no
// longer be read, is passed over. An inode missing from the map therefore does not prove that the
// socket has no owner.
std::unordered_map<std::uint64_t, std::uint32_t> MapSocketInodesToPids() {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  for (const std::uint32_t pid : ListProcessIds()) {
    const auto process = ProcessHandle::Open(pid);
    if (!process) continue;
    for (const auto& fd : process->ListDirectory("fd")) {
      const auto target = process->ReadLink(("fd/" + fd).c_str());
      if (!target) continue;
      const auto inode = ParseSocketLink(*target);
      if (!inode) continue;
      const auto [it, inserted] = owners.emplace(*inode, pid);
      // After a fork several processes can hold the same socket; the lowest pid wins, whatever
      // order the processes are listed in.
      if (!inserted && pid < it->second) it->second = pid;
    }
  }
  return owners;
}

}  // namespace vantorix::platform
