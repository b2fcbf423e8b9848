/*
 * Adapts a hardware monitor to the interface through which the database asks for top processes,
 * holding only a pointer to the monitor.
 */
#pragma once
// The hardware monitor's process views as the database's alert capture reads
// them (TopProcessSource).

#include "Core/database/top_process_source.h"
#include "Core/hardware-monitoring/hardware_monitor.h"

namespace vantorix::service {

class MonitorProcessSource final : public Vantorix::Database::TopProcessSource {
 public:
  explicit MonitorProcessSource(hardware::HardwareMonitor* monitor) : monitor_(monitor) {}
  std::vector<Vantorix::Database::TopProcessRecord> GetTopCpuProcesses(std::size_t count) override;
  std::vector<Vantorix::Database::TopProcessRecord> GetTopMemoryProcesses(std::size_t count) override;
  std::vector<Vantorix::Database::TopProcessRecord> GetTopGpuProcesses(std::size_t count) override;
  std::vector<Vantorix::Database::TopProcessRecord> GetTopNetworkProcesses(std::size_t count) override;
  std::vector<Vantorix::Database::TopProcessRecord> GetTopDiskProcesses(std::size_t count) override;

 private:
  // Borrowed, not owned: the monitor must outlive this object. The methods dereference it
  // directly, so the constructor must be given a non-null pointer.
  hardware::HardwareMonitor* monitor_;
};

}  // namespace vantorix::service
