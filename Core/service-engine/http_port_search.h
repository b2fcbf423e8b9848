#pragma once
// The HTTP server's port: the configured one, else the next free one of the
// range 8123-8140.

#include <functional>
#include <optional>

namespace Vantorix {

inline constexpr int kHttpPortRangeFirst = 8123;
inline constexpr int kHttpPortRangeLast = 8140;

// HTTP_PORT of the configuration when it lies in 1024-65535, else 8123.
int GetHttpPort();

// Tries the configured port first, then walks the range upwards (from the
// port after the configured one when that lies in the range, wrapping from
// 8140 to 8123; else from 8123), each port once. The port try_start took, or
// nullopt when none did.
std::optional<int> SearchHttpPort(int configured, const std::function<bool(int port)>& try_start);

}  // namespace Vantorix
