#include "Core/shared-utils/change_access.h"

#include "Core/shared-utils/config_manager.h"
#include "Platform/account_groups.h"
#include "Platform/socket_diag.h"

namespace Vantorix {
namespace {

constexpr std::chrono::minutes kRefusalLogInterval{1};
// The key of refusals whose account could not be told.
constexpr std::uint64_t kUnknownAccount = ~std::uint64_t{0};

std::string AdminGroup() {
  try {
    return ConfigManager::GetInstance().GetConfig()->HTTP_ADMIN_GROUP;
  } catch (...) {
    return ServiceConfig{}.HTTP_ADMIN_GROUP;
  }
}

}  // namespace

ChangeAccess::Verdict ChangeAccess::Check(int connected_fd) {
  Verdict verdict;
  verdict.uid = vantorix::platform::TcpPeerOwner(connected_fd);
  verdict.group = AdminGroup();
  if (verdict.uid && (*verdict.uid == 0 || vantorix::platform::IsAccountInGroup(*verdict.uid, verdict.group))) {
    verdict.allowed = true;
    return verdict;
  }
  const std::uint64_t key = verdict.uid ? *verdict.uid : kUnknownAccount;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Entries past their minute say nothing any more; dropped so that a
  // machine with many accounts keeps the table small.
  if (last_refusal_log_.size() > 1024) {
    std::erase_if(last_refusal_log_, [now](const auto& entry) { return now - entry.second >= kRefusalLogInterval; });
  }
  auto [it, inserted] = last_refusal_log_.try_emplace(key, now);
  if (inserted || now - it->second >= kRefusalLogInterval) {
    it->second = now;
    verdict.log_refusal = true;
  }
  return verdict;
}

std::string ChangeAccess::RefusalText(const Verdict& verdict) {
  return "uid " + (verdict.uid ? std::to_string(*verdict.uid) : std::string("unknown")) + ": only root" +
         (verdict.group.empty() ? std::string() : " or members of group " + verdict.group) + " may change the service";
}

}  // namespace Vantorix
