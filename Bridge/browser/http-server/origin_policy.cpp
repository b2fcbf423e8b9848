/*
 * Decides by text comparison alone, without resolving names, whether a Host value means loopback
 * and whether an Origin is the server's own.
 */
#include "Bridge/browser/http-server/origin_policy.h"

#include <string>

#include "Platform/ascii_text.h"

namespace vantorix::service {
namespace {

using platform::EqualsIgnoringCase;

bool IsLoopbackName(std::string_view name) {
  return name == "127.0.0.1" || name == "[::1]" || EqualsIgnoringCase(name, "localhost");
}

// Refuses an empty port, so "localhost:" is no loopback host.
bool IsPortText(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // The port follows the last ':' after any bracketed IPv6 address.
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  // In "[::1]" the last colon lies before the bracket and belongs to the address; in "[::1]:8080"
  // it follows it and starts the port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (!IsPortText(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return IsLoopbackName(host);
}

bool IsOwnOrigin(std::string_view origin, int port) {
  const std::string suffix = ":" + std::to_string(port);
  // The whole origin must match, so another scheme or a missing port fails.
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (EqualsIgnoringCase(origin, "http://" + std::string(name) + suffix)) return true;
  }
  return false;
}

}  // namespace vantorix::service
