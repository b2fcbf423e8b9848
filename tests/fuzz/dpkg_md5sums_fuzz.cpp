// A package's md5sums file, with the path looked up after a NUL byte.
#include "Platform/dpkg_database.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [sums, path] = vantorix::fuzz::SplitAtNul(vantorix::fuzz::AsText(data, size));
  if (path.empty()) path = "usr/bin/goodtool";
  (void)vantorix::platform::FindMd5sumsEntry(sums, path);
  return 0;
}
