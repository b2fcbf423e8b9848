#pragma once
// Inputs for the model files, whose valid form is a long exact layout that
// mutation alone seldom reaches: an input whose first byte is odd is a list
// of changes to a valid file (each four bytes: a little-endian offset of
// three bytes, taken modulo the file's length, and the byte to put there;
// a final shorter piece cuts the file to its offset), any other input is the
// file as it is after that first byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorix::fuzz {

inline std::string ModelFileInput(std::string_view input, const std::string& valid) {
  if (input.empty()) return {};
  const bool overlay = (static_cast<unsigned char>(input.front()) & 1) != 0;
  input.remove_prefix(1);
  if (!overlay || valid.empty()) return std::string(input);
  std::string file = valid;
  while (!input.empty()) {
    std::size_t offset = 0;
    const std::size_t bytes = input.size() < 3 ? input.size() : 3;
    for (std::size_t i = 0; i < bytes; ++i) offset |= std::size_t{static_cast<unsigned char>(input[i])} << (8 * i);
    if (input.size() < 4) {
      file.resize(offset % (file.size() + 1));
      break;
    }
    file[offset % file.size()] = input[3];
    input.remove_prefix(4);
  }
  return file;
}

}  // namespace vantorix::fuzz
