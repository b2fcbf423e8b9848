#include "Core/service-engine/worker_wake.h"

#include <condition_variable>
#include <mutex>

namespace Vantorix {
namespace {

struct Wake {
  std::mutex mutex;  // guards woken
  std::condition_variable cv;
  bool woken = false;
};

Wake& WakeState() {
  static Wake* wake = new Wake();  // never destroyed: detached threads may still sleep at exit
  return *wake;
}

}  // namespace

void WorkerSleep(std::chrono::steady_clock::duration duration) {
  Wake& w = WakeState();
  const auto until = std::chrono::steady_clock::now() + duration;
  std::unique_lock lock(w.mutex);
  w.cv.wait_until(lock, until, [&w] { return w.woken; });
}

void WakeWorkers() {
  Wake& w = WakeState();
  {
    std::lock_guard lock(w.mutex);
    w.woken = true;
  }
  w.cv.notify_all();
}

}  // namespace Vantorix
