/*
 * Gets disk rates by comparing two successive reads of the kernel's counters. NoteDiskReading
 * keeps the slow figures and marks the names stale; TakeForBatch joins each of those disks by
 * device_id to a kernel name, and by that name to the earlier and the current counters. Each call
 * to TakeForBatch replaces the baseline, so an extra call between batches would shorten the next
 * batch's interval.
 */
#include "Bridge/browser/grpc-server/engine_disk_meter.h"

#include <utility>

#include "Core/hardware-monitoring/disk_rates.h"
#include "Core/shared-utils/elapsed.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {

// A null clock falls back to the system clock, so clock_ can be used without a check.
EngineDiskMeter::EngineDiskMeter(const Vantorix::Clock* clock, ListDisks list_disks)
    : clock_(clock != nullptr ? clock : &Vantorix::SystemClock()), list_disks_(std::move(list_disks)) {}

void EngineDiskMeter::NoteDiskReading(const TelemetrySnapshot& disk_snapshot) {
  disks_.clear();
  for (const StorageTelemetry& disk : disk_snapshot.storage_devices()) {
    disks_.push_back({disk.device_id(), disk.usage_percent(), disk.temperature_celsius()});
  }
  // Listing waits for the next batch, so several readings between two batches cost one listing.
  names_stale_ = true;
}

std::vector<EngineDiskFigures> EngineDiskMeter::TakeForBatch() {
  std::vector<EngineDiskFigures> figures;
  const Vantorix::Clock::SteadyTime now = clock_->SteadyNow();
  const std::optional<std::vector<platform::DiskStat>> stats = platform::ReadDiskStats();
  // A failed read drops the baseline too. The next successful read then only sets a new one and
  // returns nothing, so no figure spans more than one batch's interval.
  if (!stats) {
    has_previous_ = false;
    previous_.clear();
    return figures;
  }
  std::map<std::string, platform::DiskStat> current;
  for (const platform::DiskStat& stat : *stats) current.emplace(stat.device, stat);
  // This comes before the baseline check, so even the first batch, which returns no figures,
  // prepares the names for the second.
  if (names_stale_ && list_disks_) {
    kernel_names_.clear();
    for (const hardware::DiskDriveName& disk : list_disks_()) kernel_names_[disk.device_id] = disk.kernel_name;
    names_stale_ = false;
  }
  if (has_previous_) {
    const std::int64_t interval_ms = Vantorix::WholeMilliseconds(now - previous_time_);
    for (const SlowFigures& disk : disks_) {
      const auto name = kernel_names_.find(disk.device_id);
      if (name == kernel_names_.end()) continue;
      const auto after = current.find(name->second);
      const auto before = previous_.find(name->second);
      if (after == current.end() || before == previous_.end()) continue;
      const std::optional<hardware::DiskRates> rates =
          hardware::ComputeDiskRates(before->second, after->second, interval_ms);
      if (!rates) continue;
      EngineDiskFigures f;
      f.device_id = disk.device_id;
      f.usage_percent = disk.usage_percent;
      f.temperature_celsius = disk.temperature_celsius;
      f.read_speed_mbps = rates->read_mbps;
      f.write_speed_mbps = rates->write_mbps;
      f.io_throughput_mbps = rates->read_mbps + rates->write_mbps;
      f.queue_length = static_cast<double>(rates->queue_length);
      f.response_time_ms = rates->average_response_time_ms;
      f.active_time_percent = rates->active_time_percent;
      f.average_queue_length = rates->average_queue_length;
      figures.push_back(std::move(f));
    }
  }
  // The baseline moves on even when no disk gave figures. With reads at 0, 5 and 10 seconds, the
  // second call covers 0 to 5 and the third 5 to 10.
  previous_ = std::move(current);
  previous_time_ = now;
  has_previous_ = true;
  return figures;
}

}  // namespace vantorix::service
