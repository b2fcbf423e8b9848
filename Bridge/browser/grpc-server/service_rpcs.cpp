// The unary RPCs of process lists, decision records, health, history and the
// active view.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "Bridge/browser/grpc-server/call_connection.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/che/che_engine.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/logger.h"
#include "Platform/utf8.h"
#include "proto/hardware_service.pb.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {
namespace {

// The start of an unknown view name as an answer may carry it: at most
// kMaxEchoedViewBytes bytes cut at a character boundary, valid UTF-8, control
// characters as '?', and "..." when cut.
constexpr std::size_t kMaxEchoedViewBytes = 64;

// Builds the short form in which SetActiveView repeats a name it did not accept. If the cut at 64
// bytes falls inside a character, the end moves back to that character's first byte: in a 70-byte
// name with a three-byte character at offsets 63 to 65, byte 64 is a continuation byte, so 63
// bytes are kept.
std::string EchoedViewName(const std::string& name) {
  std::size_t end = std::min(name.size(), kMaxEchoedViewBytes);
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  std::string text = vantorix::platform::SanitizeUtf8(std::string_view(name).substr(0, end));
  for (char& c : text) {
    // The cast keeps bytes of 0x80 and above, which belong to longer characters, from counting as
    // below 0x20 where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  // Judged by where the name was cut, not by the length of the cleaned text, so a name of exactly
  // 64 bytes gets no dots.
  if (end < name.size()) text += "...";
  return text;
}

using Vantorix::GRPC_SERVER;

std::uint64_t NowMs() { return static_cast<std::uint64_t>(Vantorix::SystemClock().UnixMilliseconds()); }

grpc::Status Internal(const char* message) { return grpc::Status(grpc::StatusCode::INTERNAL, message); }

// Record times are 100-ns ticks since 1970; the messages carry whole
// milliseconds (a time before 1970 as 0). Texts may come from device and
// process names: protobuf strings must be valid UTF-8, or the whole answer
// would fail to serialise.
std::uint64_t TicksToMs(std::int64_t ticks) { return ticks > 0 ? static_cast<std::uint64_t>(ticks / 10'000) : 0; }

// Fills one message for either list of GetDecisionRecords. Component, metric and texts come from
// the event, while id, confidence and reason codes come from the record around it. The message
// must be newly added, since reason codes are appended to those it already holds.
void FillDecisionRecord(const Vantorix::CHE::ProposedEvent& event, const std::string& id, double confidence,
                        const char* tier, std::int64_t first_detected, std::int64_t last_updated,
                        const std::vector<std::string>& reason_codes, DecisionRecord* out) {
  using vantorix::platform::SanitizeUtf8;
  out->set_id(SanitizeUtf8(id));
  out->set_component_type(SanitizeUtf8(event.component_type));
  out->set_component_id(SanitizeUtf8(event.component_id));
  out->set_metric_name(SanitizeUtf8(event.metric_name));
  out->set_summary(SanitizeUtf8(event.summary));
  out->set_evidence(SanitizeUtf8(event.evidence));
  out->set_confidence(confidence);
  out->set_tier(tier);
  out->set_first_detected_ms(TicksToMs(first_detected));
  out->set_last_updated_ms(TicksToMs(last_updated));
  for (const std::string& code : reason_codes) out->add_reason_codes(SanitizeUtf8(code));
  out->set_proposal_key(SanitizeUtf8(Vantorix::CHE::MakeDecisionKey(event)));
  out->set_source(SanitizeUtf8(event.source));
}

void ToDiskProcessMetrics(const hardware::ProcessInfo& p, ProcessMetrics* m) {
  m->set_pid(p.pid);
  m->set_name(p.name);
  m->set_executable_path(p.executable_path);
  m->set_cpu_percent(p.cpu_percent);
  m->set_memory_mb(p.memory_mb * 1024);
  // Reads and writes are added into one rate: 5,242,880 bytes per second in each direction show as
  // 10.
  m->set_disk_io_mbps((p.disk_read_bytes_per_sec + p.disk_write_bytes_per_sec) / 1048576.0);
  m->set_private_memory_mb(p.private_memory_mb * 1024);
  m->set_private_working_set_mb(p.private_working_set_mb * 1024);
}

// Network rates of this list are megabits per second.
void ToNetworkProcessMetrics(const hardware::ProcessInfo& p, ProcessMetrics* m) {
  m->set_pid(p.pid);
  m->set_name(p.name);
  m->set_executable_path(p.executable_path);
  m->set_cpu_percent(p.cpu_percent);
  m->set_memory_mb(p.memory_mb * 1024);
  // 125,000 bytes are one million bits, so 2,500,000 bytes per second show as 20. The disk list
  // divides by 1,048,576 bytes instead, so figures of the two lists cannot be compared directly.
  m->set_network_recv_mbps(p.network_recv_bytes_per_sec / 125000.0);
  m->set_network_send_mbps(p.network_send_bytes_per_sec / 125000.0);
  m->set_network_io_mbps((p.network_send_bytes_per_sec + p.network_recv_bytes_per_sec) / 125000.0);
  m->set_network_total_recv_bytes(p.network_total_recv_bytes);
  m->set_network_total_send_bytes(p.network_total_send_bytes);
  m->set_connections_count(p.connections_count);
  m->set_private_memory_mb(p.private_memory_mb * 1024);
  m->set_private_working_set_mb(p.private_working_set_mb * 1024);
  m->set_parent_name(p.parent_name);
  m->set_state(p.state);
}

}  // namespace

// Common body of the CPU, GPU and memory lists, whose monitor view numbers are 0, 1 and 2.
// Response can be any message with add_processes and set_timestamp_ms. Fetching, converting and
// stamping each have their own catch, so that the log and the INTERNAL message name the stage that
// failed; the outer catch takes what is thrown elsewhere. Exception texts go to the log, while the
// client gets a fixed message.
template <typename Response>
grpc::Status HardwareMonitorServiceImpl::ServeTopProcesses(const char* tag, const char* rpc_name, int view,
                                                           std::uint32_t limit, Response* response) {
  const std::string stamp = Vantorix::FormatLocalTimestamp();
  try {
    // A limit the client left out reads as 0 in protobuf and means 10 here; other values are
    // passed on as they are.
    const std::uint64_t n = limit == 0 ? 10 : limit;
    if (!hardware_monitor_) {
      VLOG_ERROR(GRPC_SERVER, "[{}]     {} ERROR: hardware_monitor_ is null!", stamp, tag);
      return Internal("Hardware monitor not available");
    }
    // Called for its effect alone, as no result is taken; like the disk and network methods, this
    // one runs it before asking the monitor for a list.
    GetCachedProcessSnapshot();
    std::vector<hardware::ProcessInfo> list;
    try {
      list = hardware_monitor_->GetTopProcesses(view, n);
    } catch (const std::exception& e) {
      VLOG_ERROR(GRPC_SERVER, "[{}]     {} ERROR in GetTopProcesses: {}", stamp, tag, e.what());
      return Internal("Failed to get top processes");
    } catch (...) {
      VLOG_ERROR(GRPC_SERVER, "[{}]     {} ERROR: Unknown exception in GetTopProcesses", stamp, tag);
      return Internal("Unknown error in get top processes");
    }
    try {
      // Entries are appended one at a time in the monitor's order, so an exception midway leaves
      // some in the response; gRPC does not send that message when the status is not OK.
      for (const auto& info : list) ToProcessMetrics(info, response->add_processes());
    } catch (const std::exception& e) {
      VLOG_ERROR(GRPC_SERVER, "[{}]     {} ERROR in protobuf conversion: {}", stamp, tag, e.what());
      return Internal("Failed to convert processes");
    } catch (...) {
      VLOG_ERROR(GRPC_SERVER, "[{}]     {} ERROR: Unknown exception in protobuf conversion", stamp, tag);
      return Internal("Unknown error in conversion");
    }
    try {
      response->set_timestamp_ms(NowMs());
    } catch (const std::exception& e) {
      VLOG_ERROR(GRPC_SERVER, "[{}]     {} ERROR setting timestamp: {}", stamp, tag, e.what());
      return Internal("Failed to set timestamp");
    }
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}]     {} FATAL ERROR: {}", stamp, tag, e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("Fatal error in ") + rpc_name);
  } catch (...) {
    VLOG_ERROR(GRPC_SERVER, "[{}]     {} FATAL ERROR: Unknown exception", stamp, tag);
    return Internal("Unknown fatal error");
  }
}

grpc::Status HardwareMonitorServiceImpl::GetCpuProcesses(grpc::ServerContext*, const GetCpuProcessesRequest* request,
                                                         GetCpuProcessesResponse* response) {
  return ServeTopProcesses("[CPU PROCESSES]", "GetCpuProcesses", 0, request->limit(), response);
}

grpc::Status HardwareMonitorServiceImpl::GetMemoryProcesses(grpc::ServerContext*,
                                                            const GetMemoryProcessesRequest* request,
                                                            GetMemoryProcessesResponse* response) {
  return ServeTopProcesses("[MEMORY PROCESSES]", "GetMemoryProcesses", 2, request->limit(), response);
}

grpc::Status HardwareMonitorServiceImpl::GetGpuProcesses(grpc::ServerContext*, const GetGpuProcessesRequest* request,
                                                         GetGpuProcessesResponse* response) {
  return ServeTopProcesses("[GPU PROCESSES]", "GetGpuProcesses", 1, request->limit(), response);
}

// Unlike the shared routine, this uses the monitor's separate disk ranking and its own conversion.
// A single catch covers all stages, so a failed fetch and a failed conversion give the client the
// same message.
grpc::Status HardwareMonitorServiceImpl::GetDiskProcesses(grpc::ServerContext*, const GetDiskProcessesRequest* request,
                                                          GetDiskProcessesResponse* response) {
  try {
    const std::uint64_t n = request->limit() == 0 ? 10 : request->limit();
    if (!hardware_monitor_) {
      VLOG_ERROR(GRPC_SERVER, "[{}]     [DISK PROCESSES] ERROR: hardware_monitor_ is null!",
                 Vantorix::FormatLocalTimestamp());
      return Internal("Hardware monitor not available");
    }
    GetCachedProcessSnapshot();
    const auto list = hardware_monitor_->GetTopDiskProcesses(n);
    VLOG_DEBUG(GRPC_SERVER, "[gRPC] GetDiskProcesses: Returning {} processes", list.size());
    for (const auto& info : list) ToDiskProcessMetrics(info, response->add_processes());
    response->set_timestamp_ms(NowMs());
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}]     [DISK PROCESSES] FATAL ERROR: {}", Vantorix::FormatLocalTimestamp(), e.what());
    return Internal("Fatal error in GetDiskProcesses");
  }
}

