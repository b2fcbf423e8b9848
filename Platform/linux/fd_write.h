#pragma once
// The one loop that puts bytes into a descriptor, shared by the Linux
// backends (not a facility of its own), and the errno out-parameter they
// report failures through.
//
// Contract
// - WriteFully writes all of bytes, going on after interrupted and short
//   writes. It returns 0 when every byte went in, otherwise the errno of the
//   write that failed (ENOSPC for a write that took nothing, EBADF for a
//   negative descriptor). *written, when given, holds how many bytes went in,
//   so a caller can cut a half-written record back.
// - Signal-safe: it calls only write(2) and touches no heap and no lock, so
//   the crash handlers may use it.

#include <cstddef>
#include <string_view>

namespace vantorix::platform::linux_backend {

int WriteFully(int fd, std::string_view bytes, std::size_t* written = nullptr) noexcept;

// Stores code in *error when the caller asked for it; always false, so a
// failing path reads `return FailWithErrno(error, errno);`.
inline bool FailWithErrno(int* error, int code) noexcept {
  if (error != nullptr) *error = code;
  return false;
}

}  // namespace vantorix::platform::linux_backend
