#pragma once
// How the HTTP server's update-progress listener reaches the component
// updater. The server registers its listener when it starts and removes it
// when it stops; until the updater installs a hook, neither does anything.

#include <cstdint>

namespace vantorix::service {

class HttpServer;

class UpdateProgressHook {
 public:
  virtual ~UpdateProgressHook() = default;
  // Registers the server's listener and returns its id (0: none). May throw;
  // the server then starts without a listener.
  virtual std::uint64_t AddListener(HttpServer& server) = 0;
  // Removes it; returns only when no call of that listener is running.
  virtual void RemoveListener(std::uint64_t id) = 0;
};

// The process-wide hook; not owned, it must outlive every server registered
// with it. nullptr removes it. Thread-safe.
void SetUpdateProgressHook(UpdateProgressHook* hook);
UpdateProgressHook* GetUpdateProgressHook();

}  // namespace vantorix::service
