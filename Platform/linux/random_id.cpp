/*
 * Builds a 32-digit lower-case hex id from 16 random bytes.
 */
#include "Platform/random_id.h"

#include <sys/random.h>

#include <cstdint>
#include <random>

namespace vantorix::platform {

std::string RandomHexId() {
  std::uint8_t bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // After a short fill, the fallback rewrites the whole array, including bytes already obtained.
  if (filled < sizeof(bytes)) {
    // getrandom is missing (very old kernels): the library's nondeterministic source.
    std::random_device device;
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(device());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (std::uint8_t byte : bytes) {
    // High nibble first: 0x3F becomes "3f", and small bytes keep their leading zero.
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 0xF]);
  }
  return id;
}

}  // namespace vantorix::platform
