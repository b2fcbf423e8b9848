/*
 * Resolves host names to IPv4, asks the kernel for a route and measures the round trip of one ICMP
 * echo. Only ResolveIpv4 accepts names; the other two want dotted text such as it returns, and
 * anything else counts as a failure. IcmpEchoRoundTrip sends a single packet and reads until its
 * own answer arrives or the time is up.
 */
#include "Platform/icmp_echo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. The
// bytes 08 00 00 01 add up to 0x0801 and give 0xf7fe. The result is in host order, so the caller
// converts it.
std::uint16_t Checksum(const unsigned char* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// inet_pton accepts only four decimal numbers, so "10.1" is refused. The copy provides the
// terminating NUL.
std::optional<in_addr> ParseIpv4(std::string_view text) {
  const std::string copy(text);
  in_addr addr{};
  if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
  return addr;
}

}  // namespace

std::optional<std::string> ResolveIpv4(std::string_view host) {
  if (host.empty()) return std::nullopt;
  // An address already in numbers needs no lookup.
  if (const auto literal = ParseIpv4(host)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &*literal, text, sizeof text);
    return std::string(text);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) return std::string(text);
  }
  return std::nullopt;
}

bool HasRouteToIpv4(std::string_view ipv4_address) {
  const auto addr = ParseIpv4(ipv4_address);
  if (!addr) return false;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(53);
  target.sin_addr = *addr;
  // Connecting a UDP socket only selects a route; no packet leaves.
  return ::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

std::optional<std::chrono::microseconds> IcmpEchoRoundTrip(std::string_view ipv4_address,
                                                           std::chrono::milliseconds timeout) {
  const auto addr = ParseIpv4(ipv4_address);
  if (!addr) return std::nullopt;

  bool raw = false;
  // Datagram ICMP sockets work without privileges where the system's ping group range allows it;
  // the raw socket tried next needs root or CAP_NET_RAW.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!sock) {
    sock.Reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    raw = true;
  }
  if (!sock) return std::nullopt;

  // Shared by all calls, so echoes running at the same time have different numbers and do not take
  // each other's answers. It wraps after 65535.
  static std::atomic<std::uint16_t> next_sequence{1};
  const std::uint16_t sequence = next_sequence.fetch_add(1);
  const std::uint16_t identifier = static_cast<std::uint16_t>(::getpid() & 0xffff);

  // An 8-byte header and 32 bytes of data, zeroed so that unused bytes are defined.
  unsigned char packet[sizeof(icmphdr) + 32] = {};
  auto* header = reinterpret_cast<icmphdr*>(packet);
  header->type = ICMP_ECHO;
  header->code = 0;
  header->un.echo.id = htons(identifier);
  header->un.echo.sequence = htons(sequence);
  std::memcpy(packet + sizeof(icmphdr), "Data Buffer", 11);
  // Must be the last field set: the sum covers the whole packet, with the checksum field itself
  // still zero.
  header->checksum = htons(Checksum(packet, sizeof packet));

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = *addr;
  const auto sent_at = Clock::now();
  if (::sendto(sock.Get(), packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
      static_cast<ssize_t>(sizeof packet)) {
    return std::nullopt;
  }

  // A fixed end time, so packets that are not our answer cannot prolong the wait.
  const auto deadline = sent_at + timeout;
  unsigned char reply[1500];
  for (;;) {
    // Rounds down, so less than one millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{sock.Get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(sock.Get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A failed or empty read does not end the attempt; only the deadline does.
    if (got <= 0) continue;
    const auto received_at = Clock::now();
    std::size_t offset = 0;
    if (raw) {
      // A raw socket hands over the IP header too, and every ICMP message.
      if (static_cast<std::size_t>(got) < sizeof(iphdr)) continue;
      // The header length is counted in 32-bit words: the usual 5 means 20 bytes, and options make
      // it longer.
      offset = static_cast<std::size_t>(reinterpret_cast<const iphdr*>(reply)->ihl) * 4;
    }
    // Checked before the header is read, so a short packet is never read past its end.
    if (static_cast<std::size_t>(got) < offset + sizeof(icmphdr)) continue;
    if (from.sin_addr.s_addr != addr->s_addr) continue;
    const auto* answer = reinterpret_cast<const icmphdr*>(reply + offset);
    // The type test also drops our own request, which a raw socket sees when the target is this
    // machine.
    if (answer->type != ICMP_ECHOREPLY || ntohs(answer->un.echo.sequence) != sequence) continue;
    // The kernel rewrites the identifier of datagram sockets to their port.
    if (raw && ntohs(answer->un.echo.id) != identifier) continue;
    return std::chrono::duration_cast<std::chrono::microseconds>(received_at - sent_at);
  }
}

}  // namespace vantorix::platform
