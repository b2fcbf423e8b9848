// The user interface's static files: every GET that no route claims and that
// passes the first-run gate is answered from the web root, with five
// fallbacks (the root gives index.html; three bundle names live in assets/;
// two branded images map to fixed files; a missing versioned asset is
// answered with the newest file of the same base name and extension; a path
// without '.' gives index.html).

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/mime_type.h"
#include "Bridge/browser/http-server/web_root.h"
#include "Core/shared-utils/logger.h"
#include "Platform/safe_file.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

// A file is read whole into memory; anything larger is no part of a user
// interface.
constexpr std::uint64_t kMaxFileBytes = 256ull << 20;

void NotFound(HttpServer& server, HttpExchange& exchange) {
  server.SendResponse(exchange, 404, "text/plain", "Not Found");
}

}  // namespace

void HttpServer::ServeStaticRequest(HttpExchange& exchange) { ServeStaticFile(exchange, exchange.request.path); }

void HttpServer::ServeStaticFile(HttpExchange& exchange, const std::string& request_path) {
  const std::string path = request_path.empty() || request_path == "/" ? "/index.html" : request_path;
  const WebPath direct = ResolveWebPath(ui_path_, path);
  if (direct.kind == WebPath::Kind::kRefused) {
    NotFound(*this, exchange);
    return;
  }
  if (direct.kind == WebPath::Kind::kFile) {
    ServeFile(exchange, direct.file);
    return;
  }

  std::optional<std::string> alias;
  if (path == "/index.js" || path == "/index.css" || path == "/react-vendor.js") {
    alias = "/assets" + path;
  } else if (path == "/vantorix-icon.png") {
    alias = "/favicon.ico";
  } else if (path == "/vantorix-logo.png") {
    alias = "/Vantorix.png";
  }
  if (alias) {
    const WebPath aliased = ResolveWebPath(ui_path_, *alias);
    if (aliased.kind == WebPath::Kind::kFile) {
      ServeFile(exchange, aliased.file);
      return;
    }
  }

  const bool has_dot = path.find('.') != std::string::npos;
  if (path.find("/assets/") != std::string::npos) {
    ServeVersionedAsset(exchange, path);
  } else if (has_dot) {
    NotFound(*this, exchange);
  } else {
    // A route of the single-page interface (/settings/general).
    const WebPath index = ResolveWebPath(ui_path_, "/index.html");
    if (index.kind == WebPath::Kind::kFile) {
      ServeFile(exchange, index.file);
    } else {
      NotFound(*this, exchange);
    }
  }
}

void HttpServer::ServeVersionedAsset(HttpExchange& exchange, const std::string& path) {
  // name = base + "-" + version + extension; another version of the same
  // asset may be there after an update of the interface.
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string::npos) {
    NotFound(*this, exchange);
    return;
  }
  const std::string prefix = stem.substr(0, dash) + "-";

  std::error_code error;
  const WebPath assets = ResolveWebPath(ui_path_, "/assets");
  const std::filesystem::path folder =
      std::filesystem::weakly_canonical(std::filesystem::path(ui_path_) / "assets", error);
  if (assets.kind == WebPath::Kind::kRefused || error) {
    NotFound(*this, exchange);
    return;
  }
  // The newest match wins, then the first name: the same answer on every
  // machine, whatever order the file system lists its entries in.
  std::string best_name;
  std::filesystem::file_time_type best_time{};
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || entry_error) continue;
    const std::string entry_name = it->path().filename().string();
    const std::size_t entry_dot = entry_name.rfind('.');
    const std::string entry_extension = entry_dot == std::string::npos ? std::string() : entry_name.substr(entry_dot);
    if (!entry_name.starts_with(prefix) || entry_extension != extension) continue;
    const auto time = it->last_write_time(entry_error);
    if (entry_error) continue;
    if (best_name.empty() || time > best_time || (time == best_time && entry_name < best_name)) {
      best_name = entry_name;
      best_time = time;
    }
  }
  if (best_name.empty()) {
    NotFound(*this, exchange);
    return;
  }
  const WebPath found = ResolveWebPath(ui_path_, "/assets/" + best_name);
  if (found.kind != WebPath::Kind::kFile) {
    NotFound(*this, exchange);
    return;
  }
  ServeFile(exchange, found.file);
}

void HttpServer::ServeFile(HttpExchange& exchange, const std::filesystem::path& file) {
  const std::optional<std::string> content = platform::ReadRegularFileText(file, kMaxFileBytes);
  if (!content) {
    if (!platform::StatRegularFile(file)) {
      NotFound(*this, exchange);  // gone since it was found
      return;
    }
    VLOG_WARN(HTTP_SERVER, "[HTTP] Could not read {}", file.string());
    SendResponse(exchange, 500, "text/plain", "Internal Server Error");
    return;
  }
  SendResponse(exchange, 200, GetMimeType(file.string()), *content);
}

}  // namespace vantorix::service
