/*
 * Computes a SHA-256 or MD5 digest piece by piece through OpenSSL. The constructor starts it,
 * Update may follow as often as needed, and FinalHex ends it once. ok_ carries a failure from step
 * to step, so callers need only check FinalHex for an empty string.
 */
#include "Platform/file_digest.h"

#include <openssl/evp.h>

namespace vantorix::platform {

struct Digest::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() {
    if (ctx != nullptr) EVP_MD_CTX_free(ctx);
  }
};

Digest::Digest(DigestKind kind) : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) return;
  const EVP_MD* md = kind == DigestKind::kSha256 ? EVP_sha256() : EVP_md5();
  ok_ = EVP_DigestInit_ex(context_->ctx, md, nullptr) == 1;
}

// Defined here because destroying the context needs the full Context type.
Digest::~Digest() = default;

void Digest::Update(std::span<const std::byte> bytes) {
  if (!ok_ || bytes.empty()) return;
  ok_ = EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) == 1;
}

void Digest::Update(std::string_view text) {
  Update(std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

std::string Digest::FinalHex() {
  if (!ok_) return {};
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Cleared before finishing, so a second FinalHex returns empty and a later Update does nothing.
  ok_ = false;  // one use only
  if (EVP_DigestFinal_ex(context_->ctx, value, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xA3 gives "a3".
    hex.push_back(kHex[value[i] >> 4]);
    hex.push_back(kHex[value[i] & 0x0F]);
  }
  return hex;
}

}  // namespace vantorix::platform
