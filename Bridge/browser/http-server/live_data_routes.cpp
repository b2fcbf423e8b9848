// The live-data routes: each hands one retriever's JSON of the telemetry
// service through unchanged.

#include <chrono>
#include <cstdint>
#include <exception>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/route_limit.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

// Compared with a duration already cut to whole milliseconds, so 500.9 ms counts as 500 and stays
// silent, while 501 ms is logged.
constexpr auto kSlowSensorsCall = std::chrono::milliseconds(500);

// Holds bare pointers and copies nothing: the handlers pass string literals, which outlive the
// call.
struct LiveRoute {
  // Sent as the whole response body, so it must be complete JSON by itself.
  const char* empty_answer;  // when the retriever answers nothing
  const char* log_prefix;    // before an exception's text
};

// The steps common to the eight routes; fetch calls the retriever.
template <typename Fetch>
void ServeLive(HttpServer& server, HttpExchange& exchange, GrpcBridge* bridge, const LiveRoute& route, Fetch fetch) {
  // The handlers load the pointer once and pass it in, so this check and the later call see the
  // same value even if the member changes in between.
  if (bridge == nullptr) {
    VLOG_ERROR(HTTP_SERVER, "[HTTP] gRPC bridge not available");
    server.AnswerUnavailable(exchange);
    return;
  }
  // Declared outside the try block so that the answers below are sent outside it too: an exception
  // while sending them is not caught here and answered a second time.
  std::string text;
  // Turns what derives from std::exception into a 500 carrying its text; anything else thrown
  // passes on to the caller.
  try {
    text = fetch(*bridge);
  } catch (const std::exception& e) {
    VLOG_ERROR(HTTP_SERVER, "{}{}", route.log_prefix, e.what());
    server.SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  // An empty text counts as failure. Other text goes out with status 200 without being parsed, so
  // an error described inside it still reaches the client as a success.
  if (text.empty()) {
    server.SendResponse(exchange, 500, "application/json", route.empty_answer);
    return;
  }
  server.SendResponse(exchange, 200, "application/json", text);
}

// Get is a pointer to a GrpcBridge member function that takes the limit, so the process lists that
// accept one share this code and differ in the retriever and the texts.
template <typename Get>
void ServeProcessList(HttpServer& server, HttpExchange& exchange, GrpcBridge* bridge, const LiveRoute& route, Get get) {
  const std::string target = exchange.request.PathWithQuery();
  // ServeLive runs the lambda before it returns, so capturing the locals by reference is enough.
  // The limit is parsed inside it, hence not at all without a bridge, and a std::exception from
  // parsing becomes a 500 as well.
  ServeLive(server, exchange, bridge, route, [&](GrpcBridge& b) {
    // Passed on as the collector reads it: 0 is its default, a negative
    // number (as unsigned) the whole list.
    const auto limit = static_cast<std::uint32_t>(ParseLimitParameter(target));
    // A limit of -1 arrives here as 4294967295.
    return (b.*get)(limit);
  });
}

}  // namespace

void HttpServer::HandleApiCpuProcesses(HttpExchange& exchange) {
  ServeProcessList(*this, exchange, grpc_bridge_.load(),
                   {R"({"error":"Failed to get CPU process data"})", "[HTTP] Exception in CPU processes handler: "},
                   &GrpcBridge::GetCpuProcessesJson);
}

void HttpServer::HandleApiMemoryProcesses(HttpExchange& exchange) {
  ServeProcessList(
      *this, exchange, grpc_bridge_.load(),
      {R"({"error":"Failed to get Memory process data"})", "[HTTP] Exception in Memory processes handler: "},
      &GrpcBridge::GetMemoryProcessesJson);
}

void HttpServer::HandleApiGpuProcesses(HttpExchange& exchange) {
  ServeProcessList(*this, exchange, grpc_bridge_.load(),
                   {R"({"error":"Failed to get GPU process data"})", "[HTTP] Exception in GPU processes handler: "},
                   &GrpcBridge::GetGpuProcessesJson);
}

void HttpServer::HandleApiDiskProcesses(HttpExchange& exchange) {
  ServeProcessList(*this, exchange, grpc_bridge_.load(),
                   {R"({"error":"Failed to get Disk process data"})", "[HTTP] Exception in Disk processes handler: "},
                   &GrpcBridge::GetDiskProcessesJson);
}

void HttpServer::HandleApiNetworkProcesses(HttpExchange& exchange) {
  ServeProcessList(
      *this, exchange, grpc_bridge_.load(),
      {R"({"error":"Failed to get Network process data"})", "[HTTP] Exception in Network processes handler: "},
      &GrpcBridge::GetNetworkProcessesJson);
}

// Takes no limit: the request's query is not looked at.
void HttpServer::HandleApiProcesses(HttpExchange& exchange) {
  ServeLive(*this, exchange, grpc_bridge_.load(),
            {R"({"error":"Failed to get process data"})", "[HTTP] Exception in processes handler: "},
            [](GrpcBridge& b) { return b.GetProcessesJson(); });
}

void HttpServer::HandleApiSensors(HttpExchange& exchange) {
  ServeLive(*this, exchange, grpc_bridge_.load(),
            {R"({"error":"Failed to get sensor data"})", "[HTTP] Exception in sensors handler: "}, [](GrpcBridge& b) {
              // The steady clock keeps a change of the system time out of the measurement. If the
              // retriever throws, the timing is skipped and ServeLive answers.
              const auto started = std::chrono::steady_clock::now();
              std::string text = b.GetSensorsJson();
              const auto took =
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
              if (took > kSlowSensorsCall) {
                VLOG_WARN(HTTP_SERVER, "[WARNING] Sensors call took {}ms - potential performance issue!", took.count());
              }
              return text;
            });
}

void HttpServer::HandleApiTelemetry(HttpExchange& exchange) {
  ServeLive(*this, exchange, grpc_bridge_.load(),
            {R"({"error":"Failed to get telemetry data"})", "[HTTP] Exception in telemetry handler: "},
            [](GrpcBridge& b) {
              std::string text = b.GetTelemetryJson();
              // A plain search for the quoted name at any depth, where either spelling will do. It
              // only logs: the text is returned unchanged. Empty text is left out because
              // ServeLive answers it with a 500.
              if (!text.empty() && text.find("\"dataSources\"") == std::string::npos &&
                  text.find("\"data_sources\"") == std::string::npos) {
                VLOG_WARN(HTTP_SERVER, "[HTTP] WARNING: Telemetry JSON missing dataSources or data_sources field");
              }
              return text;
            });
}

}  // namespace vantorix::service
