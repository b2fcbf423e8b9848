/*
 * Starts named worker threads through a replaceable spawn function and keeps them until JoinAll,
 * which the destructor also runs. The thread list has no lock, so calls on one object must not
 * overlap. JoinAll blocks until each body returns, so the workers must be told to end first.
 */
#include "Core/service-engine/worker_threads.h"

#include <exception>

#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"

namespace Vantorix {

std::string WorkerThreadName(const std::string& worker) {
  std::string name = "vx-";
  for (const char c : worker) name += c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name.size() > vantorix::platform::kMaxThreadNameLength) name.resize(vantorix::platform::kMaxThreadNameLength);
  return name;
}

WorkerThreads::WorkerThreads(Spawn spawn) : spawn_(std::move(spawn)) {
  if (!spawn_) spawn_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  // Room made in advance: a new thread must never be dropped by a failed push.
  threads_.reserve(16);
}

WorkerThreads::~WorkerThreads() { JoinAll(); }

bool WorkerThreads::Start(const std::string& name, std::function<void()> body) {
  try {
    // Grows the list before the thread exists. Were push_back to fail afterwards, a joinable
    // std::thread would be destroyed, which calls std::terminate. The 17th thread makes the room
    // 32.
    if (threads_.size() == threads_.capacity()) threads_.reserve(threads_.size() * 2);
    threads_.push_back(spawn_([thread_name = WorkerThreadName(name), body = std::move(body)] {
      vantorix::platform::SetCurrentThreadName(thread_name);
      body();
    }));
    return true;
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to start the {} worker: {}", name, e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to start the {} worker", name);
  }
  return false;
}

void WorkerThreads::JoinAll() {
  for (auto& thread : threads_) {
    try {
      if (thread.joinable()) thread.join();
    } catch (...) {
      // A thread that cannot be joined is left to the process's end.
      if (thread.joinable()) thread.detach();
    }
  }
  threads_.clear();
}

}  // namespace Vantorix
