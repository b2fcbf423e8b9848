#pragma once
// The libcdi disk-information library of the Windows platform, as a table of
// its entry points. The library does not exist on Linux: LoadCdiLibrary
// always reports it absent, and the SMART readers fall back to smartctl.
// The table lets the reader's logic run against any provider of the same
// entry points.

#include <cstdint>
#include <memory>

namespace vantorix::platform {

// Texts are UTF-16, owned by the library and returned with free_string.
struct CdiLibrary {
  using Handle = void*;
  void (*get_version)() = nullptr;
  Handle (*create_smart)() = nullptr;
  void (*destroy_smart)(Handle) = nullptr;
  void (*init_smart)(Handle, std::uint32_t flags) = nullptr;
  int (*update_smart)(Handle, int index) = nullptr;
  int (*get_disk_count)(Handle) = nullptr;
  int (*get_bool)(Handle, int index, int code) = nullptr;
  int (*get_int)(Handle, int index, int code) = nullptr;
  std::uint32_t (*get_dword)(Handle, int index, int code) = nullptr;
  const char16_t* (*get_string)(Handle, int index, int code) = nullptr;
  void (*free_string)(const char16_t*) = nullptr;
  virtual ~CdiLibrary() = default;
};

// The loaded library, or null when it is absent (always, on Linux).
std::unique_ptr<CdiLibrary> LoadCdiLibrary();

}  // namespace vantorix::platform
