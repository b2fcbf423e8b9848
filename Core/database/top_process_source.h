#pragma once
// What the alert capture reads of the running processes: five top lists.
// The hardware monitor (or an adapter around it) implements this and hands
// itself to DbOperationsHandler::SetHardwareMonitor; before it is destroyed
// its owner calls SetHardwareMonitor(nullptr), which waits for a capture in
// progress. Implementations copy their views under their own lock and must
// not call into the database facade from these getters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantorix::Database {

struct TopProcessRecord {
  std::uint32_t pid = 0;
  std::string name;
  std::string executable_path;  // may be empty
  double cpu_percent = 0.0;
  std::uint64_t memory_mb = 0;
  double gpu_percent = 0.0;
  double disk_bytes_per_sec = 0.0;
  double network_bytes_per_sec = 0.0;  // received plus sent
};

class TopProcessSource {
 public:
  virtual ~TopProcessSource() = default;
  virtual std::vector<TopProcessRecord> GetTopCpuProcesses(std::size_t count) = 0;
  virtual std::vector<TopProcessRecord> GetTopMemoryProcesses(std::size_t count) = 0;
  virtual std::vector<TopProcessRecord> GetTopGpuProcesses(std::size_t count) = 0;
  virtual std::vector<TopProcessRecord> GetTopNetworkProcesses(std::size_t count) = 0;
  virtual std::vector<TopProcessRecord> GetTopDiskProcesses(std::size_t count) = 0;
};

}  // namespace Vantorix::Database
