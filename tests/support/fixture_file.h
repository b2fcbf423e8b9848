#pragma once
// Reads a file of tests/fixtures into a string (empty when it cannot be read).

#include <fstream>
#include <sstream>
#include <string>

#include "support/build_paths.h"

namespace vantorix::testing {

inline std::string ReadFixture(const std::string& relative) {
  std::ifstream in(std::string(VANTORIX_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vantorix::testing
