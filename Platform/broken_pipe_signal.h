#pragma once
// SIGPIPE, ignored process-wide: a write to a socket or pipe whose reader has
// gone then fails with EPIPE instead of ending the process. Children started
// through the platform layer get the default disposition back.

namespace vantorix::platform {

// Thread-safe; call once at process start.
void IgnoreBrokenPipeSignal();

}  // namespace vantorix::platform
