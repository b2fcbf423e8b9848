#pragma once
// DNS A lookups through the system resolver library (res_nquery), each on its
// own resolver state, so calls from several threads never share one.
// The name server is the system's (/etc/resolv.conf) unless one is set here.
// Thread-safe; never throws.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

struct DnsServer {
  std::string ipv4_address;  // dotted quad, e.g. "127.0.0.1"
  std::uint16_t port = 53;
};

// nullopt: the system's configured name servers.
void SetDnsServer(std::optional<DnsServer> server);

enum class DnsQueryStatus {
  kAnswered,   // the server answered NOERROR (the record list may be empty)
  kNameError,  // the name does not exist (NXDOMAIN) or is not a valid DNS name
  kNoAnswer,   // time-out, server failure, refusal, unusable answer
};

struct DnsRecord {
  std::uint16_t type = 0;              // 1 = A, 5 = CNAME, ...
  std::array<std::uint8_t, 4> ipv4{};  // set for A records
};

struct DnsAnswer {
  DnsQueryStatus status = DnsQueryStatus::kNoAnswer;
  std::vector<DnsRecord> records;  // answer section, in order
};

// The answer section of a reply message (as res_nquery returns it), status
// kAnswered; kNoAnswer when the message or one of its records does not parse.
DnsAnswer ParseDnsAnswer(std::string_view message);

// One A query for name; waits at most about timeout (one attempt, at least 1 s).
DnsAnswer QueryDnsA(std::string_view name, std::chrono::seconds timeout);

}  // namespace vantorix::platform
