// The route table: one fixed list, tested top to bottom against the decoded
// path and the method; the first entry that matches answers. The first-run
// gate sits in the middle: entries above it answer whatever the state of the
// machine identity, entries below it only once the identity is set.

#include <array>
#include <string_view>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

// Paths are compared case-sensitively. kGate and kAnyPath never look at the entry's path, so their
// entries leave it empty.
enum class PathTest {
  kExact,
  kPrefix,
  kExactOrQuery,  // exact, or the path followed by a '?' that arrived percent-encoded
  kGate,          // the first-run gate: not an answer, a barrier
  kAnyPath,
};

// Which requests of an entry change the service: those are served only to an
// administrator (change_access.cpp).
enum class Changes { kNothing, kOnPost, kAlways };

}  // namespace

// A path may have more than one entry: GET and POST /first-run are two, and a request that finds
// no handler for its method in one goes on to the next. The last entry takes any path and any
// method, so the search never runs off the end.
void HttpServer::Route(HttpExchange& exchange) {
  using H = RouteHandler;
  // A handler per method: GET, POST, any other. None means the entry does not
  // match that method and the search goes on.
  struct Entry {
    PathTest test;
    std::string_view path;
    H get;
    H post;
    H other;
    // The default means no administrator check, so an entry that changes the service has to be
    // marked through changing().
    Changes changes = Changes::kNothing;
  };
  // Both answer 405; J sends a JSON body and T plain text.
  constexpr H J = &HttpServer::AnswerMethodNotAllowedJson;
  constexpr H T = &HttpServer::AnswerMethodNotAllowedText;
  // Named because two places use it: the table entry below the gate and the gate itself, which
  // lets /health answer while the identity is not set.
  constexpr H kHealth = &HttpServer::HandleHealth;
  auto any = [](PathTest test, std::string_view path, H handler) {
    return Entry{test, path, handler, handler, handler};
  };
  // Other methods are not refused by such an entry, they fall through it. With the identity set,
  // GET /api/alerts/5 ends in ServeStaticRequest and PUT /api/alerts/5 in the closing plain-text
  // 405.
  auto post_only = [](PathTest test, std::string_view path, H handler) {
    return Entry{test, path, nullptr, handler, nullptr};
  };
  // Marks a copy of the entry. With the default only POST is checked, so GET /api/update/check
  // gets its 405 without the administrator check.
  auto changing = [](Entry entry, Changes changes = Changes::kOnPost) {
    entry.changes = changes;
    return entry;
  };
  using enum PathTest;
  // Built on the first call and shared by all later ones, so it holds nothing that belongs to a
  // single request. The order is part of the behaviour: the catch-all entries have to stay last,
  // and moving an entry across kGate changes whether it answers before the first run is done.
  static const std::array kTable = {
      any(kExact, "/api/sensors", &HttpServer::HandleApiSensors),
      any(kPrefix, "/api/processes/cpu", &HttpServer::HandleApiCpuProcesses),
      any(kPrefix, "/api/processes/memory", &HttpServer::HandleApiMemoryProcesses),
      any(kPrefix, "/api/processes/gpu", &HttpServer::HandleApiGpuProcesses),
      any(kPrefix, "/api/processes/disk", &HttpServer::HandleApiDiskProcesses),
      any(kPrefix, "/api/processes/network", &HttpServer::HandleApiNetworkProcesses),
      any(kExact, "/api/processes", &HttpServer::HandleApiProcesses),
      any(kExact, "/api/telemetry", &HttpServer::HandleApiTelemetry),
      any(kExact, "/api/alerts", &HttpServer::HandleApiAlerts),
      changing(post_only(kPrefix, "/api/alerts/", &HttpServer::HandleApiAlertAction)),
      any(kExact, "/api/bottleneck", &HttpServer::HandleApiBottleneck),
      any(kExact, "/api/degradation", &HttpServer::HandleApiDegradation),
      any(kExact, "/api/recommendations", &HttpServer::HandleApiRecommendations),
      any(kExact, "/api/che/anomaly-history", &HttpServer::HandleApiCheAnomalyHistory),
      any(kExact, "/api/che/potential-anomalies", &HttpServer::HandleApiChePotentialAnomalies),
      any(kExactOrQuery, "/api/che/decision-records", &HttpServer::HandleApiDecisionRecords),
      changing(Entry{kExact, "/api/update/check", J, &HttpServer::HandleApiUpdateCheck, J}),
      changing(Entry{kExact, "/api/update/apply", J, &HttpServer::HandleApiUpdateApply, J}),
      any(kExactOrQuery, "/api/update/events", &HttpServer::HandleApiUpdateEvents),
      any(kExact, "/api/version", &HttpServer::HandleApiVersion),
      changing(post_only(kExact, "/api/che/anomaly-feedback", &HttpServer::HandleApiCheAnomalyFeedback)),
      changing(post_only(kExact, "/api/che/resolve-anomaly", &HttpServer::HandleApiCheResolveAnomaly)),
      any(kExact, "/api/che/summary", &HttpServer::HandleApiCheSummary),
      any(kExact, "/api/che/status", &HttpServer::HandleApiCheStatus),
      any(kExact, "/api/app/version", &HttpServer::HandleApiAppVersion),
      changing(Entry{kExact, "/api/config", &HttpServer::HandleApiConfigGet, &HttpServer::HandleApiConfigPost, J}),
      Entry{kGate, "", nullptr, nullptr, nullptr},
      any(kExact, "/health", kHealth),
      Entry{kExact, "/first-run", &HttpServer::HandleFirstRunGet, nullptr, nullptr},
      changing(post_only(kExact, "/first-run", &HttpServer::HandleFirstRunSubmit)),
      any(kExact, "/api/che/v2/ensemble", &HttpServer::HandleApiCheV2Ensemble),
      any(kExact, "/api/che/v2/pipeline", &HttpServer::HandleApiCheV2Pipeline),
      any(kExact, "/api/che/v2/thresholds", &HttpServer::HandleApiCheV2Thresholds),
      any(kExact, "/api/che/v2/feedback", &HttpServer::HandleApiCheV2Feedback),
      any(kExact, "/api/che/cloud-stats", &HttpServer::HandleApiCheCloudStats),
      any(kExact, "/api/app-conflicts", &HttpServer::HandleApiAppConflicts),
      any(kExact, "/api/inventory", &HttpServer::HandleApiInventory),
      any(kExact, "/api/health-predictions", &HttpServer::HandleApiHealthPredictions),
      changing(any(kExact, "/api/refresh-disks", &HttpServer::HandleApiRefreshDisks), Changes::kAlways),
      changing(Entry{kExact, "/api/set-view", &HttpServer::RefuseSetViewMethod, &HttpServer::HandleApiSetView,
                     &HttpServer::RefuseSetViewMethod}),
      any(kExact, "/api/network", &HttpServer::HandleApiNetwork),
      any(kExact, "/api/network/inventory", &HttpServer::HandleApiNetworkInventory),
      any(kExact, "/api/network/stats", &HttpServer::HandleApiNetworkStats),
      post_only(kExact, "/api/verify-process", &HttpServer::HandleApiVerifyProcess),
      any(kExact, "/api/system-status", &HttpServer::HandleApiSystemStatus),
      any(kExact, "/api/che/statistics", &HttpServer::HandleApiCheStatistics),
      any(kExact, "/api/che/learning-progress", &HttpServer::HandleApiCheLearningProgress),
      any(kExact, "/api/stream", &HttpServer::HandleSseStreamRequest),
      changing(any(kExact, "/api/service/stop", &HttpServer::HandleApiServiceStop)),
      Entry{kAnyPath, "", &HttpServer::ServeStaticRequest, nullptr, nullptr},
      any(kAnyPath, "", T),
  };

  const std::string& path = exchange.request.path;
  const std::string& method = exchange.request.method;
  for (const Entry& entry : kTable) {
    bool matches = false;
    switch (entry.test) {
      case kExact:
        matches = path == entry.path;
        break;
      case kPrefix:
        matches = path.starts_with(entry.path);
        break;
      case kExactOrQuery:
        // "/api/update/events%3Fa=1" decodes to "/api/update/events?a=1" and matches, while
        // "/api/update/events2" does not, which a plain prefix test would let in.
        matches = path == entry.path ||
                  (path.starts_with(entry.path) && path.size() > entry.path.size() && path[entry.path.size()] == '?');
        break;
      case kAnyPath:
        matches = true;
        break;
      // Requests answered by an entry above never get here; the others all do, those for static
      // files included.
      case kGate:
        // Read anew for every request that gets here: nothing is cached. A
        // failed read leaves the gate open, so a database fault never locks
        // the interface.
        if (ReadIdentity() == IdentityStatus::kNotSet) {
          if (path == "/first-run") {
            if (method == "GET") {
              ServeFirstRunPage(exchange);
            } else if (method == "POST") {
              // This path returns before the check at the end of the loop, so the gate has to ask
              // AdmitChange itself before it hands over the submission.
              if (AdmitChange(exchange)) HandleFirstRunSubmit(exchange);
            } else {
              AnswerMethodNotAllowedJson(exchange);
            }
          } else if (path == "/health") {
            (this->*kHealth)(exchange);
          } else if (path.starts_with("/api/")) {
            SendResponse(exchange, 403, "application/json",
                         "{\"error\":\"first_run_required\",\"redirect\":\"/first-run\"}");
          } else if (method == "GET") {
            // Any other GET, such as "/", is handled like GET /first-run, so a browser reaches the
            // page from whatever address it opened.
            ServeFirstRunPage(exchange);
          } else {
            SendResponse(exchange, 403, "application/json", "{\"error\":\"first_run_required\"}");
          }
          // The gate has answered. Going on would let an entry below answer the same request
          // again.
          return;
        }
        // Moves the for loop to the next entry: an open gate is passed and never counts as a
        // match.
        continue;
    }
    if (!matches) continue;
    // HEAD, PUT and all other methods share the third slot. HEAD /index.html finds it empty in the
    // static entry and gets the closing 405.
    const H handler = method == "GET" ? entry.get : method == "POST" ? entry.post : entry.other;
    if (handler == nullptr) continue;
    // POST /api/config is checked and GET /api/config is not; /api/refresh-disks is checked for
    // every method, because its handler runs for every method.
    const bool changes = entry.changes == Changes::kAlways || (entry.changes == Changes::kOnPost && method == "POST");
    // The check comes before the handler, so a refused request never reaches it. Route sends
    // nothing itself after a refusal.
    if (changes && !AdmitChange(exchange)) return;
    (this->*handler)(exchange);
    return;
  }
}

// For handlers whose backing part is not set, such as the stop request or the gRPC bridge.
void HttpServer::AnswerUnavailable(HttpExchange& exchange) {
  SendResponse(exchange, 503, "application/json", "{\"error\":\"Service not available\"}");
}

void HttpServer::AnswerMethodNotAllowedJson(HttpExchange& exchange) {
  SendResponse(exchange, 405, "application/json", "{\"error\":\"Method Not Allowed\"}");
}

void HttpServer::AnswerMethodNotAllowedText(HttpExchange& exchange) {
  SendResponse(exchange, 405, "text/plain", "Method Not Allowed");
}

// Stands in the GET and other slots of /api/set-view, so that a call with the wrong method leaves
// a warning in the log as well as getting the 405. The method is the client's own text and goes
// through LoggableText before it is logged.
void HttpServer::RefuseSetViewMethod(HttpExchange& exchange) {
  VLOG_WARN(HTTP_SERVER, "[HTTP] Warning: /api/set-view called with method {} (expected POST)",
            LoggableText(exchange.request.method));
  AnswerMethodNotAllowedText(exchange);
}

}  // namespace vantorix::service
