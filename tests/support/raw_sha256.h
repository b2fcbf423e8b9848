#pragma once
// The SHA-256 of some bytes as its 32 raw bytes, the form a feed manifest
// carries.
#include <cstddef>
#include <string>

#include "Platform/file_digest.h"

namespace vantorix::testing {

inline std::string RawSha256(const std::string& bytes) {
  platform::Digest digest(platform::DigestKind::kSha256);
  digest.Update(bytes);
  const std::string hex = digest.FinalHex();
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return raw;
}

}  // namespace vantorix::testing
