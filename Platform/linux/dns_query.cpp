/*
 * Sends DNS A queries through the libc resolver and turns the reply into records. QueryDnsA checks
 * the name, copies the server setting, prepares a resolver state of its own and passes the raw
 * reply to ParseDnsAnswer, which also works alone on message bytes. The server setting is the only
 * state shared between calls, and it is guarded by a mutex.
 */
#include "Platform/dns_query.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <mutex>

namespace vantorix::platform {
namespace {

// Built on first use, so it is ready even when called during another file's static initialisation.
std::mutex& ServerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<DnsServer>& ServerSetting() {  // guarded by ServerMutex()
  static std::optional<DnsServer> server;
  return server;
}

// Owns one resolver state for the length of a query. It is not copyable, because two copies would
// both close the same sockets.
class ResolverState {
 public:
  ResolverState() { std::memset(&state_, 0, sizeof(state_)); }
  ~ResolverState() {
    // Only a state that res_ninit accepted may be closed.
    if (initialised_) res_nclose(&state_);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;
  bool Init() {
    initialised_ = res_ninit(&state_) == 0;
    return initialised_;
  }
  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool initialised_ = false;
};

// Labels of 1 to 63 octets, at most 253 octets in all.
bool ValidDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63) {
      return false;
    }
  }
  // A trailing dot is accepted, as in "example.com.", while a leading or doubled dot fails on its
  // empty label.
  return true;
}

}  // namespace

void SetDnsServer(std::optional<DnsServer> server) {
  std::lock_guard lock(ServerMutex());
  ServerSetting() = std::move(server);
}

DnsAnswer QueryDnsA(std::string_view name, std::chrono::seconds timeout) {
  DnsAnswer answer;
  if (!ValidDnsName(name)) {
    answer.status = DnsQueryStatus::kNameError;
    return answer;
  }
  std::optional<DnsServer> server;
  {
    // The setting is copied so that the lock is not held during the query, which may wait for
    // seconds.
    std::lock_guard lock(ServerMutex());
    server = ServerSetting();
  }
  ResolverState resolver;
  if (!resolver.Init()) return answer;
  res_state state = resolver.get();
  // The resolver counts in whole seconds; zero or negative timeouts become one.
  state->retrans = static_cast<int>(std::max<std::chrono::seconds::rep>(1, timeout.count()));
  state->retry = 1;
  if (server) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port);
    // An address that is not dotted IPv4 ends the call before anything is sent, rather than
    // falling back to the system's servers.
    if (inet_pton(AF_INET, server->ipv4_address.c_str(), &address.sin_addr) != 1) return answer;
    state->nsaddr_list[0] = address;
    state->nscount = 1;
  }

  // The resolver needs a terminated string, which a string_view does not promise.
  const std::string query_name(name);
  unsigned char buffer[4096];
  const int length = res_nquery(state, query_name.c_str(), ns_c_in, ns_t_a, buffer, sizeof(buffer));
  // res_nquery also returns -1 for replies without usable answers, so h_errno has to tell these
  // cases apart.
  if (length < 0) {
    switch (state->res_h_errno) {
      case HOST_NOT_FOUND:
        answer.status = DnsQueryStatus::kNameError;
        break;
      // The name exists but has no A record: that is an answer, with an empty record list.
      case NO_DATA:
        answer.status = DnsQueryStatus::kAnswered;
        break;
      default:
        // A name the resolver cannot even encode gets no h_errno from a server.
        answer.status = DnsQueryStatus::kNoAnswer;
        break;
    }
    return answer;
  }

  return ParseDnsAnswer(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length)));
}

DnsAnswer ParseDnsAnswer(std::string_view message_bytes) {
  DnsAnswer answer;
  // A message is at most 65535 bytes (its length field over TCP).
  if (message_bytes.size() > 65535) return answer;
  ns_msg message;
  if (ns_initparse(reinterpret_cast<const unsigned char*>(message_bytes.data()), static_cast<int>(message_bytes.size()),
                   &message) != 0) {
    return answer;
  }
  const int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) return answer;
    DnsRecord record;
    record.type = static_cast<std::uint16_t>(ns_rr_type(rr));
    // Other types, such as a CNAME ahead of the address, are kept by type without filling in ipv4.
    if (record.type == ns_t_a && ns_rr_rdlen(rr) == 4) std::memcpy(record.ipv4.data(), ns_rr_rdata(rr), 4);
    answer.records.push_back(record);
  }
  // Set last, so a message with a record that fails to parse is not reported as answered.
  answer.status = DnsQueryStatus::kAnswered;
  return answer;
}

}  // namespace vantorix::platform
