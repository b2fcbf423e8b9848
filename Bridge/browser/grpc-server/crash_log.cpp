// WriteCrashLog: the record left when the service object cannot start. It goes
// to the data folder (never the process's current folder, which for a daemon
// is "/" and may belong to anyone).

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/shared-utils/program_data.h"

namespace vantorix::service {

void WriteCrashLog(const std::string& context, const std::exception* error) {
  try {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&t, &local);
    char time_text[32] = {};
    std::strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string("[") + time_text + "] " + context;
    std::string tail = error ? std::string(" - Exception: ") + error->what() : std::string();

    const std::filesystem::path folder = Vantorix::GetProgramDataPath("Vantorix\\crash-dumps");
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
