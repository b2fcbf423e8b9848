#pragma once
// Which requests may reach the server at all. It listens on 127.0.0.1 only,
// but a web page can still point a browser at it: through DNS rebinding (a
// foreign name resolving to 127.0.0.1, which shows in the Host header) or by
// a cross-site request (which carries the page's Origin). So only a loopback
// Host is served, and only the server's own origin gets CORS answers.

#include <string_view>

namespace vantorix::service {

// 127.0.0.1, localhost or [::1], each with or without ":<port>"; ASCII case
// of the name ignored.
bool IsLoopbackHost(std::string_view host);

// http://127.0.0.1:<port>, http://localhost:<port> or http://[::1]:<port>
// for the server's own port (a browser always sends the port of a
// non-default one).
bool IsOwnOrigin(std::string_view origin, int port);

}  // namespace vantorix::service
