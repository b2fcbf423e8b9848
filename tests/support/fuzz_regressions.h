#pragma once
// The inputs a fuzz target found failing and that are kept as regression
// cases (tests/fixtures/fuzz-regressions/<target>/): their file names, and
// their bytes.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/fixture_file.h"

namespace vantorix::testing {

inline std::vector<std::string> FuzzRegressionNames(const std::string& target) {
  std::vector<std::string> names;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(VANTORIX_FIXTURES_DIR) / "fuzz-regressions" / target;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ReadFuzzRegression(const std::string& target, const std::string& name) {
  return ReadFixture("fuzz-regressions/" + target + "/" + name);
}

}  // namespace vantorix::testing
