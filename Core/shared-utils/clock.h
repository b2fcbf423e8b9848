#pragma once
// The one time source of the service. Intervals, schedules, time-outs and
// back-offs read SteadyNow (it never goes back and ignores changes to the
// system time); record time stamps read WallNow. A component takes a
// `const Clock&` (or a pointer in an options struct) that defaults to
// SystemClock(); a test hands it a ManualClock and advances it, so hours of
// schedule pass in microseconds.
//
// Thread safety: every member of both clocks may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

namespace Vantorix {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime SteadyNow() const = 0;
  virtual WallTime WallNow() const = 0;

  // The steady reading as nanoseconds since the steady clock's epoch.
  std::int64_t SteadyNanoseconds() const;
  // The wall reading as whole seconds since 1970-01-01 UTC.
  std::int64_t UnixSeconds() const;
  // The wall reading as whole milliseconds since 1970-01-01 UTC.
  std::int64_t UnixMilliseconds() const;
  // The wall reading broken down in local time (localtime_r); all zero when
  // it cannot be converted.
  std::tm LocalNow() const;
  // Any time in whole seconds since 1970-01-01 UTC broken down in local time
  // (localtime_r); all zero when it cannot be converted.
  static std::tm LocalTime(std::int64_t unix_seconds);

  // Waits on cv, whose mutex the lock holds, until ready() is true or the
  // steady reading reaches deadline; the result of ready() at the end. The
  // machine's clock waits as condition_variable::wait_until does; a
  // ManualClock's waiter also wakes soon after the clock is advanced.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                         const std::function<bool()>& ready) const;
};

// The machine's steady and system clocks; lives for the whole process.
const Clock& SystemClock();

// A clock that moves only when told. Both readings start far from their
// epochs (steady at 1000 h, wall at 2023-11-14 22:13:20 UTC unless given), so
// code that treats zero as "never" behaves as on a real machine.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(WallTime wall_start);

  SteadyTime SteadyNow() const override;
  WallTime WallNow() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                 const std::function<bool()>& ready) const override;

  // Moves both readings forward together; a negative step is ignored.
  void Advance(std::chrono::nanoseconds step);
  // Sets the wall reading alone, as a user or a time sync does; the steady
  // reading stays where it is.
  void SetWall(WallTime wall);

 private:
  std::atomic<std::int64_t> steady_ns_;
  std::atomic<std::int64_t> wall_ns_;
};

}  // namespace Vantorix
