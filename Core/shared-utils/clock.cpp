/*
 * Supplies the machine's clock and a hand-driven one behind the same interface. The conversions in
 * Clock are built on the virtual SteadyNow and WallNow, so they follow a ManualClock without being
 * overridden. ManualClock keeps its readings in two separate atomics, so a thread that reads both
 * during an Advance may see one moved and the other not yet.
 */
#include "Core/shared-utils/clock.h"

namespace Vantorix {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

class SystemClockImpl final : public Clock {
 public:
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

// The LL suffix makes the whole product 64-bit: 3.6e15 ns, far below the limit of about 9.2e18.
constexpr std::int64_t kManualSteadyStartNs = 1000LL * 3600 * 1'000'000'000;
constexpr std::int64_t kManualWallStartSeconds = 1'700'000'000;
constexpr auto kManualWaitPoll = std::chrono::milliseconds(2);

}  // namespace

std::int64_t Clock::SteadyNanoseconds() const {
  return duration_cast<nanoseconds>(SteadyNow().time_since_epoch()).count();
}

std::int64_t Clock::UnixSeconds() const {
  return duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

std::int64_t Clock::UnixMilliseconds() const {
  return duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch()).count();
}

std::tm Clock::LocalNow() const { return LocalTime(UnixSeconds()); }

std::tm Clock::LocalTime(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Resets the fields on failure, so a caller gets zeros and not a partly filled result.
  if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};
  return tm;
}

bool Clock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                      const std::function<bool()>& ready) const {
  return cv.wait_until(lock, deadline, ready);
}

const Clock& SystemClock() {
  // Built on first use, which C++ makes thread-safe, so other static objects may call this during
  // their own initialization.
  static const SystemClockImpl clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(kManualWallStartSeconds))) {}

ManualClock::ManualClock(WallTime wall_start)
    : steady_ns_(kManualSteadyStartNs), wall_ns_(duration_cast<nanoseconds>(wall_start.time_since_epoch()).count()) {}

Clock::SteadyTime ManualClock::SteadyNow() const {
  return SteadyTime(duration_cast<std::chrono::steady_clock::duration>(nanoseconds(steady_ns_.load())));
}

Clock::WallTime ManualClock::WallNow() const {
  return WallTime(duration_cast<std::chrono::system_clock::duration>(nanoseconds(wall_ns_.load())));
}

bool ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                            const std::function<bool()>& ready) const {
  // Advance cannot take the waiter's mutex, so it cannot notify without a
  // race: the waiter tests the condition and the clock again after every
  // short real pause instead (so it also sees a change made without a
  // notification, and a notification can never be lost).
  while (!ready()) {
    // Asks once more at the deadline, so a condition that came true since the loop's test is not
    // reported as a time-out.
    if (SteadyNow() >= deadline) return ready();
    cv.wait_for(lock, kManualWaitPoll);
  }
  return true;
}

void ManualClock::Advance(std::chrono::nanoseconds step) {
  if (step.count() <= 0) return;
  steady_ns_.fetch_add(step.count());
  wall_ns_.fetch_add(step.count());
}

void ManualClock::SetWall(WallTime wall) {
  wall_ns_.store(duration_cast<nanoseconds>(wall.time_since_epoch()).count());
}

}  // namespace Vantorix
