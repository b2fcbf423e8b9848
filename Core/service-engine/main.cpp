// vantorix-service: the service host.
//
// Started by the service manager it runs as the service "VantorixService";
// started any other way it installs that service, starts it, waits up to
// 30000 ms for it to run and returns: 0 when the service now runs, 1 when it
// is not running after the attempt.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "Core/service-engine/crash_protection.h"
#include "Core/service-engine/service_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/broken_pipe_signal.h"
#include "Platform/current_process.h"
#include "Platform/diagnostics.h"
#include "Platform/http_client.h"

namespace {

// The data folder and its crash-dump folder (0700: a dump of a root process
// holds secrets), and the logger pointed at the data folder. Failures leave
// the defaults in place.
void PrepareFolders() {
  try {
    const auto data_folder = Vantorix::DataFolder();
    const auto dump_folder = Vantorix::CrashDumpFolder();
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    std::filesystem::create_directories(dump_folder, ec);
    std::filesystem::permissions(dump_folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    Vantorix::SetCrashDumpFolder(dump_folder);
    Vantorix::Logger::GetInstance().SetLogDirectory(data_folder);
    Vantorix::RefreshCrashLogTargets();
  } catch (...) {
  }
}

// What the platform layer handles on its own (a poll it retries) goes into
// the service's log.
void ForwardPlatformDiagnostic(vantorix::platform::DiagnosticLevel level, std::string_view message) {
  Vantorix::Logger::GetInstance().Log(
      Vantorix::SERVICE_MAIN,
      level == vantorix::platform::DiagnosticLevel::kError ? Vantorix::LogLevel::ERROR : Vantorix::LogLevel::WARN,
      message);
}

}  // namespace

int main(int, char**) {
  // Two heap arenas: the service's threads mostly sleep, and an arena per
  // thread would keep freed memory of its own for each of them.
  (void)vantorix::platform::LimitHeapArenas(2);
  try {
    // A peer that goes away (a browser tab, the updater's pipe) must fail
    // the write, not end the service.
    vantorix::platform::IgnoreBrokenPipeSignal();
    // The HTTP library's global set-up is not thread-safe: once, here.
    vantorix::platform::InitializeHttpClient();
    Vantorix::InstallCrashProtection();
    Vantorix::InstallCrashHandlers();
    PrepareFolders();
    vantorix::platform::SetDiagnosticSink(ForwardPlatformDiagnostic);

    if (Vantorix::ServiceManager::Run(Vantorix::kServiceName) == 0) {
      // A shut-down sequence that outlived its wait must not race the static
      // destructors: end here, reporting the failure.
      if (Vantorix::ServiceManager::WorkerAbandoned()) std::_Exit(1);
      return 0;
    }
    (void)Vantorix::ServiceManager::Install(Vantorix::kServiceName, Vantorix::kServiceDisplayName,
                                            Vantorix::kServiceDescription);
    return Vantorix::StartServiceAndWait(Vantorix::kServiceName, 30000) ? 0 : 1;
  } catch (const std::exception& e) {
    VLOG_FATAL(Vantorix::SERVICE_MAIN, "\n[FATAL] Application crashed during initialization: {}", e.what());
    VLOG_FATAL(Vantorix::SERVICE_MAIN, "[FATAL] Please report this error!");
    return -3;
  } catch (...) {
    VLOG_FATAL(Vantorix::SERVICE_MAIN, "\n[FATAL] Application crashed with unknown exception during initialization!");
    VLOG_FATAL(Vantorix::SERVICE_MAIN, "[FATAL] This should never happen - please report!");
    return -4;
  }
}
