// vantorix-sc: query, start, stop and delete services of the service manager.
//
//   vantorix-sc query  NAME      state, process ID, checkpoint, wait hint, exit code
//   vantorix-sc start  NAME
//   vantorix-sc stop   NAME      sends STOP and waits for STOPPED (--no-wait: send only)
//   vantorix-sc delete NAME
//   vantorix-sc history NAME     every status report of the latest run
//
// Exit code: 0 on success, else the manager's error code (capped at 255 by
// the shell; the full code is printed).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "Platform/service_control.h"

namespace {

namespace platform = vantorix::platform;

// Returns 2 for bad arguments. Fail can also return 2 when that is the manager's code, so only the
// text on stderr tells the two apart.
int Usage() {
  std::fputs("usage: vantorix-sc query|start|stop|delete|history NAME [--no-wait] [--timeout-ms N]\n", stderr);
  return 2;
}

void PrintStatus(std::string_view name, const platform::ServiceStatusProcess& s) {
  fmt::print(
      "SERVICE_NAME: {}\n        STATE              : {} {}\n        PID                : {}\n"
      "        CHECKPOINT         : {}\n        WAIT_HINT          : {}\n        WIN32_EXIT_CODE    : {}\n"
      "        SERVICE_EXIT_CODE  : {}\n",
      name, s.status.current_state, platform::ServiceStateName(s.status.current_state), s.process_id,
      s.status.checkpoint, s.status.wait_hint_ms, s.status.win32_exit_code, s.status.service_specific_exit_code);
}

// Prints the full code to stderr and turns it into an exit status that is never 0. An exit status
// keeps only the low 8 bits, so 256 passed on as it is would read as success; codes above 255
// therefore become 1, as does 0. For example, 5 exits as 5 and 1060 exits as 1.
int Fail(std::string_view what, std::uint32_t code) {
  fmt::print(stderr, "[SC] {} FAILED {}\n", what, code);
  return code > 255 || code == 0 ? 1 : static_cast<int>(code);
}

int Query(std::string_view name) {
  platform::ServiceStatusProcess status;
  if (std::uint32_t rc = platform::QueryServiceStatus(name, &status); rc != platform::kErrorSuccess) {
    return Fail("QueryServiceStatus", rc);
  }
  PrintStatus(name, status);
  return 0;
}

// Has no failure path: when ReadStatusHistory yields no reports, nothing is printed and the exit
// code is still 0.
int History(std::string_view name) {
  for (const auto& r : platform::ReadStatusHistory(name)) {
    fmt::print("{} {} checkpoint={} wait_hint={} exit_code={} controls={} pid={}\n", r.unix_time_ms,
               platform::ServiceStateName(r.status.current_state), r.status.checkpoint, r.status.wait_hint_ms,
               r.status.win32_exit_code, r.status.controls_accepted, r.process_id);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string_view command = argv[1];
  const std::string_view name = argv[2];
  bool wait = true;
  long timeout_ms = 90000;
  // Options are accepted after any command, but only start and stop use them. An unknown option
  // ends in Usage before the service manager is asked for anything.
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-wait") == 0) {
      wait = false;
    } else if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
      // The increment consumes the number, so the loop does not take it for an option. A trailing
      // --timeout-ms without a number fails the bounds check above and ends in Usage.
      timeout_ms = std::strtol(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  const auto timeout = std::chrono::milliseconds(timeout_ms);

  if (command == "query") return Query(name);
  if (command == "history") return History(name);
  if (command == "start") {
    // A failure exit comes only from the start request itself. The wait's result does not change
    // the exit code, so callers must read the printed STATE.
    if (std::uint32_t rc = platform::StartService(name); rc != platform::kErrorSuccess) return Fail("StartService", rc);
    platform::ServiceStatusProcess status;
    if (wait)
      platform::WaitForServiceState(name, platform::kServiceRunning, timeout, &status);
    else
      platform::QueryServiceStatus(name, &status);
    PrintStatus(name, status);
    return 0;
  }
  if (command == "stop") {
    platform::ServiceStatus after;
    if (std::uint32_t rc = platform::ControlService(name, platform::kServiceControlStop, &after);
        rc != platform::kErrorSuccess) {
      return Fail("ControlService", rc);
    }
    platform::ServiceStatusProcess status;
    // Unlike start, running out of time here is a failure: the status is printed first, then the
    // timeout code goes through Fail. With --no-wait the short circuit skips the wait altogether.
    if (wait && !platform::WaitForServiceState(name, platform::kServiceStopped, timeout, &status)) {
      PrintStatus(name, status);
      return Fail("ControlService (waiting for STOPPED)", platform::kErrorServiceRequestTimeout);
    }
    // Without the wait nothing has filled status yet, so it is queried once; the service may still
    // be stopping at that point.
    if (!wait) platform::QueryServiceStatus(name, &status);
    PrintStatus(name, status);
    return 0;
  }
  if (command == "delete") {
    if (std::uint32_t rc = platform::DeleteService(name); rc != platform::kErrorSuccess) {
      return Fail("DeleteService", rc);
    }
    fmt::print("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  // Reached only by an unknown command, since every branch above returns.
  return Usage();
}
