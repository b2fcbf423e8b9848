// The manual apply's thread: it is started or the start answers false with
// nothing left behind, and every way it fails ends with exactly one terminal
// "failed" record, sent once the run is free again.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "support/alternate_stack.h"
#include "support/cloud_stand_in.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;
namespace update = vantorix::update;
using vantorix::testing::CloudStandIn;
using vantorix::testing::TempFolder;
using vantorix::testing::WaitUntil;

// Every record, and whether the run could be taken while it was delivered.
struct Seen {
  UpdateEvent event;
  bool run_free = false;
};

class ManualApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.AddProgressListener([this](const UpdateEvent& e) {
      const bool free = manager_.TryHoldUpdateRun().has_value();
      std::lock_guard lock(mutex_);
      seen_.push_back({e, free});
    });
  }
  void TearDown() override { ::unsetenv("VANTORIX_FEED_ROOT"); }

  std::vector<Seen> Failures() {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.event.stage == UpdateStage::failed) out.push_back(s);
    }
    return out;
  }
  UpdateManager::RunHold Hold() {
    std::optional<UpdateManager::RunHold> hold = manager_.TryHoldUpdateRun();
    EXPECT_TRUE(hold.has_value());
    return std::move(*hold);
  }
  void CachePlan() {
    update::Manifest manifest;
    update::Component* c = manifest.add_components();
    c->set_name(update::UI);
    c->set_version("2.0.0");
    ASSERT_TRUE(manager_.BuildPlanFrom(manifest).has_value());
    ASSERT_TRUE(manager_.GetCurrentPlan().HasComponents());
  }

  std::mutex mutex_;
  std::vector<Seen> seen_;
  UpdateManager manager_;
};

TEST_F(ManualApplyTest, APlanThatHasGoneEndsWithOneFailure) {
  // The cache was emptied after the route looked, and the feed has nothing newer.
  TempFolder feed_files;
  update::Manifest empty;
  std::string bytes;
  ASSERT_TRUE(empty.SerializeToString(&bytes));
  vantorix::testing::WriteFile(feed_files.path() / "manifest.pb", bytes);
  CloudStandIn feed{CloudStandIn::Options{feed_files.path(), {}, {}}};
  ASSERT_TRUE(feed.Ready());
  ::setenv("VANTORIX_FEED_ROOT", feed.BaseUrl().c_str(), 1);

  manager_.ApplyManualPlan(Hold());
  const std::vector<Seen> failures = Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].event.message, "No update plan available");
  EXPECT_TRUE(failures[0].event.terminal);
  EXPECT_TRUE(failures[0].run_free);
  EXPECT_TRUE(manager_.TryHoldUpdateRun().has_value());
}

TEST_F(ManualApplyTest, ARefreshThatFailsHasSaidSoAndNothingIsAdded) {
  manager_.ApplyManualPlan(Hold());  // no feed at all (a sandbox has no built-in one)
  const std::vector<Seen> failures = Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].event.message, "Failed to load update manifest");
  EXPECT_TRUE(manager_.TryHoldUpdateRun().has_value());
}

TEST_F(ManualApplyTest, AnErrorThrownOutOfTheApplyEndsWithOneFailureOnceTheRunIsFree) {
  CachePlan();
  for (const bool standard : {true, false}) {
    SCOPED_TRACE(standard);
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    manager_.ApplyManualPlan(Hold(), [standard](const UpdatePlan& plan, UpdateManager::RunHold) -> UpdateResult {
      EXPECT_TRUE(plan.HasComponents());
      if (standard) throw std::runtime_error("disk gone");
      throw 42;
    });
    const std::vector<Seen> failures = Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].event.message, standard ? "Update failed: disk gone" : "Update failed");
    EXPECT_TRUE(failures[0].event.terminal);
    EXPECT_TRUE(failures[0].run_free);
  }
}

TEST_F(ManualApplyTest, AThreadThatCannotStartLeavesNothingAndAStartedOneHasItsAlternateStack) {
  CachePlan();
  manager_.SetThreadStart([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "no more threads");
  });
  {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  EXPECT_FALSE(manager_.StartManualApply(Hold()));
  EXPECT_TRUE(manager_.TryHoldUpdateRun().has_value());  // given back
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(seen_.empty());
  }

  // The real start: the run's records come from a thread of the updater's
  // name that has its alternate signal stack.
  // The thread is the updater's own start, wrapped so the test knows when
  // it is done with the manager, which ends with the test.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  manager_.SetThreadStart([ended](std::function<void()> run) {
    return std::thread([run = std::move(run), ended]() mutable {
      run();
      run = nullptr;
      ended->store(true);
    });
  });
  auto on_thread = std::make_shared<std::atomic<int>>(-1);
  manager_.AddProgressListener([on_thread, caller = std::this_thread::get_id()](const UpdateEvent&) {
    if (std::this_thread::get_id() == caller || on_thread->load() >= 0) return;
    const bool named = vantorix::testing::ThreadNamed("vx-update-apply") == static_cast<pid_t>(::gettid());
    on_thread->store(named && vantorix::testing::CurrentThreadHasAlternateStack() ? 1 : 0);
  });
  ASSERT_TRUE(manager_.StartManualApply(Hold()));
  ASSERT_TRUE(WaitUntil([&] { return !Failures().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(on_thread->load(), 1);
  EXPECT_EQ(Failures().size(), 1u);  // the package is nowhere: one failure
  EXPECT_TRUE(WaitUntil([&] { return manager_.TryHoldUpdateRun().has_value(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(WaitUntil([&] { return ended->load(); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace Vantorix
