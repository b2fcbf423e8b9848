// The crash log goes to the data folder, never the process's current folder,
// which for a daemon is "/" and may belong to anyone.

#include "Bridge/browser/grpc-server/crash_log.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "Core/shared-utils/local_time.h"
#include "Core/shared-utils/program_data.h"

namespace vantorix::service {

void WriteCrashLog(const std::string& context, const std::exception* error) {
  try {
    std::string line = "[" + Vantorix::FormatLocalNow(Vantorix::LocalTimeStyle::kDateTime) + "] " + context;
    std::string tail = error ? std::string(" - Exception: ") + error->what() : std::string();

    const std::filesystem::path folder = Vantorix::CrashDumpFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder / "Vantorix_crash.log", std::ios::app);
    if (out) out << line << tail << '\n';
    std::cerr << "[CRASH] " << context << tail << std::endl;
  } catch (...) {
    try {
      std::cerr << "[FATAL] Failed to log crash info: " << context << std::endl;
    } catch (...) {
    }
  }
}

}  // namespace vantorix::service
