#pragma once
// Facts that identify this computer: host name, account name and the primary
// Ethernet address (the operating system's name is in os_version.h).
//
// Linux backing, read below the system root (SysPath) so tests use fixture
// trees: proc/sys/kernel/hostname (the value gethostname reports, which is
// the fallback) and sys/class/net/<if>/{type,address,ifindex,device,wireless};
// the account name from getpwuid_r. All functions are thread-safe and never
// throw. Texts are passed on as the system gives them.

#include <string>

namespace vantorix::platform {

// The host name; empty when it cannot be read.
std::string HostName();

// The account name of this process's effective user; empty when unknown.
std::string CurrentUserName();

// The address of the first Ethernet adapter (ARP type 1, not wireless, not
// loopback) as lower-case "aa:bb:cc:dd:ee:ff": adapters backed by a device
// first, each group in interface-index order. Empty when there is none.
std::string PrimaryEthernetAddress();

}  // namespace vantorix::platform
