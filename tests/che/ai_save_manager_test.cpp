// The save manager's queueing, spacing, batching, retries, automatic save,
// checkpoint requests and stop, with a fake operation (what each request
// does is replaced) on a real database writer and a clock the test moves.

#include "Core/che/ai_save_manager.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_save_facade.h"
#include "support/che_db_test.h"
#include "support/wait_until.h"

namespace Vantorix::CHE::testing {
namespace {

using namespace std::chrono_literals;
using vantorix::testing::WaitUntil;

// Records the requests it carries out; types listed in failing fail.
class RecordingOperation {
 public:
  std::function<bool(const SaveRequest&)> Function() {
    return [this](const SaveRequest& request) {
      std::lock_guard lock(mutex_);
      runs_.push_back(request.type);
      for (SaveType type : failing_) {
        if (type == request.type) return false;
      }
      return true;
    };
  }
  std::vector<SaveType> Runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::size_t Count() { return Runs().size(); }
  std::size_t CountOf(SaveType type) {
    std::size_t n = 0;
    for (SaveType t : Runs()) n += t == type ? 1 : 0;
    return n;
  }

  void SetFailing(std::vector<SaveType> types) {
    std::lock_guard lock(mutex_);
    failing_ = std::move(types);
  }

 private:
  std::vector<SaveType> failing_;
  std::mutex mutex_;
  std::vector<SaveType> runs_;
};

class SaveManagerTest : public CheDbTest {
 protected:
  // The manager with the fake operation, auto-save off, on the test's clock.
  void Prepare(AISaveManager& manager, SaveFacade* engine = nullptr, bool with_db = true) {
    manager.SetOperationForTesting(operation_.Function());
    manager.SetAutoSaveEnabled(false);
    manager.Initialize(engine != nullptr ? engine : &fake_, with_db ? db() : nullptr);
  }
  // Handed-over batch sizes, in order.
  std::vector<int> HandedOver() const {
    std::vector<int> sizes;
    const std::string marker = "[SAVE_MANAGER] Batch save handed over: ";
    for (const auto& line : CheLog()) {
      const auto at = line.find(marker);
      if (at != std::string::npos) sizes.push_back(std::stoi(line.substr(at + marker.size())));
    }
    return sizes;
  }

  ManualClock clock_;
  FakeSaveFacade fake_;
  RecordingOperation operation_;
};

TEST_F(SaveManagerTest, SevenRequestsGiveABatchOfFiveCriticalFirstThenOneOfTwo) {
  AISaveManager manager(clock_);
  Prepare(manager);
  manager.RequestSave(SaveType::PATTERNS);
  manager.RequestSave(SaveType::BEHAVIORAL_SIGS);
  manager.RequestSave(SaveType::STATE_HISTORY, true);
  manager.RequestSave(SaveType::BASELINES);
  manager.RequestSave(SaveType::THRESHOLDS);
  manager.RequestSave(SaveType::ANOMALIES, true);
  manager.RequestSave(SaveType::LEARNING_METRICS);
  manager.Start();
  ASSERT_TRUE(WaitUntil([&] { return operation_.Count() == 7; }, 10s));
  manager.Stop();
  EXPECT_EQ(operation_.Runs(), (std::vector<SaveType>{SaveType::STATE_HISTORY, SaveType::ANOMALIES, SaveType::PATTERNS,
                                                      SaveType::BEHAVIORAL_SIGS, SaveType::BASELINES,
                                                      SaveType::THRESHOLDS, SaveType::LEARNING_METRICS}));
  EXPECT_EQ(HandedOver(), (std::vector<int>{5, 2}));
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Batch save completed: 5 operations"), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Batch save completed: 2 operations"), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Critical save requested: ANOMALIES"), 1);
}

TEST_F(SaveManagerTest, AnAlwaysFailingRequestRunsFourTimesInAll) {
  operation_.SetFailing({SaveType::BASELINES});
  AISaveManager manager(clock_);
  Prepare(manager);
  manager.Start();
  manager.RequestSave(SaveType::BASELINES);
  // Retries wait for the save thread's next wake-up: move the clock on.
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(5s);
        return LogLinesWith("[SAVE_MANAGER] BASELINES save dropped after 4 attempts") == 1;
      },
      20s));
  manager.Stop();
  EXPECT_EQ(operation_.CountOf(SaveType::BASELINES), 4u);
}

