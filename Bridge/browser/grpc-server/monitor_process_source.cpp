/*
 * Asks the hardware monitor for its top processes by one resource and copies each entry into the
 * database's record type, keeping the monitor's order. The CPU, memory and GPU lists share one
 * monitor call chosen by a view number, while network and disk have calls of their own.
 */
#include "Bridge/browser/grpc-server/monitor_process_source.h"

namespace vantorix::service {
namespace {

using Vantorix::Database::TopProcessRecord;

std::vector<TopProcessRecord> ToRecords(const std::vector<hardware::ProcessInfo>& list) {
  std::vector<TopProcessRecord> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    TopProcessRecord r;
    r.pid = p.pid;
    r.name = p.name;
    r.executable_path = p.executable_path;
    r.cpu_percent = p.cpu_percent;
    r.memory_mb = p.memory_mb;
    r.gpu_percent = p.gpu_percent;
    r.disk_bytes_per_sec = p.disk_io_bytes_per_sec;
    r.network_bytes_per_sec = p.network_io_bytes_per_sec;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<TopProcessRecord> MonitorProcessSource::GetTopCpuProcesses(std::size_t count) {
  return ToRecords(monitor_->GetTopProcesses(0, count));
}
// The monitor's view numbers do not follow the order of these methods: 0 is CPU, 1 is GPU and 2 is
// memory.
std::vector<TopProcessRecord> MonitorProcessSource::GetTopMemoryProcesses(std::size_t count) {
  return ToRecords(monitor_->GetTopProcesses(2, count));
}
std::vector<TopProcessRecord> MonitorProcessSource::GetTopGpuProcesses(std::size_t count) {
  return ToRecords(monitor_->GetTopProcesses(1, count));
}
std::vector<TopProcessRecord> MonitorProcessSource::GetTopNetworkProcesses(std::size_t count) {
  return ToRecords(monitor_->GetTopNetworkProcesses(count));
}
std::vector<TopProcessRecord> MonitorProcessSource::GetTopDiskProcesses(std::size_t count) {
  return ToRecords(monitor_->GetTopDiskProcesses(count));
}

}  // namespace vantorix::service
