// The first-run gate's pieces: the identity read, the built-in page and the
// submission of the two names. The names are personal data: never logged.

#include "Bridge/browser/http-server/first_run_form.h"
#include "Bridge/browser/http-server/first_run_page.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/web_root.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "Platform/registry.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

constexpr const char* kIdentityQuery = "SELECT TRIM(company_name), TRIM(user_full_name) FROM machine_identity LIMIT 1";

// Sets the names only while they are unset, so two submissions racing past
// the identity check cannot both write: the identity is set once.
constexpr const char* kIdentityUpdate =
    "UPDATE machine_identity SET company_name = ?, user_full_name = ? "
    "WHERE machine_id = (SELECT machine_id FROM machine_identity LIMIT 1) "
    "AND (company_name IS NULL OR user_full_name IS NULL "
    "OR TRIM(company_name) IN ('', '--') OR TRIM(user_full_name) IN ('', '--'))";

bool IsUnsetName(const std::string& name) { return name.empty() || name == "--"; }

}  // namespace

HttpServer::IdentityStatus HttpServer::ReadIdentity() {
  try {
    Vantorix::Database::DbRows rows;
    const auto result = Vantorix::Database::DbOperationsHandler::GetInstance()->QueryRows(kIdentityQuery, rows);
    if (!result.success || rows.empty() || rows.front().size() < 2) return IdentityStatus::kUnknown;
    return IsUnsetName(rows.front()[0]) || IsUnsetName(rows.front()[1]) ? IdentityStatus::kNotSet
                                                                        : IdentityStatus::kSet;
  } catch (...) {
    return IdentityStatus::kUnknown;
  }
}

void HttpServer::HandleFirstRunGet(HttpExchange& exchange) {
  // The web root's own first-run page, when it has one, once the gate is open.
  try {
    if (!ui_path_.empty()) {
      const WebPath page = ResolveWebPath(ui_path_, "/first-run.html");
      if (page.kind == WebPath::Kind::kFile) {
        ServeFile(exchange, page.file);
        return;
      }
    }
  } catch (...) {
  }
  ServeFirstRunPage(exchange);
}

void HttpServer::ServeFirstRunPage(HttpExchange& exchange) {
  if (ReadIdentity() == IdentityStatus::kSet) {
    SendResponse(exchange, 403, "text/plain", "Identity already initialized");
    return;
  }
  SendResponse(exchange, 200, "text/html", std::string(FirstRunPageHtml()));
}

void HttpServer::HandleFirstRunSubmit(HttpExchange& exchange) {
  if (ReadIdentity() == IdentityStatus::kSet) {
    SendResponse(exchange, 403, "application/json", "{\"error\":\"Identity already set\"}");
    return;
  }
  FirstRunForm form;
  std::string error;
  if (!ParseFirstRunForm(exchange.request.body, form, error)) {
    SendResponse(exchange, 400, "application/json", JsonErrorBody(error));
    return;
  }

  // Written before the answer, so the page's reload of "/" already finds the
  // gate open; 0 rows changed (no identity row yet) is a failure, not success.
  auto* db = Vantorix::Database::DbOperationsHandler::GetInstance();
  const auto result = db->ExecuteBound(kIdentityUpdate, {form.company_name, form.user_full_name});
  if (!result.success || result.rows_affected == 0) {
    if (result.success && ReadIdentity() == IdentityStatus::kSet) {
      SendResponse(exchange, 403, "application/json", "{\"error\":\"Identity already set\"}");
      return;
    }
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Machine identity not saved: {}",
               result.success ? std::string("no identity row") : result.error_message);
    SendResponse(exchange, 500, "application/json", "{\"error\":\"Failed to persist identity\"}");
    return;
  }
  VLOG_INFO(HTTP_SERVER, "[HTTP] Machine identity saved");

  // The flag is for other programs of the product; the server never reads it,
  // and a failure to write it does not change the answer.
  platform::RegistryKey key;
  if (platform::RegistryKey::Create("SOFTWARE\\Vantorix", &key) == platform::kRegistrySuccess) {
    if (key.SetDword("IdentityInitialized", 1) != platform::kRegistrySuccess) {
      VLOG_WARN(HTTP_SERVER, "[HTTP] Could not record IdentityInitialized in the registry");
    }
  }
  SendResponse(exchange, 200, "application/json", "{\"success\":true}");
}

}  // namespace vantorix::service
