#pragma once
// One ICMP echo to an IPv4 host, and the lookups around it.
//
// Linux backing: a datagram ICMP socket where the system allows one
// (net.ipv4.ping_group_range), else a raw socket (root). Name resolution by
// getaddrinfo, which is reentrant. The route check asks the kernel for a
// route (a connected UDP socket) and sends nothing.
// All functions are thread-safe and never throw; they block for at most the
// time-out they are given (the resolution for as long as the resolver takes).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::platform {

// The first IPv4 address of a host name or dotted quad; nullopt when it does
// not resolve.
std::optional<std::string> ResolveIpv4(std::string_view host);

// True when the kernel has a route to the IPv4 address.
bool HasRouteToIpv4(std::string_view ipv4_address);

// Sends one echo request with a 32-byte payload and waits for its reply.
// The round trip, or nullopt when no reply came in time or no ICMP socket
// could be opened.
std::optional<std::chrono::microseconds> IcmpEchoRoundTrip(std::string_view ipv4_address,
                                                           std::chrono::milliseconds timeout);

}  // namespace vantorix::platform
