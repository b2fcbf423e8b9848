// Who may change the service over HTTP: root, or a member of the group the
// HTTP_ADMIN_GROUP setting names. The service runs as root; any local account
// can reach the loopback port, so the account behind each state-changing
// request is asked of the kernel (the client's own socket records its owner)
// and nobody else's request changes anything.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/account_groups.h"
#include "Platform/socket_diag.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

// One warning per account per minute: a refused client retrying in a loop
// must not flood the log.
constexpr std::chrono::minutes kRefusalLogInterval{1};
// The key of refusals whose account could not be told.
constexpr std::uint64_t kUnknownAccount = ~std::uint64_t{0};

std::string AdminGroup() {
  try {
    return Vantorix::ConfigManager::GetInstance().GetConfig()->HTTP_ADMIN_GROUP;
  } catch (...) {
    return Vantorix::ServiceConfig{}.HTTP_ADMIN_GROUP;
  }
}

}  // namespace

bool HttpServer::AdmitChange(HttpExchange& exchange) {
  const std::optional<std::uint32_t> uid = platform::TcpPeerOwner(exchange.connection->Fd());
  const std::string group = AdminGroup();
  // A peer that cannot be identified counts as unprivileged.
  if (uid && (*uid == 0 || platform::IsAccountInGroup(*uid, group))) return true;

  const std::uint64_t key = uid ? *uid : kUnknownAccount;
  bool log = false;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(refusal_log_mutex_);
    // Entries past their minute say nothing any more; dropped so that a
    // machine with many accounts keeps the table small.
    if (last_refusal_log_.size() > 1024) {
      std::erase_if(last_refusal_log_, [now](const auto& entry) { return now - entry.second >= kRefusalLogInterval; });
    }
    auto [it, inserted] = last_refusal_log_.try_emplace(key, now);
    if (inserted || now - it->second >= kRefusalLogInterval) {
      it->second = now;
      log = true;
    }
  }
  if (log) {
    VLOG_WARN(HTTP_SERVER, "[HTTP] {} {} refused to uid {}: only root{} may change the service",
              LoggableText(exchange.request.method), LoggableText(exchange.request.path),
              uid ? std::to_string(*uid) : std::string("unknown"),
              group.empty() ? std::string() : " or members of group " + group);
  }
  SendResponse(exchange, 403, "application/json", R"({"error":"Forbidden"})");
  return false;
}

}  // namespace vantorix::service
