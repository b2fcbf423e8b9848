#pragma once
// Message digests (SHA-256, MD5) through OpenSSL EVP, fed block by block.
// One Digest object per thread; it never throws.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vantorix::platform {

enum class DigestKind { kSha256, kMd5 };

class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // False once any step has failed; Update then does nothing and FinalHex is empty.
  bool Ok() const { return ok_; }
  void Update(std::span<const std::byte> bytes);
  void Update(std::string_view text);
  // Lower-case hexadecimal digest (64 digits for SHA-256, 32 for MD5), or
  // empty after a failure. The object cannot be reused afterwards.
  std::string FinalHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool ok_ = false;
};

}  // namespace vantorix::platform