// Follows the same course as the disk list, with a conversion that adds the send and receive
// rates, byte totals, connection count, parent name and state.
grpc::Status HardwareMonitorServiceImpl::GetNetworkProcesses(grpc::ServerContext*,
                                                             const GetNetworkProcessesRequest* request,
                                                             GetNetworkProcessesResponse* response) {
  try {
    const std::uint64_t n = request->limit() == 0 ? 10 : request->limit();
    if (!hardware_monitor_) {
      VLOG_ERROR(GRPC_SERVER, "[{}]     [NETWORK PROCESSES] ERROR: hardware_monitor_ is null!",
                 Vantorix::FormatLocalTimestamp());
      return Internal("Hardware monitor not available");
    }
    GetCachedProcessSnapshot();
    for (const auto& info : hardware_monitor_->GetTopNetworkProcesses(n)) {
      ToNetworkProcessMetrics(info, response->add_processes());
    }
    response->set_timestamp_ms(NowMs());
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}]     [NETWORK PROCESSES] FATAL ERROR: {}", Vantorix::FormatLocalTimestamp(), e.what());
    return Internal("Fatal error in GetNetworkProcesses");
  }
}

grpc::Status HardwareMonitorServiceImpl::GetDecisionRecords(grpc::ServerContext*, const ListDecisionRecordsRequest*,
                                                            ListDecisionRecordsResponse* response) {
  try {
    Vantorix::CHE::CHEEngine& engine = Vantorix::CHE::CHEEngine::GetInstance();
    // A disabled pipeline is not an error: the client gets OK with two empty lists, the same
    // answer as when there is nothing to report.
    if (!engine.IsDecisionPipelineEnabled()) return grpc::Status::OK;
    for (const auto& record : engine.GetEarlyWarnings()) {
      FillDecisionRecord(record.event, record.id, record.confidence, "early_warning", record.first_detected,
                         record.last_updated, record.reason_codes, response->add_early_warnings());
    }
    for (const auto& record : engine.GetActiveAlarms()) {
      // An alarm record has no last-updated time of its own: its proposal's.
      FillDecisionRecord(record.event, record.id, record.confidence, "alarm", record.first_detected,
                         record.event.timestamp, record.reason_codes, response->add_alarms());
    }
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

// Decodes the request bytes and encodes the reply by hand, since the raw API leaves both to the
// method. Success and failure meet at the single Finish call: it must run exactly once, because
// without it the call would stay open.
grpc::ServerUnaryReactor* HardwareMonitorServiceImpl::HealthCheck(grpc::CallbackServerContext* context,
                                                                  const grpc::ByteBuffer* request,
                                                                  grpc::ByteBuffer* response) {
  // The context owns this reactor, so nothing here deletes it.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // Deserialize takes a mutable buffer and empties it, while the request is const, so it works on
  // a copy.
  grpc::ByteBuffer bytes(*request);
  HealthCheckRequest parsed;
  grpc::Status status = grpc::SerializationTraits<HealthCheckRequest>::Deserialize(&bytes, &parsed);
  // Bytes that do not parse skip the answer, and the parse error itself becomes the status of the
  // call.
  if (status.ok()) {
    HealthCheckResponse answer;
    answer.set_status(HealthCheckResponse::SERVING);
    answer.set_version("1.0.0");
    // The steady clock keeps the uptime from jumping when the system time is changed.
    answer.set_uptime_seconds(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_time_).count()));
    bool own_buffer = false;
    status = grpc::SerializationTraits<HealthCheckResponse>::Serialize(answer, response, &own_buffer);
  }
  reactor->Finish(status);
  return reactor;
}

