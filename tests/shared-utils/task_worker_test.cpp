#include "Core/shared-utils/task_worker.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/thread_name.h"

namespace Vantorix {
namespace {

// Every task runs on the one named thread, in the order given, and hands
// back what it returned or threw.
TEST(TaskWorker, RunsEveryTaskOnOneNamedThreadInOrder) {
  TaskWorker worker("vx-test-worker");
  std::vector<std::future<std::pair<std::thread::id, int>>> results;
  std::vector<int> order;  // written by the worker only
  for (int i = 0; i < 50; ++i) {
    results.push_back(worker.Submit([i, &order] {
      order.push_back(i);
      return std::make_pair(std::this_thread::get_id(), i);
    }));
  }
  auto thrown = worker.Submit([]() -> int { throw std::runtime_error("collection failed"); });
  auto name = worker.Submit([] { return vantorix::platform::CurrentThreadName(); });

  std::thread::id worker_thread;
  for (int i = 0; i < 50; ++i) {
    const auto [thread, value] = results[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(value, i);
    if (i == 0) worker_thread = thread;
    EXPECT_EQ(thread, worker_thread);
  }
  EXPECT_NE(worker_thread, std::this_thread::get_id());
  EXPECT_THROW(thrown.get(), std::runtime_error);
  EXPECT_EQ(name.get(), "vx-test-worker");
  worker.Stop();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

// Stop runs what is queued; a task given afterwards runs on the caller's
// thread, so no future is left without its result.
TEST(TaskWorker, StopRunsTheQueueAndLaterTasksRunOnTheCaller) {
  TaskWorker worker("vx-test-worker");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blocked = worker.Submit([released] {
    released.wait();
    return 1;
  });
  auto queued = worker.Submit([] { return 2; });
  std::thread stopper([&] { worker.Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(blocked.get(), 1);
  EXPECT_EQ(queued.get(), 2);
  auto late = worker.Submit([] { return std::this_thread::get_id(); });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(late.get(), std::this_thread::get_id());
  worker.Stop();  // again: nothing to do
}

}  // namespace
}  // namespace Vantorix
