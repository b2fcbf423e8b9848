// Who may change the service over HTTP: the rule the service's local
// interfaces share (Core/shared-utils/change_access.h), applied to the
// client's connection; a refused request gets 403 and changes nothing.

#include <string>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {

bool HttpServer::AdmitChange(HttpExchange& exchange) {
  const Vantorix::ChangeAccess::Verdict verdict = change_access_.Check(exchange.connection->Fd());
  if (verdict.allowed) return true;
  if (verdict.log_refusal) {
    VLOG_WARN(Vantorix::HTTP_SERVER, "[HTTP] {} {} refused to {}", LoggableText(exchange.request.method),
              LoggableText(exchange.request.path), Vantorix::ChangeAccess::RefusalText(verdict));
  }
  SendResponse(exchange, 403, "application/json", R"({"error":"Forbidden"})");
  return false;
}

}  // namespace vantorix::service
