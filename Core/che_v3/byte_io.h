#pragma once
// Little-endian fields of the network files: a writer that appends to a
// string and a reader that never reads past its bytes. A string is an
// unsigned 64-bit byte count and that many bytes, no terminator.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace Vantorix::CHE::V3 {

static_assert(std::endian::native == std::endian::little,
              "the network files are little-endian and are written as the memory holds them");

class ByteWriter {
 public:
  template <typename T>
  void Put(T value) {
    static_assert(std::is_arithmetic_v<T>);
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  void PutString(std::string_view text) {
    Put<std::uint64_t>(text.size());
    out_.append(text);
  }
  std::string& Bytes() { return out_; }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  template <typename T>
  bool Get(T& value) {
    static_assert(std::is_arithmetic_v<T>);
    if (Remaining() < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  // A string of at most max_bytes.
  bool GetString(std::string& text, std::uint64_t max_bytes) {
    std::uint64_t size = 0;
    if (!Get(size) || size > max_bytes || size > Remaining()) return false;
    text.assign(bytes_.data() + at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return true;
  }
  // Whether count records of at least min_bytes each could still follow.
  bool Fits(std::uint64_t count, std::uint64_t min_bytes) const { return count <= Remaining() / min_bytes; }
  std::size_t Remaining() const { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace Vantorix::CHE::V3
