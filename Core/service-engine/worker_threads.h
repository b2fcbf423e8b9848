#pragma once
// The periodic workers' threads, kept by StartServices and joined in start
// order. A thread that cannot be created is logged and reported to the
// caller, which stops the service in order; the threads already running are
// joined as usual, so no joinable thread is ever destroyed.

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Vantorix {

// The thread name of a worker: "SOFTWARE_MONITOR" -> "vx-software-mon"
// (lower case, '-' for '_', cut to the kernel's 15 bytes).
std::string WorkerThreadName(const std::string& worker);

class WorkerThreads {
 public:
  // Makes one thread; tests inject one that fails.
  using Spawn = std::function<std::thread(std::function<void()>)>;

  explicit WorkerThreads(Spawn spawn = {});
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // False (after an ERROR record) when the thread could not be created.
  bool Start(const std::string& name, std::function<void()> body);
  // Joins every started thread, in start order.
  void JoinAll();
  std::size_t Running() const { return threads_.size(); }

 private:
  Spawn spawn_;
  std::vector<std::thread> threads_;
};

}  // namespace Vantorix
