#pragma once
// The disks' figures of each engine batch, measured over the batch's own
// interval: the time since the previous batch.
//
// The disk task that fills the user's snapshot runs when the active view asks
// for it (about once a minute otherwise) and measures over its own interval.
// The engine judges each batch on its own, so every batch carries a reading
// of every disk over exactly its stretch of time: a five-second burst is one
// five-second reading, a fault shows in every batch while it lasts, and the
// first batch after it shows the disk calm. Usage and temperature change
// slowly; they come from the latest disk task's reading.
//
// One read of /proc/diskstats per batch; the disks' names (kernel name to
// device_id) are listed again only after a new disk task reading came in.
// Used by the collector thread alone; not thread-safe.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/engine_feed.h"
#include "Core/hardware-monitoring/drive_names.h"
#include "Core/shared-utils/clock.h"
#include "Platform/proc_system.h"
#include "proto/messages_fwd.h"

namespace vantorix::service {

class EngineDiskMeter {
 public:
  using ListDisks = std::function<std::vector<hardware::DiskDriveName>()>;

  // clock: read for each batch's interval; must outlive the meter.
  explicit EngineDiskMeter(const Vantorix::Clock* clock = &Vantorix::SystemClock(),
                           ListDisks list_disks = hardware::ListDiskDriveNames);

  // A new disk task reading went into the collector's snapshot.
  void NoteDiskReading(const TelemetrySnapshot& disk_snapshot);

  // For one engine batch: each disk of the latest disk task reading, in its
  // order, with its figures since the previous call. Empty on the first
  // call, before any disk task reading, and when /proc/diskstats cannot be
  // read; a disk gone from /proc/diskstats, or whose counters went back, is
  // left out.
  std::vector<EngineDiskFigures> TakeForBatch();

 private:
  struct SlowFigures {
    std::string device_id;
    double usage_percent = 0;
    double temperature_celsius = 0;
  };

  const Vantorix::Clock* clock_;
  ListDisks list_disks_;
  std::vector<SlowFigures> disks_;                      // the latest disk task reading's disks
  bool names_stale_ = false;                            // a reading came in since the names were listed
  std::map<std::string, std::string> kernel_names_;     // device_id to kernel name
  std::map<std::string, platform::DiskStat> previous_;  // by kernel name
  Vantorix::Clock::SteadyTime previous_time_{};
  bool has_previous_ = false;
};

}  // namespace vantorix::service
