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

std::optional<SocketDiag> SocketDiag::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // A dump must never leave a caller waiting on a silent kernel.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  SocketDiag diag;
  diag.fd_.Reset(fd);
  return diag;
}

std::optional<std::vector<TcpSocketTraffic>> SocketDiag::DumpTcp(int family) {
  if (!fd_.Valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.Get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return std::nullopt;
  }

  std::vector<TcpSocketTraffic> sockets;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    int remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_seq != sequence_) continue;  // an answer to an earlier, abandoned dump
      if (header->nlmsg_type == NLMSG_DONE) return sockets;
      if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      TcpSocketTraffic socket;
      socket.inode = diag->idiag_inode;
      socket.family = diag->idiag_family;
      socket.state = diag->idiag_state;
      int attributes_length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*diag)));
      for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(diag) + 1);
           RTA_OK(attribute, attributes_length); attribute = RTA_NEXT(attribute, attributes_length)) {
        if (attribute->rta_type != INET_DIAG_INFO) continue;
        tcp_info info{};
        const std::size_t length = std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof(info));
        std::memcpy(&info, RTA_DATA(attribute), length);
        // Older kernels send a shorter record: the counters are then absent (0).
        if (length >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof(info.tcpi_bytes_sent)) {
          // The kernel counts a retransmitted segment again; the process sent it once.
          socket.bytes_sent = info.tcpi_bytes_sent >= info.tcpi_bytes_retrans
                                  ? info.tcpi_bytes_sent - info.tcpi_bytes_retrans
                                  : info.tcpi_bytes_sent;
        } else if (length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
          socket.bytes_sent = info.tcpi_bytes_acked;
        }
        if (length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
          socket.bytes_received = info.tcpi_bytes_received;
        }
      }
      sockets.push_back(socket);
    }
  }
}

std::vector<SocketTableRow> ParseSocketTable(std::string_view text) {
  std::vector<SocketTableRow> rows;
  auto split_endpoint = [](std::string_view endpoint, std::string& address, std::uint16_t& port) {
    const auto colon = endpoint.find(':');
    if (colon == std::string_view::npos) return false;
    address = std::string(endpoint.substr(0, colon));
    const std::string_view hex = endpoint.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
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
  if (target.size() <= kPrefix.size() + 1 || target.substr(0, kPrefix.size()) != kPrefix || target.back() != ']') {
    return std::nullopt;
  }
  std::uint64_t inode = 0;
  if (!ParseUnsigned(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1), inode)) return std::nullopt;
  return inode;
}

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
      if (!inserted && pid < it->second) it->second = pid;
    }
  }
  return owners;
}

}  // namespace vantorix::platform
