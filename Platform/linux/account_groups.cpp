/*
 * Answers whether a uid belongs to a named group with two lookups in the system's account
 * databases: the group by name, then the account by uid. Either the account's primary group or the
 * group's member list counts; a lookup that fails or finds nothing answers false.
 */
#include "Platform/account_groups.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vantorix::platform {
namespace {

// The reentrant lookups want a buffer of the caller's; ERANGE asks for a
// larger one (a group with many members).
template <typename Entry, typename Lookup>
bool LookUp(Lookup lookup, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(4096);
  for (;;) {
    Entry* result = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
    // The size doubles from 4096 up to 16 MiB (twelve doublings); ERANGE at that size falls
    // through and counts as a failed lookup.
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown name or uid can come back as rc 0 with a null result, so both are tested.
    return rc == 0 && result != nullptr;
  }
}

}  // namespace

bool IsAccountInGroup(std::uint32_t uid, std::string_view group) {
  if (group.empty()) return false;
  const std::string name(group);
  ::group group_entry{};
  // group_entry's strings point into this buffer, so the account lookup needs one of its own.
  std::vector<char> group_buffer;
  if (!LookUp([&name](::group* entry, char* buffer, std::size_t size,
                      ::group** result) { return ::getgrnam_r(name.c_str(), entry, buffer, size, result); },
              group_entry, group_buffer)) {
    return false;
  }
  ::passwd account{};
  std::vector<char> account_buffer;
  if (!LookUp([uid](::passwd* entry, char* buffer, std::size_t size,
                    ::passwd** result) { return ::getpwuid_r(static_cast<uid_t>(uid), entry, buffer, size, result); },
              account, account_buffer)) {
    return false;
  }
  // The member list usually leaves out accounts that have the group as their primary one.
  if (account.pw_gid == group_entry.gr_gid) return true;
  for (char** member = group_entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, account.pw_name) == 0) return true;
  }
  return false;
}

}  // namespace vantorix::platform
