#include "Bridge/browser/http-server/request_workers.h"

#include "Platform/thread_name.h"

namespace vantorix::service {

RequestWorkers::RequestWorkers(std::size_t max_workers, std::chrono::milliseconds idle_exit, std::string thread_name)
    : max_workers_(max_workers), idle_exit_(idle_exit), thread_name_(std::move(thread_name)) {}

RequestWorkers::~RequestWorkers() { Shutdown(std::chrono::milliseconds(0), {}); }

bool RequestWorkers::TrySubmit(std::function<void()> task) {
  JoinExited();
  std::lock_guard lock(mutex_);
  if (shut_down_ || in_flight_ >= max_workers_) return false;
  // A new worker only when every worker has a task; otherwise one that is
  // waiting, or one just done with its task, takes it (in_flight_ never
  // exceeds the number of workers that can exist).
  if (in_flight_ >= threads_.size() && threads_.size() < max_workers_) {
    const int id = next_id_++;
    try {
      threads_.emplace(id, std::thread([this, id] { WorkerLoop(id); }));
    } catch (...) {
      if (threads_.empty()) return false;  // nobody could ever take it
    }
  }
  queue_.push_back(std::move(task));
  ++in_flight_;
  work_ready_.notify_one();
  return true;
}

void RequestWorkers::WorkerLoop(int id) {
  platform::SetCurrentThreadName(thread_name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool woken = work_ready_.wait_for(lock, idle_exit_, [this] { return shut_down_ || !queue_.empty(); });
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks catch their own failures; this only keeps the worker alive.
      }
      task = nullptr;  // release what the task held before counting it done
      lock.lock();
      if (--in_flight_ == 0) all_done_.notify_all();
      continue;
    }
    if (shut_down_ || !woken) break;
  }
  // Hand this thread's handle over to be joined; Shutdown may already have
  // taken it.
  if (auto self = threads_.find(id); self != threads_.end()) {
    exited_.push_back(std::move(self->second));
    threads_.erase(self);
  }
}

void RequestWorkers::JoinExited() {
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mutex_);
    exited.swap(exited_);
  }
  for (auto& thread : exited) thread.join();
}

void RequestWorkers::Shutdown(std::chrono::milliseconds grace, const std::function<void()>& on_overdue) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    shut_down_ = true;
    work_ready_.notify_all();
    const bool done = all_done_.wait_for(lock, grace, [this] { return in_flight_ == 0; });
    if (!done && on_overdue) {
      lock.unlock();
      on_overdue();
      lock.lock();
    }
    for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
    threads_.clear();
  }
  for (auto& thread : threads) thread.join();
  JoinExited();
}

std::size_t RequestWorkers::InFlight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t RequestWorkers::Workers() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace vantorix::service
