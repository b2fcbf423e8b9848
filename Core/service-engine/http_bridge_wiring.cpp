/*
 * Connects the HTTP server's bridge to the telemetry service by filling it with callbacks that
 * return JSON text. WireHttpBridge checks once whether a GrpcServer exists and has BuildHttpBridge
 * install either live retrievers or fixed error answers. A live retriever looks the server up
 * again on each call, runs one query on it and converts the result, turning a standard exception
 * into an error object. The finished bridge is stored for the rest of the process before the HTTP
 * server gets a raw pointer to it. With a GrpcServer present, wiring ends by giving that server
 * its pointer back to the HTTP server.
 */
#include "Core/service-engine/http_bridge_wiring.h"

#include <exception>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/service-engine/grpc_server_holder.h"
#include "Core/service-engine/health_predictions.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "proto/hardware_service.pb.h"
#include "proto/message_json.h"
#include "proto/telemetry.pb.h"

namespace Vantorix {
namespace {

using vantorix::service::GrpcBridge;
using vantorix::service::GrpcBridgeImpl;
using vantorix::service::GrpcServer;

// Answered per call, when the holder is empty at that moment; the two texts below are instead
// chosen once, at wiring time.
constexpr const char* kServerNotAvailable = R"({"error":"gRPC server not available"})";
constexpr const char* kUnavailableAnswer =
    R"({"error": "gRPC server unavailable", "message": "Vantorix service failed to start properly. Please check that port 50051 is not in use and try running as Administrator."})";
constexpr const char* kProcessMonitoringAnswer =
    R"({"error": "gRPC server unavailable", "message": "Process monitoring requires the gRPC server to be running."})";

// JsonString adds the quotes and escapes the text, so exception messages can be passed in as they
// are.
std::string ErrorAnswer(const std::string& text) { return "{\"error\":" + JsonString(text) + "}"; }

// A failed conversion comes back as an error object instead of an exception, so callers can return
// the result unchecked. Whatever was written to json before the failure is dropped.
std::string ToJson(const google::protobuf::Message& message) {
  std::string json;
  std::string error;
  if (vantorix::MessageToJson(message, &json, &error)) return json;
  return ErrorAnswer("JSON conversion failed: " + error);
}

// A retriever of one message of the running service; failure names the call
// ("sensors") in the error answer.
template <typename Call>
GrpcBridge::Retriever MessageRetriever(const char* failure, Call call) {
  // Both captures are copies because the bridge calls this long after InstallRetrievers has
  // returned. Only the pointer in failure is copied, not its text, so pass a string literal.
  return [failure, call]() -> std::string {
    try {
      // The local pointer keeps the server alive until the message has been fetched and converted,
      // even if the holder is cleared meanwhile.
      const GrpcServerPtr server = CurrentGrpcServer();
      if (!server) return kServerNotAvailable;
      return ToJson(call(*server));
    } catch (const std::exception& e) {
      return ErrorAnswer(std::string("Failed to get ") + failure + ": " + e.what());
    }
  };
}

// Like MessageRetriever, but it passes the caller's limit to the query, logs failures and also
// answers for exceptions that do not derive from std::exception. The name "GPU" yields "Failed to
// get GPU processes: " followed by the reason.
template <typename Call>
GrpcBridge::ProcessListRetriever ProcessListRetriever(const char* name, Call call) {
  return [name, call](std::uint32_t limit) -> std::string {
    try {
      const GrpcServerPtr server = CurrentGrpcServer();
      if (!server) return kServerNotAvailable;
      // The limit goes to the server unchanged; no range is applied here.
      return ToJson(call(*server, limit));
    } catch (const std::exception& e) {
      VLOG_ERROR(SERVICE_MAIN, "[BRIDGE] FATAL ERROR in {} processes retriever: {}", name, e.what());
      return ErrorAnswer(std::string("Failed to get ") + name + " processes: " + e.what());
    } catch (...) {
      VLOG_ERROR(SERVICE_MAIN, "[BRIDGE] FATAL ERROR: Unknown exception in {} processes retriever", name);
      return ErrorAnswer(std::string("Unknown error in ") + name + " processes retriever");
    }
  };
}

// A retriever that passes the service's own JSON text through; log_name, when
// given, names it in the error log.
template <typename Call>
GrpcBridge::Retriever PassThroughRetriever(const char* log_name, Call call) {
  return [log_name, call]() -> std::string {
    try {
      const GrpcServerPtr server = CurrentGrpcServer();
      if (!server) return kServerNotAvailable;
      // The text is returned without parsing or conversion, so the server's method has to produce
      // complete JSON itself.
      return call(*server);
    } catch (const std::exception& e) {
      // A null log_name silences only the log; the client still receives the error text.
      if (log_name != nullptr) VLOG_ERROR(SERVICE_MAIN, "[BRIDGE] ERROR in {}: {}", log_name, e.what());
      return ErrorAnswer(e.what());
    }
  };
}

std::string RefreshDisks() {
  try {
    const GrpcServerPtr server = CurrentGrpcServer();
    if (!server) {
      VLOG_ERROR(SERVICE_MAIN, "[BRIDGE] ERROR: gRPC server is null!");
      return kServerNotAvailable;
    }
    // Success is reported when this call returns without throwing; no result is examined.
    server->RefreshDiskData();
    return R"({"status":"success", "message":"Disk data refreshed with baseline reset"})";
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[BRIDGE] ERROR in disk refresh: {}", e.what());
    return ErrorAnswer(std::string("Failed to refresh disk data: ") + e.what());
  }
}

std::string SystemStatus() {
  try {
    const GrpcServerPtr server = CurrentGrpcServer();
    if (!server) return kServerNotAvailable;
    const vantorix::service::SystemCapabilities caps = server->GetSystemCapabilities();
    auto flag = [](bool value) { return value ? "true" : "false"; };
    // The leading std::string is needed because two character pointers cannot be added; everything
    // after it appends to that string. The values are only the words true and false, so nothing
    // needs escaping.
    return std::string("{\"adminRights\":") + flag(caps.adminRights) + ",\"lhmAvailable\":" + flag(caps.lhmAvailable) +
           ",\"smartmonAvailable\":" + flag(caps.smartmonAvailable) + ",\"cdiAvailable\":" + flag(caps.cdiAvailable) +
           ",\"adv\":" + flag(caps.adv) + ",\"r0\":" + flag(caps.r0) + ",\"dcm\":" + flag(caps.dcm) + "}";
  } catch (const std::exception& e) {
    return ErrorAnswer(std::string("Failed to get system status: ") + e.what());
  }
}

// The view's top ten as JSON; "null" for a view without a process list or a
// failed conversion.
std::string ViewProcesses(GrpcServer& server, const std::string& view) {
  std::string json;
  bool converted = false;
  // Stays false for a name that matches no branch. The comparison is exact, so "CPU" or "disk"
  // ends as "null" just as a failed conversion does.
  if (view == "cpu") {
    converted = vantorix::MessageToJson(server.GetCpuProcesses(10), &json);
  } else if (view == "memory") {
    converted = vantorix::MessageToJson(server.GetMemoryProcesses(10), &json);
  } else if (view == "gpu") {
    converted = vantorix::MessageToJson(server.GetGpuProcesses(10), &json);
  } else if (view == "network") {
    converted = vantorix::MessageToJson(server.GetNetworkProcesses(10), &json);
  }
  // The word null is valid JSON, so SetActiveView can insert the result without quotes or a
  // further check.
  return converted ? json : "null";
}

std::string SetActiveView(const std::string& view) {
  try {
    const GrpcServerPtr server = CurrentGrpcServer();
    if (!server) return kServerNotAvailable;
    // The server learns of the view before its processes are read. A view without a list still
    // succeeds: "disk" gives the message "View set to disk" and processes null.
    server->SetActiveView(view);
    // The view name is the caller's text, so it goes through JsonString; the process list is
    // already JSON and must not be quoted again.
    return "{\"success\":true,\"message\":" + JsonString("View set to " + view) +
           ",\"processes\":" + ViewProcesses(*server, view) + "}";
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[BRIDGE] ERROR in SetActiveView: {}", e.what());
    return ErrorAnswer(e.what());
  }
}

// Installing only stores callbacks and queries nothing. The lambdas take the server as a parameter
// instead of capturing it, so the bridge holds no reference that would keep it alive or dangle
// after its release.
void InstallRetrievers(GrpcBridge& bridge) {
  bridge.SetSensorsRetriever(MessageRetriever("sensors", [](GrpcServer& s) { return s.GetCurrentSensors(); }));
  bridge.SetProcessesRetriever(MessageRetriever("processes", [](GrpcServer& s) { return s.GetCurrentProcesses(); }));
  bridge.SetCpuProcessesRetriever(
      ProcessListRetriever("CPU", [](GrpcServer& s, std::uint32_t n) { return s.GetCpuProcesses(n); }));
  bridge.SetMemoryProcessesRetriever(
      ProcessListRetriever("Memory", [](GrpcServer& s, std::uint32_t n) { return s.GetMemoryProcesses(n); }));
  bridge.SetGpuProcessesRetriever(
      ProcessListRetriever("GPU", [](GrpcServer& s, std::uint32_t n) { return s.GetGpuProcesses(n); }));
  bridge.SetDiskProcessesRetriever(
      ProcessListRetriever("Disk", [](GrpcServer& s, std::uint32_t n) { return s.GetDiskProcesses(n); }));
  bridge.SetNetworkProcessesRetriever(
      ProcessListRetriever("Network", [](GrpcServer& s, std::uint32_t n) { return s.GetNetworkProcesses(n); }));
  bridge.SetTelemetryRetriever(MessageRetriever("telemetry", [](GrpcServer& s) { return s.GetCurrentTelemetry(); }));
  // Passes null as the log name, so failures of this retriever are answered but not logged.
  bridge.SetNetworkTelemetryRetriever(
      PassThroughRetriever(nullptr, [](GrpcServer& s) { return s.GetNetworkTelemetryJson(); }));
  bridge.SetInventoryRetriever(MessageRetriever("inventory", [](GrpcServer& s) { return s.GetHardwareInventory(); }));
  bridge.SetDiskRefreshRetriever(RefreshDisks);
  bridge.SetSystemStatusRetriever(SystemStatus);
  bridge.SetActiveViewSetter(SetActiveView);
  // Installed directly, as this function does its own holder lookup and error handling.
  bridge.SetHealthPredictionsRetriever(GetHealthPredictionsJson);
  bridge.SetCHEStatusRetriever(PassThroughRetriever("CHEStatus", [](GrpcServer& s) { return s.GetCHEStatus(); }));
  bridge.SetCHEStatisticsRetriever(
      PassThroughRetriever("CHEStatistics", [](GrpcServer& s) { return s.GetCHEStatistics(); }));
  bridge.SetCHELearningProgressRetriever(
      PassThroughRetriever("CHELearningProgress", [](GrpcServer& s) { return s.GetCHELearningProgress(); }));
  bridge.SetCHEv2EnsembleRetriever(
      PassThroughRetriever("CHEv2Ensemble", [](GrpcServer& s) { return s.GetCHEv2Ensemble(); }));
  // The pipeline figures are the statistics view's v2Pipeline block.
  bridge.SetCHEv2PipelineRetriever(
      PassThroughRetriever("CHEv2Pipeline", [](GrpcServer& s) { return s.GetCHEStatistics(); }));
  bridge.SetCHEv2ThresholdsRetriever(
      PassThroughRetriever("CHEv2Thresholds", [](GrpcServer& s) { return s.GetCHEv2Thresholds(); }));
  bridge.SetCHEv2FeedbackRetriever(
      PassThroughRetriever("CHEv2Feedback", [](GrpcServer& s) { return s.GetCHEv2Feedback(); }));
}

void InstallUnavailableAnswers(GrpcBridge& bridge) {
  // These closures never consult the holder, so a bridge filled here keeps giving the fixed
  // answers even if a GrpcServer appears later.
  auto unavailable = [] { return std::string(kUnavailableAnswer); };
  // The limit is accepted only to match the signature of the process list callbacks.
  auto no_processes = [](std::uint32_t) { return std::string(kProcessMonitoringAnswer); };
  bridge.SetSensorsRetriever(unavailable);
  bridge.SetProcessesRetriever(unavailable);
  bridge.SetCpuProcessesRetriever(no_processes);
  bridge.SetMemoryProcessesRetriever(no_processes);
  bridge.SetGpuProcessesRetriever(no_processes);
  bridge.SetDiskProcessesRetriever(no_processes);
  bridge.SetNetworkProcessesRetriever(no_processes);
  bridge.SetTelemetryRetriever(unavailable);
  bridge.SetNetworkTelemetryRetriever(unavailable);
  bridge.SetInventoryRetriever(unavailable);
  bridge.SetSystemStatusRetriever(unavailable);
  bridge.SetHealthPredictionsRetriever(unavailable);
  bridge.SetCHEStatusRetriever(unavailable);
  bridge.SetCHEStatisticsRetriever(unavailable);
  bridge.SetCHELearningProgressRetriever(unavailable);
  bridge.SetCHEv2EnsembleRetriever(unavailable);
  bridge.SetCHEv2PipelineRetriever(unavailable);
  bridge.SetCHEv2ThresholdsRetriever(unavailable);
  bridge.SetCHEv2FeedbackRetriever(unavailable);
}

// The bridges handed to HTTP servers: never destroyed, so no request can
// outlive its bridge (the process's end takes them).
std::vector<std::unique_ptr<GrpcBridge>>& WiredBridges() {
  // The vector holds pointers, so its growth moves those but not the bridges, and addresses
  // already given to servers stay valid. It has no lock: calls of WireHttpBridge must not overlap.
  static auto* bridges = new std::vector<std::unique_ptr<GrpcBridge>>();
  return *bridges;
}

}  // namespace

// The flag is taken at its word and the holder is not checked here. The caller owns the bridge and
// must keep it for as long as a server uses it.
std::unique_ptr<GrpcBridge> BuildHttpBridge(bool grpc_present) {
  std::unique_ptr<GrpcBridge> bridge = GrpcBridgeImpl::Create();
  if (grpc_present) {
    InstallRetrievers(*bridge);
  } else {
    InstallUnavailableAnswers(*bridge);
  }
  return bridge;
}

void WireHttpBridge(vantorix::service::HttpServer& server) {
  // Held to the end of the function, so the server whose presence chose the retrievers is the same
  // one that receives the HTTP server below, whatever happens to the holder meanwhile.
  const GrpcServerPtr grpc = CurrentGrpcServer();
  const bool grpc_present = grpc != nullptr;
  if (!grpc_present) {
    VLOG_ERROR(SERVICE_MAIN, "WARNING: gRPC server is not available - HTTP endpoints will return error responses");
    VLOG_ERROR(SERVICE_MAIN, "The web interface will show a reconnection page instead of live data.");
  }
  std::unique_ptr<GrpcBridge> bridge = BuildHttpBridge(grpc_present);
  // Taken before the move, which leaves bridge empty.
  GrpcBridge* const wired = bridge.get();
  // Storing comes before handing out: if push_back throws, the HTTP server has not yet seen a
  // pointer to a bridge that is about to be destroyed.
  WiredBridges().push_back(std::move(bridge));
  server.SetGrpcBridge(wired);
  // The remaining steps need a live GrpcServer; past this point grpc is known to be non-null.
  if (!grpc_present) return;
  // A view the interface chose before the bridge existed.
  try {
    // Replaying the view is optional: its answer is discarded and a failure swallowed, so that the
    // last step still runs.
    const std::string view = server.GetActiveView();
    if (!view.empty()) (void)wired->SetActiveView(view);
  } catch (...) {
  }
  // Last, once nothing of the wiring can fail any more: a failure above ends
  // the start-up step, which then destroys the server, and the collector
  // must never be left pushing its telemetry and events to a destroyed one.
  grpc->SetHttpServer(&server);
}

}  // namespace Vantorix
