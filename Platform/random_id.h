#pragma once
// Random identifiers: 16 bytes from the kernel's random source as 32
// lower-case hexadecimal characters, the form of the database's text keys.
// Unlike a clock reading, such an id never repeats after a reboot.
// Thread-safe; never throws.

#include <string>

namespace vantorix::platform {

std::string RandomHexId();

}  // namespace vantorix::platform
