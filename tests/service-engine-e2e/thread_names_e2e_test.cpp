// Every thread the running service starts carries its own name, so top -H,
// perf and the crash record say which worker it is.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service-engine-e2e/service_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

// tid -> name of every thread of the process, from /proc/<pid>/task/*/comm.
std::vector<std::pair<std::string, std::string>> ThreadNames(int pid) {
  std::vector<std::pair<std::string, std::string>> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = vantorix::testing::ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.emplace_back(task.path().filename().string(), name);
  }
  return names;
}

std::string Describe(const std::vector<std::pair<std::string, std::string>>& names) {
  std::string text;
  for (const auto& [tid, name] : names) text += tid + " " + name + "\n";
  return text;
}

TEST(ThreadNames, EveryLongLivedThreadOfTheRunningServiceIsNamed) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);

  const std::set<std::string> expected = {"vx-service-main", "vx-svc-worker", "vx-db-writer",   "vx-sensor-prog",
                                          "vx-proc-verdict", "vx-net-poll",   "vx-collector",   "vx-smart",
                                          "vx-baseline",     "vx-db-cleanup", "vx-aggregation", "vx-alert",
                                          "vx-software-mon", "vx-che-worker", "vx-che-priors",  "vx-che-save"};
  std::vector<std::pair<std::string, std::string>> names;
  const bool all_there = WaitUntil(
      [&] {
        names = ThreadNames(pid);
        std::set<std::string> seen;
        for (const auto& entry : names) seen.insert(entry.second);
        for (const auto& name : expected) {
          if (!seen.count(name)) return false;
        }
        return true;
      },
      30s, 200ms);
  EXPECT_TRUE(all_there) << Describe(names);

  // A thread of ours that never named itself would carry the executable's
  // name, which only the main thread (tid == pid) may have.
  const std::string executable_name = std::string("vantorix-service").substr(0, 15);
  for (const auto& [tid, name] : names) {
    if (tid == std::to_string(pid)) {
      EXPECT_EQ(name, executable_name);
    } else {
      EXPECT_NE(name, executable_name) << "thread " << tid << " has no name of its own\n" << Describe(names);
    }
  }

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 20s));
}

}  // namespace
