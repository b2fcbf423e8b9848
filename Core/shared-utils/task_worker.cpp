/*
 * Feeds a mutex-guarded queue to one thread started on demand; after Stop, new work is refused and
 * Run drains the queue before it returns.
 */
#include "Core/shared-utils/task_worker.h"

#include <system_error>

#include "Platform/thread_name.h"

namespace Vantorix {

bool TaskWorker::Enqueue(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

void TaskWorker::Run() {
  vantorix::platform::SetCurrentThreadName(thread_name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Released so that other threads, or the task itself, can enqueue meanwhile.
    lock.unlock();
    task();  // a packaged task: what it throws goes to its future
    lock.lock();
  }
}

void TaskWorker::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Moved out so a later Stop finds nothing to join; joining under mutex_ would deadlock, as Run
    // needs it.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace Vantorix
