#pragma once
// An anonymous pipe to a program we start (in place of CreatePipe with an
// inheritable read handle): we write, the child reads the descriptor it was
// given.
//
// Contract
// - Both ends are close-on-exec: only the end handed to a child on purpose
//   (SpawnRequest's descriptor_3 / descriptor_4) reaches it.
// - WriteWithDeadline never blocks past its limit, whatever the reader does:
//   a reader that stops reading gives ETIMEDOUT, one that has gone EPIPE (the
//   broken-pipe signal must be ignored, broken_pipe_signal.h).
// - Errors come back as errno values; nothing throws.

#include <chrono>
#include <optional>
#include <string_view>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Empty, with the errno in *error, when the kernel gives no pipe.
std::optional<PipeEnds> CreatePipe(int* error = nullptr);

// Writes all of bytes to fd before the limit passes; false with the errno in
// *error otherwise. The descriptor is left non-blocking.
bool WriteWithDeadline(int fd, std::string_view bytes, std::chrono::milliseconds limit, int* error = nullptr);

}  // namespace vantorix::platform