TEST_F(SaveManagerTest, SpacingHoldsBackRepeatsOfSuccessesOnly) {
  AISaveManager manager(clock_);
  Prepare(manager);
  manager.Start();
  // A request that runs proves that everything queued before it has run.
  int markers = 0;
  auto drained = [&] {
    manager.RequestSave(SaveType::STATE_HISTORY, true);
    ++markers;
    return WaitUntil([&] { return operation_.CountOf(SaveType::STATE_HISTORY) == static_cast<std::size_t>(markers); },
                     10s);
  };

  manager.RequestSave(SaveType::AI_MODELS);  // the first of its type passes
  ASSERT_TRUE(drained());
  EXPECT_EQ(operation_.CountOf(SaveType::AI_MODELS), 1u);
  clock_.Advance(10s);
  manager.RequestSave(SaveType::AI_MODELS);  // 10 s after a success: dropped
  ASSERT_TRUE(drained());
  EXPECT_EQ(operation_.CountOf(SaveType::AI_MODELS), 1u);
  clock_.Advance(1s);
  manager.RequestSave(SaveType::AI_MODELS, true);  // critical: never held back
  ASSERT_TRUE(drained());
  EXPECT_EQ(operation_.CountOf(SaveType::AI_MODELS), 2u);
  clock_.Advance(30s);
  manager.RequestSave(SaveType::AI_MODELS);  // 30 s after the last success
  ASSERT_TRUE(drained());
  EXPECT_EQ(operation_.CountOf(SaveType::AI_MODELS), 3u);

  // Only successes space requests: after a save that failed every attempt,
  // the next request of its type is queued at once.
  operation_.SetFailing({SaveType::THRESHOLDS});
  manager.RequestSave(SaveType::THRESHOLDS);
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(1s);  // retries wait for the next wake-up
        return LogLinesWith("[SAVE_MANAGER] THRESHOLDS save dropped after 4 attempts") == 1;
      },
      20s));
  EXPECT_EQ(operation_.CountOf(SaveType::THRESHOLDS), 4u);
  manager.RequestSave(SaveType::THRESHOLDS);
  ASSERT_TRUE(WaitUntil([&] { return operation_.CountOf(SaveType::THRESHOLDS) >= 5; }, 10s));
  manager.Stop();
}

TEST_F(SaveManagerTest, TenProcessedRequestsAskForOneCheckpoint) {
  AISaveManager manager(clock_);
  Prepare(manager);
  manager.SetCheckpointThreshold(10);
  // Each round's requests are queued before the thread starts: one batch each.
  const SaveType types[] = {SaveType::BASELINES, SaveType::THRESHOLDS, SaveType::ANOMALIES, SaveType::PATTERNS,
                            SaveType::LEARNING_METRICS};
  std::size_t expected = 0;
  for (int round : {5, 3, 4, 5}) {
    for (int i = 0; i < round; ++i) manager.RequestSave(types[i], true);
    expected += static_cast<std::size_t>(round);
    manager.Start();
    ASSERT_TRUE(WaitUntil([&] { return operation_.Count() == expected; }, 10s));
    manager.Stop();  // nothing pending: no emergency save
  }
  EXPECT_EQ(HandedOver(), (std::vector<int>{5, 3, 4, 5}));
  // After 5 + 3 + 4 the count went back to 0, so the last 5 do not reach 10.
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Executing WAL checkpoint..."), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Emergency save"), 0);
}

TEST_F(SaveManagerTest, AnIdleManagerSavesOnItsOwnAfterItsInterval) {
  AISaveManager manager(clock_);
  Prepare(manager);
  manager.SetAutoSaveEnabled(true);
  manager.SetAutoSaveInterval(300);
  const Clock::SteadyTime start = clock_.SteadyNow();
  Clock::SteadyTime first_run{};
  std::mutex seen_mutex;
  manager.SetOperationForTesting([&](const SaveRequest& request) {
    {
      std::lock_guard lock(seen_mutex);
      if (first_run == Clock::SteadyTime{}) first_run = clock_.SteadyNow();
    }
    return operation_.Function()(request);
  });
  manager.Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(10s);
        return operation_.Count() >= 3;
      },
      20s));
  manager.Stop();
  const auto runs = operation_.Runs();
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(std::vector<SaveType>(runs.begin(), runs.begin() + 3),
            (std::vector<SaveType>{SaveType::AI_MODELS, SaveType::LEARNING_METRICS, SaveType::THRESHOLDS}));
  EXPECT_GE(first_run - start, 300s);
  EXPECT_GE(LogLinesWith("[SAVE_MANAGER] Auto-save triggered"), 1);
  ASSERT_FALSE(HandedOver().empty());
  EXPECT_EQ(HandedOver()[0], 3);
}

