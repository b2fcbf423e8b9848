/*
 * Ignores SIGPIPE for the whole process, so writing to a closed pipe or socket fails with EPIPE
 * instead of ending it.
 */
#include "Platform/broken_pipe_signal.h"

#include <signal.h>

namespace vantorix::platform {

void IgnoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vantorix::platform