grpc::Status HardwareMonitorServiceImpl::GetHistoricalTelemetry(grpc::ServerContext*,
                                                                const GetHistoricalTelemetryRequest*,
                                                                GetHistoricalTelemetryResponse*) {
  return grpc::Status::OK;
}

// Decides by the connection the call came in on whether a change is let through. The verdict also
// says whether a refusal is to be logged, so one can pass without a log line. The caller only gets
// false and must itself end the call with an error.
bool HardwareMonitorServiceImpl::AdmitChange(const grpc::ServerContextBase& context, const char* method) {
  const Vantorix::ChangeAccess::Verdict verdict = change_access_.Check(CallConnectionFd(context));
  if (verdict.allowed) return true;
  if (verdict.log_refusal) {
    VLOG_WARN(GRPC_SERVER, "[gRPC] {} refused to {}", method, Vantorix::ChangeAccess::RefusalText(verdict));
  }
  return false;
}

grpc::Status HardwareMonitorServiceImpl::SetActiveView(grpc::ServerContext* context,
                                                       const SetActiveViewRequest* request,
                                                       SetActiveViewResponse* response) {
  // Comes before the view name is parsed, so a refused call changes nothing and gets no hint
  // whether its name was known.
  if (!AdmitChange(*context, "SetActiveView")) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Forbidden");
  std::int32_t view = kViewDashboard;
  // An unknown name is answered with status OK and success false, so a client has to read the
  // success field as well as the status. The active view stays as it was.
  if (!ParseActiveView(request->view(), &view)) {
    response->set_success(false);
    // Echoed short and sanitised: a request of megabytes gets a short reply.
    response->set_message("Unknown view: " + EchoedViewName(request->view()));
    return grpc::Status::OK;
  }
  {
    // The lock covers the store alone and is released before the motherboard update, so other
    // users of the mutex do not wait for that work.
    std::lock_guard<std::mutex> lock(view_mutex_);
    active_view_ = view;
  }
  response->set_success(true);
  response->set_message("View set to: " + request->view());
  VLOG_DEBUG(GRPC_SERVER, "[SSE] Active view changed to: {}", request->view());
  // The new view is already stored by now, so an exception from the update is dropped and the
  // client still gets success.
  if (view == kViewMotherboard) {
    try {
      TriggerMotherboardUpdate();
    } catch (...) {
    }
  }
  return grpc::Status::OK;
}

}  // namespace vantorix::service