TEST_F(SaveManagerTest, AnIntervalOfZeroStillWaitsASecond) {
  AISaveManager manager(clock_);
  Prepare(manager);
  manager.SetAutoSaveEnabled(true);
  manager.SetAutoSaveInterval(0);
  manager.Start();
  manager.RequestSave(SaveType::STATE_HISTORY, true);
  ASSERT_TRUE(WaitUntil([&] { return operation_.CountOf(SaveType::STATE_HISTORY) == 1; }, 10s));
  // The clock has not moved: a wait that ended at once would have saved already.
  EXPECT_EQ(operation_.CountOf(SaveType::AI_MODELS), 0u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(1s);
        return operation_.CountOf(SaveType::AI_MODELS) >= 1;
      },
      10s));
  manager.Stop();
}

TEST_F(SaveManagerTest, WithoutADatabaseHandlerABatchIsDroppedAtErrorNotReportedDone) {
  AISaveManager manager(clock_);
  Prepare(manager, nullptr, /*with_db=*/false);
  manager.Start();
  manager.RequestSave(SaveType::BASELINES, true);
  ASSERT_TRUE(WaitUntil([&] { return LogLinesWith("Batch of 1 saves dropped: no database handler") == 1; }, 10s));
  manager.Stop();
  EXPECT_EQ(operation_.Count(), 0u);
  EXPECT_EQ(LogLinesWith("Batch save completed"), 0);
  EXPECT_EQ(LogLinesWith("Batch save handed over"), 0);
}

TEST_F(SaveManagerTest, BeforeInitializeNothingIsQueuedStartedOrSaved) {
  AISaveManager manager(clock_);
  EXPECT_FALSE(manager.IsReady());
  manager.RequestSave(SaveType::AI_MODELS, true);
  manager.Start();
  EXPECT_FALSE(manager.EmergencySave());
  manager.Stop();  // the thread never started: no record
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Not ready - save request ignored"), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Cannot start - not initialized!"), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Emergency save"), 0);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Stopping"), 0);
}

TEST_F(SaveManagerTest, AnUnknownTypeFailsEveryTimeAndIsDroppedAfterItsRetries) {
  EXPECT_EQ(AISaveManager::SaveTypeToString(static_cast<SaveType>(12)), "UNKNOWN");
  EXPECT_EQ(AISaveManager::SaveTypeToString(SaveType::EMERGENCY_SAVE), "EMERGENCY_SAVE");
  AISaveManager manager(clock_);
  manager.SetAutoSaveEnabled(false);
  manager.Initialize(&fake_, db());
  manager.Start();
  manager.RequestSave(static_cast<SaveType>(12), true);
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(5s);
        return LogLinesWith("[SAVE_MANAGER] UNKNOWN save dropped after 4 attempts") == 1;
      },
      20s));
  manager.Stop();
}

// Stop runs the emergency save, and every request still queued reaches the
// database before it returns.
TEST_F(SaveManagerTest, StopStoresThePendingRequestsAndRunsTheEmergencySave) {
  fake_.anomalies = {
      {1'700'000'100, "CPU", "cpu0", "WORKING", 2, 0.75, "Anomaly detected in WORKING context: hot", false}};
  fake_.activity = {{"act-1", "O'Brien's build", 90.0, 60.0, 20.0, 600, 12, 0.7, false, 17'000'000'000'000'000,
                     17'000'000'100'000'000}};
  AISaveManager manager(clock_);
  manager.SetAutoSaveEnabled(false);
  manager.Initialize(&fake_, db());
  manager.Start();
  // The save thread is kept busy in a model save, so what follows stays queued.
  fake_.Hold();
  manager.RequestSave(SaveType::AI_MODELS);
  ASSERT_TRUE(WaitUntil([&] { return fake_.Waiting(); }, 10s));
  manager.RequestSaves({SaveType::PATTERNS, SaveType::BASELINES}, true);
  manager.RequestSave(SaveType::ANOMALIES);
  std::thread stopper([&] { manager.Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return LogLinesWith("[SAVE_MANAGER] Processing 3 pending saves...") == 1; }, 10s));
  fake_.Release();
  stopper.join();

  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Emergency save initiated..."), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Emergency save completed successfully"), 1);
  EXPECT_EQ(Count("che_activity_patterns WHERE activity_name = 'O''Brien''s build'"), 1);
  EXPECT_EQ(Count("che_baselines"), 4);
  EXPECT_EQ(Count("che_anomaly_memory"), 1);
  EXPECT_EQ(Count("che_learning_metrics"), 1);  // the emergency save's row
  EXPECT_EQ(fake_.threshold_saves.load(), 1);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Stopped"), 1);
}

}  // namespace
}  // namespace Vantorix::CHE::testing
