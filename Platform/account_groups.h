#pragma once
// Group membership of local accounts (in place of the token group checks):
// the system's account and group databases as the name service reads them.
// Thread-safe.

#include <cstdint>
#include <string_view>

namespace vantorix::platform {

// True when the account uid has the group named group as its primary group
// or is listed among its members; false when the account or the group is
// unknown, or the name is empty.
bool IsAccountInGroup(std::uint32_t uid, std::string_view group);

}  // namespace vantorix::platform
