// The package check of the process security checker (is this file a
// packaged one, unchanged?), on a worker thread of its own as the checker
// runs it: one check of an unpackaged file (every list read) and one of a
// packaged file an iteration. Against a package database with a 7 MB file
// list (a cloud SDK's holds 4), for the time; and against this machine's own,
// where what the checks leave behind shows: counter anon_left_kib, the
// anonymous memory the process holds after the checks beyond what it held
// before them. Goal: under 1 MiB left behind. Reading each list whole left
// 8 MiB in the thread's heap on a machine with such a list (7,984 KiB
// against 328 read line by line) and took 71 ms an iteration on the
// fixture, against 5.
//
//   build/bench/package_check_bench --benchmark_counters_tabular=true
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "Platform/dpkg_database.h"
#include "Platform/paths.h"

namespace {

namespace platform = vantorix::platform;

double AnonymousKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8));
  }
  return 0.0;
}

// A system root whose dpkg database lists 200,000 files of one package and
// one file, present, of another.
std::filesystem::path MakeFixture() {
  const auto root = std::filesystem::temp_directory_path() / ("vantorix-bench-dpkg-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto info = root / "var/lib/dpkg/info";
  std::filesystem::create_directories(info);
  std::filesystem::create_directories(root / "usr/bin");
  std::ofstream(root / "var/lib/dpkg/status") << "Package: sdk\nStatus: install ok installed\nVersion: 1\n\n"
                                                 "Package: tool\nStatus: install ok installed\nVersion: 2\n"
                                                 "Maintainer: Debian Tools <tools@lists.debian.org>\n";
  {
    std::ofstream list(info / "sdk.list");
    for (int i = 0; i < 200000; ++i) list << "/usr/lib/sdk/platform/module-" << i << ".py\n";
  }
  std::ofstream(root / "usr/bin/tool") << "tool";
  std::ofstream(info / "tool.list") << "/usr/bin/tool\n";
  // Any checksum will do: the check reads and hashes the file either way.
  std::ofstream(info / "tool.md5sums") << "00000000000000000000000000000000  usr/bin/tool\n";
  return root;
}

void Check(benchmark::State& state, const std::filesystem::path& root, const char* unpackaged, const char* packaged) {
  platform::SetSystemRoot(root);
  const double before = AnonymousKib();
  for (auto _ : state) {
    std::thread([&] {
      benchmark::DoNotOptimize(platform::VerifyPackageProvenance(unpackaged, [] { return true; }));
      benchmark::DoNotOptimize(platform::VerifyPackageProvenance(packaged, [] { return true; }));
    }).join();
  }
  state.counters["anon_left_kib"] = AnonymousKib() - before;
  platform::SetSystemRoot("/");
}

void BM_PackageCheckLargeList(benchmark::State& state) {
  const auto root = MakeFixture();
  Check(state, root, "/home/user/Downloads/tool", "/usr/bin/tool");
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PackageCheckLargeList)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_PackageCheckThisMachine(benchmark::State& state) {
  Check(state, "/", "/home/user/Downloads/tool", "/usr/bin/ls");
}
BENCHMARK(BM_PackageCheckThisMachine)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
