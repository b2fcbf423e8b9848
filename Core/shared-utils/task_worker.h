#pragma once
// One long-lived thread that runs queued tasks in order, in place of a new
// thread for every task (std::async): a collector that hands off a part of
// every cycle pays for one thread for its life, not one per cycle.
//
// The thread starts with the first task. Stop (and the destructor) runs what
// is queued, then joins; a task submitted after Stop runs at once on the
// caller's thread, so no future is ever left without its result.
// Thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace Vantorix {

class TaskWorker {
 public:
  // thread_name: the name the thread carries (at most 15 bytes are kept).
  explicit TaskWorker(std::string thread_name) : thread_name_(std::move(thread_name)) {}
  ~TaskWorker() { Stop(); }
  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  // Queues the task; its result, or what it threw, comes through the future.
  template <typename Task>
  std::future<std::invoke_result_t<Task>> Submit(Task task) {
    auto packaged = std::make_shared<std::packaged_task<std::invoke_result_t<Task>()>>(std::move(task));
    auto result = packaged->get_future();
    if (!Enqueue([packaged] { (*packaged)(); })) (*packaged)();
    return result;
  }

  // Runs the queued tasks, then ends the thread. Idempotent.
  void Stop();

 private:
  // False once stopped (or when the thread cannot be made): the caller runs it.
  bool Enqueue(std::function<void()> task);
  void Run();

  const std::string thread_name_;
  std::mutex mutex_;  // guards queue_, stopping_ and the start of thread_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace Vantorix
