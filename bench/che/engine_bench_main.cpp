// The main of the engine benchmarks: each runs below a temporary platform
// root of its own, with the engine category at the template's TRACE, as the
// service starts it.

#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/paths.h"

int main(int argc, char** argv) {
  using namespace Vantorix;
  char pattern[] = "/tmp/vantorix-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  vantorix::platform::SetPlatformRoot(root);
  Logger::GetInstance().SetLogDirectory(DataFolder());
  Logger::GetInstance().SetCategoryLevel(CHE_ENGINE, LogLevel::TRACE);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
