/*
 * Hands gRPC's log messages to the service's logger: once RouteGrpcLogToLogger has installed the
 * callback, each message has its severity mapped to a logger level and its source path cut to the
 * file name, then is written or dropped.
 */
#include "Bridge/browser/grpc-server/grpc_log.h"

#include <string_view>

#include <fmt/format.h>
#include <grpc/support/log.h>

#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

int LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_ERROR:
      return Vantorix::LogLevel::ERROR;
    case GPR_LOG_SEVERITY_INFO:
      return Vantorix::LogLevel::INFO;
    default:
      return Vantorix::LogLevel::DEBUG;
  }
}

std::string_view BaseName(const char* path) {
  // Building a string_view from a null pointer is undefined behaviour, so a null path becomes
  // empty text.
  const std::string_view p = path != nullptr ? path : "";
  const auto slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Runs on whichever gRPC thread logs; the logger is thread-safe and never throws.
void ForwardGrpcLog(gpr_log_func_args* args) {
  if (args == nullptr) return;
  const int level = LevelOf(args->severity);
  Vantorix::Logger& logger = Vantorix::Logger::GetInstance();
  // Asked before formatting, so a message below the logger's level costs no string.
  if (!logger.ShouldLog(Vantorix::GRPC_SERVER, level)) return;
  try {
    logger.Log(Vantorix::GRPC_SERVER, level,
               fmt::format("[gRPC] {} ({}:{})", args->message != nullptr ? args->message : "", BaseName(args->file),
                           args->line));
  } catch (...) {
    // Formatting failed: the message is dropped, gRPC goes on.
  }
}

}  // namespace

void RouteGrpcLogToLogger() { gpr_set_log_function(ForwardGrpcLog); }

}  // namespace vantorix::service
