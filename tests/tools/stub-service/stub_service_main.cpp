// stub-service: a minimal service for the updater's tests, run by the service
// manager of Platform/service_control.h under the name it was started as.
// Its behaviour comes from the file "<its own path>.mode": "normal" (the
// default) stops on STOP; "ignore-stop" reports STOP_PENDING and never stops,
// so only a forced end takes it down; "linger" stops on STOP but its process
// ends two seconds after it reported STOPPED, as a service host's does while
// it unwinds.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/paths.h"
#include "Platform/service_control.h"

namespace {

namespace platform = vantorix::platform;

std::string g_name;
bool g_ignore_stop = false;
bool g_linger = false;
platform::ServiceStatusHandle g_handle = 0;
std::atomic<bool> g_stop{false};

void Report(std::uint32_t state, std::uint32_t wait_hint_ms = 0) {
  platform::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted =
      state == platform::kServiceRunning || state == platform::kServiceStopPending ? platform::kServiceAcceptStop : 0;
  status.wait_hint_ms = wait_hint_ms;
  platform::SetServiceStatus(g_handle, status);
}

void Handler(std::uint32_t control) {
  if (control != platform::kServiceControlStop) return;
  Report(platform::kServiceStopPending, 500);
  if (!g_ignore_stop) g_stop.store(true);
}

void ServiceMain(std::uint32_t, char**) {
  g_handle = platform::RegisterServiceCtrlHandler(g_name, Handler);
  if (g_handle == 0) return;
  Report(platform::kServiceRunning);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Report(platform::kServiceStopped);
  if (g_linger) std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace

int main() {
  const char* marker = ::getenv(platform::kServiceStartMarker);
  if (marker == nullptr) return 2;
  g_name = marker;
  std::string mode;
  std::ifstream(platform::ExecutablePath().string() + ".mode") >> mode;
  g_ignore_stop = mode == "ignore-stop";
  g_linger = mode == "linger";
  return platform::StartServiceCtrlDispatcher(g_name, ServiceMain) == platform::kErrorSuccess ? 0 : 1;
}
