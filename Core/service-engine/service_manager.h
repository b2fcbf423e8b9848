#pragma once
// ServiceManager: the process's contract with the service manager.
//
// Started by the service manager, main hands the process to Run, whose
// dispatcher calls ServiceMain on a thread of its own and ServiceCtrlHandler
// on the main thread. ServiceMain reports the service's states and runs the
// start-up and shut-down sequences on a worker thread. Started any other way,
// Run fails (error 1063) and main installs and starts the service instead.
//
// All members are static: the dispatcher calls two of them back, so the state
// is process-wide. Status reports and the checkpoint counter are serialised
// by one mutex, so concurrent stop requests get distinct checkpoints.

#include <cstdint>
#include <string>

#include "Core/shared-utils/product_names.h"

namespace Vantorix {

class ServiceManager {
 public:
  // True when the service was created; false when it exists or cannot be created.
  static bool Install(const std::string& service_name, const std::string& display_name, const std::string& description);
  // 0 when the dispatcher ran and returned; 1 when it failed to start.
  static int Run(const std::string& service_name);

  static void ServiceMain(std::uint32_t argc, char** argv);
  static void ServiceCtrlHandler(std::uint32_t control);
  static std::uint32_t ServiceWorkerThread(void* unused);
  // The one way for code inside the process to stop the service.
  static void RequestServiceStop();

  static bool Initialize();
  static void Cleanup();

  // True when the shut-down sequence was still running when the service gave
  // up waiting for it (60000 ms): the process must then end without running
  // static destructors under the still-running sequence.
  static bool WorkerAbandoned();

  // The two sequences the worker thread runs, StartServices and StopServices
  // unless replaced; a test replaces them to drive the state handshake alone.
  struct Sequences {
    void (*start)() = nullptr;
    void (*stop)() = nullptr;
  };
  static void SetSequences(Sequences sequences);

  ServiceManager() = delete;
};

// Starts the installed service and waits until it runs, polling every 200 ms.
bool StartServiceAndWait(const char* service_name, std::uint32_t timeout_ms);

}  // namespace Vantorix
