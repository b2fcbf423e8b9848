#pragma once
// Whether the collector's engine batch carries the disks' rows.

namespace vantorix::service {

// Whether an engine batch carries the disks' rows: only when a disk reading
// new since the previous batch came in. The collector repeats its last disk
// reading into every snapshot the user sees; a batch that got that same
// reading again would count one measurement as several samples.
class DiskReadingFreshness {
 public:
  // A new disk reading went into the collector's snapshot.
  void NoteReading() { fresh_ = true; }
  // For one engine batch: whether a reading came in since the previous one.
  bool TakeForBatch() {
    const bool fresh = fresh_;
    fresh_ = false;
    return fresh;
  }

 private:
  bool fresh_ = false;
};

}  // namespace vantorix::service
