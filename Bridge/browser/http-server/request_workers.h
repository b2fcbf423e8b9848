#pragma once
// A bounded pool of request workers. A task is taken only when a worker is
// free or another may be started (at most max_workers), never queued behind
// busy ones: the caller answers "busy" at once instead. Workers are started on
// demand and end after idle_exit without work, so a quiet server holds few
// threads. Every thread is owned and joined; none outlives the pool.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorix::service {

class RequestWorkers {
 public:
  RequestWorkers(std::size_t max_workers, std::chrono::milliseconds idle_exit, std::string thread_name);
  ~RequestWorkers();
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // False when every worker is busy, the pool is shut down or no thread could
  // be started; the task was then not taken. A task must not throw.
  bool TrySubmit(std::function<void()> task);

  // Takes no more tasks; waits up to grace for the tasks taken to finish,
  // calls on_overdue (once, when some are still running) so the caller can cut
  // them short, then joins every worker.
  void Shutdown(std::chrono::milliseconds grace, const std::function<void()>& on_overdue);

  // Tasks taken and not yet finished.
  std::size_t InFlight() const;
  // Worker threads alive.
  std::size_t Workers() const;

 private:
  void WorkerLoop(int id);
  void JoinExited();  // called with mutex_ not held

  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_exit_;
  const std::string thread_name_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;       // a task was queued, or shut-down
  std::condition_variable all_done_;         // in_flight_ reached 0
  std::deque<std::function<void()>> queue_;  // guarded by mutex_: taken, not yet started
  std::map<int, std::thread> threads_;       // guarded by mutex_
  std::vector<std::thread> exited_;          // guarded by mutex_: ended, to be joined
  std::size_t in_flight_ = 0;                // guarded by mutex_: queued + running
  int next_id_ = 0;                          // guarded by mutex_
  bool shut_down_ = false;                   // guarded by mutex_
};

}  // namespace vantorix::service
