// The engine's LSTM: configured and loaded (or migrated) at initialisation,
// refused files leaving fresh training with the file untouched, the training
// schedule of the per-sample checks, and the model save once trained.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/lstm_network.h"
#include "Core/shared-utils/program_data.h"
#include "lstm_test_support.h"
#include "support/che_engine_test.h"

namespace Vantorix::CHE {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorix::testing::ReadFile;
using vantorix::testing::WriteFile;

// A trained model's file of the engine's configuration.
std::string TrainedModelFile(std::uint32_t seed) {
  LSTMAutoencoder model(CHEEngine::LstmConfig(), seed);
  // The 20 and the 42 have to agree with the sequence length and the input size of the engine's
  // configuration, which the first test below checks.
  model.Train(testing::PeriodicSequences(40, 20, 42, seed));
  return model.SerializeModel();
}

CHEEngine::TelemetryBatch OneMetric(double value) {
  CHEEngine::TelemetryBatch batch;
  batch.metrics.push_back({"CPU", "Overall", "utilization_percent", value});
  return batch;
}

// Names the two places a model can come from: the che_ai folder, where the engine also saves, and
// the older database folder, which serves only as a source for migration.
class EngineLstmTest : public testing::CheEngineTest {
 protected:
  fs::path CheAiFile() const { return GetProgramDataPath("Vantorix\\che_ai") / "lstm_model.dat"; }
  fs::path LegacyDataFile() const { return GetProgramDataPath("Vantorix\\database") / "lstm_model.dat"; }
};

TEST_F(EngineLstmTest, InitializeConfiguresTheNetworkAndStartsFreshWithoutAFile) {
  const auto engine = Initialized();
  const auto lstm = engine->Lstm();
  ASSERT_NE(lstm, nullptr);
  // Initialised and trained are separate states: the network exists and can be configured without
  // having learned anything yet.
  EXPECT_TRUE(lstm->IsInitialized());
  EXPECT_FALSE(lstm->IsTrained());
  const LSTMConfig config = lstm->Model()->Config();
  EXPECT_EQ(config.input_size, 42);
  EXPECT_EQ(config.hidden_size, 64);
  EXPECT_EQ(config.latent_size, 32);
  EXPECT_EQ(config.num_layers, 3);
  EXPECT_EQ(config.sequence_length, 20);
  EXPECT_EQ(LogLinesWith("[CHE] LSTM network initialized with config"), 1);
  EXPECT_EQ(LogLinesWith("[CHE] No saved LSTM model found - starting fresh training"), 1);
}

TEST_F(EngineLstmTest, AModelFolderFileLoadsAndADataFolderFileIsMigrated) {
  const std::string bytes = TrainedModelFile(3);
  // The file is planted before any engine exists in this test, so the test makes the folder
  // itself.
  fs::create_directories(LegacyDataFile().parent_path());
  WriteFile(LegacyDataFile(), bytes);
  {
    const auto engine = Initialized();
    EXPECT_EQ(LogLinesWith("[CHE] LSTM model loaded from legacy ProgramData\\database; migrating to che_ai"), 1);
    EXPECT_TRUE(engine->Lstm()->IsTrained());
    // Writing the loaded model out again gives the same bytes, so neither loading nor saving loses
    // anything.
    EXPECT_EQ(engine->Lstm()->Model()->SerializeModel(), bytes);
    EXPECT_EQ(ReadFile(CheAiFile()), bytes) << "copied into the model folder";
  }
  // The first engine is gone by now, its scope having ended; this one finds the copy in the model
  // folder and loads that.
  const auto next = Initialized();
  EXPECT_EQ(LogLinesWith("[CHE] LSTM model loaded from che_ai folder"), 1);
  EXPECT_EQ(next->Lstm()->Model()->SerializeModel(), bytes);
}

TEST_F(EngineLstmTest, RefusedFilesLeaveFreshTrainingAndTheFileAsItWas) {
  const std::string valid = TrainedModelFile(4);
  std::string other_input = valid;
  const std::int32_t input = 41;
  // Overwrites the first four bytes, where the file keeps its input size, with 41 instead of 42.
  // The length stays right, so only a comparison with the configuration can refuse this file.
  std::memcpy(other_input.data(), &input, 4);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"another input size", other_input},
               {"cut short by a byte", valid.substr(0, valid.size() - 1)},
               {"padded by a byte", valid + 'x'}};
  fs::create_directories(CheAiFile().parent_path());
  // The log is shared by all the rounds and keeps growing, so the expected number of lines rises
  // by one with each case: 1, 2, 3.
  long long fresh = 0;
  for (const auto& c : cases) {
    WriteFile(CheAiFile(), c.bytes);
    const auto engine = Initialized();
    EXPECT_EQ(LogLinesWith("[CHE] No saved LSTM model found - starting fresh training"), ++fresh) << c.what;
    EXPECT_FALSE(engine->Lstm()->IsTrained()) << c.what;
    // A refused file must not be taken over in part or after a repair: padded by one byte, it
    // still contains the complete valid model.
    EXPECT_NE(engine->Lstm()->Model()->SerializeModel(), valid) << c.what;
    // An untrained model is not saved over the stored one.
    ASSERT_TRUE(engine->SaveManager()->SaveAIModels());
    // The save reports success although the untrained LSTM was passed over, so its result alone
    // does not say that a model file was written.
    EXPECT_EQ(ReadFile(CheAiFile()), c.bytes) << c.what;
  }
}

TEST_F(EngineLstmTest, TheSchedulePassesTrainingStartsAt120And420) {
  const auto engine = Initialized();
  ASSERT_TRUE(engine->Start());
  // One sample short of the first training start, to show that 119 does not trigger it.
  for (int i = 0; i < 119; ++i) engine->ProcessTelemetryBatch(OneMetric(10 + i % 20));
  ASSERT_TRUE(engine->WaitUntilDrained(120s));
  EXPECT_EQ(engine->GetLastLstmTrainingSample(), 0);
  engine->ProcessTelemetryBatch(OneMetric(15));
  ASSERT_TRUE(engine->WaitUntilDrained(120s));
  EXPECT_EQ(engine->GetLastLstmTrainingSample(), 120);
  EXPECT_EQ(LogLinesWith("[CHE] Starting LSTM training at sample 120 (last trained at sample 0, interval: 300)"), 1);
  // The run's cool-down would still be on at 420 (a check while it trains
  // does nothing); a stop ends it, and the next request clears the stop.
  engine->Lstm()->StopTraining();
  // Brings the total to 120 + 299 = 419, one short of the next start, which is due 300 samples
  // after the last one.
  for (int i = 0; i < 299; ++i) engine->ProcessTelemetryBatch(OneMetric(10 + i % 20));
  ASSERT_TRUE(engine->WaitUntilDrained(120s));
  EXPECT_EQ(engine->GetLastLstmTrainingSample(), 120);
  engine->ProcessTelemetryBatch(OneMetric(15));
  ASSERT_TRUE(engine->WaitUntilDrained(120s));
  EXPECT_EQ(engine->GetLastLstmTrainingSample(), 420);
  // The second run may still be going at this point, so the engine is stopped explicitly before
  // the log is read.
  engine->Stop();
  EXPECT_EQ(LogLinesWith("[CHE] LSTM training stopped"), 1);
}

CHEEngine::TelemetryBatch ThreeMetrics(int i) {
  CHEEngine::TelemetryBatch batch;
  batch.metrics.push_back({"CPU", "Overall", "utilization_percent", 20.0 + i % 30});
  batch.metrics.push_back({"Memory", "Overall", "utilization_percent", 40.0 + i % 10});
  batch.metrics.push_back({"CPU", "Overall", "temperature", 50.0 + i % 5});
  return batch;
}

TEST_F(EngineLstmTest, OneScorePerBatchAndTheLearningStepsOncePerMultiple) {
  const auto engine = Initialized();
  ASSERT_TRUE(engine->Start());
  // 200 batches of three metrics are 600 items, so anything counted per item would show up as
  // three times the expected figure.
  for (int i = 0; i < 200; ++i) engine->ProcessTelemetryBatch(ThreeMetrics(i));
  ASSERT_TRUE(engine->WaitUntilDrained(120s));
  const auto lstm = engine->Lstm();
  EXPECT_EQ(lstm->GetPredictionCount(), 200) << "one score per batch, on its last item";
  // Every batch's score feeds the buffer, and every 50th batch adds one more.
  EXPECT_EQ(lstm->Buffer()->SampleCount(), 204u);
  // Each metric's contextual baseline learns once per 10 batches.
  for (const char* key :
       {"CPU_Overall_utilization_percent", "Memory_Overall_utilization_percent", "CPU_Overall_temperature"}) {
    long long learned = 0;
    // The detected state is part of the baseline's key and may change during the run, so the
    // counts are added up over all the states; a state without a baseline adds nothing.
    for (const char* state : {"IDLE", "WORKING", "GAMING", "STREAMING", "COMPILING", "MAINTENANCE", "UNKNOWN"}) {
      if (const auto b = engine->GetContextualBaseline(std::string(key) + "_" + state)) learned += b->count;
    }
    // 200 batches / 10 = 20 learning steps for each metric, however they are spread over the
    // states.
    EXPECT_EQ(learned, 20) << key;
  }
  // The search text ends before the queue length, which depends on how far the worker had got when
  // the line was written.
  EXPECT_EQ(LogLinesWith("[CHE PROGRESS] Phase 0 (Initial Learning) - 200/500 (40.0%) - Total: 200, Anomalies: 0, "
                         "Queue: "),
            1);
  engine->Stop();
}

TEST_F(EngineLstmTest, AStopRightAfterTheFirstTrainingStartEndsItAndSavesBothModels) {
  {
    const auto engine = Initialized();
    ASSERT_TRUE(engine->Start());
    // One batch more than the 120 that start the training, so Stop arrives shortly after the run
    // has begun.
    for (int i = 0; i < 121; ++i) engine->ProcessTelemetryBatch(OneMetric(10 + i % 20));
    ASSERT_TRUE(engine->WaitUntilDrained(120s));
    EXPECT_EQ(LogLinesWith("[CHE] Starting LSTM training at sample 120"), 1);
    engine->Stop();
    // Once Stop has returned, the training has ended too, so the model that is saved can no longer
    // change.
    EXPECT_FALSE(engine->Lstm()->IsTraining());
    EXPECT_EQ(engine->Lstm()->GetTrainingRuns(), 1) << "the buffer held over 99 sequences at sample 120";
    EXPECT_TRUE(engine->Lstm()->IsTrained()) << "a started run trains a batch before it stops";
    EXPECT_EQ(LogLinesWith("[CHE] WARNING: LSTM training thread did not stop in 10 seconds"), 0);
  }
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  const std::string bytes = ReadFile(CheAiFile());
  // The size follows from the network's configuration and the file layout; a change to either
  // changes this number and the one in the log line below.
  ASSERT_EQ(bytes.size(), 763876u);
  EXPECT_TRUE(fs::is_regular_file(CheAiFile().parent_path() / "neural_network.dat"));
  // At least one, since the model may be saved more than once before the engine is gone.
  EXPECT_GE(LogLinesWith("[SAVE_MANAGER] LSTM model saved: 763876 bytes"), 1);

  const auto next = Initialized();
  EXPECT_EQ(LogLinesWith("[CHE] LSTM model loaded from che_ai folder"), 1);
  EXPECT_TRUE(next->Lstm()->IsTrained());
  // Closes the circle: what the stopped engine saved is, byte for byte, what a new engine loads.
  EXPECT_EQ(next->Lstm()->Model()->SerializeModel(), bytes);
}

}  // namespace
}  // namespace Vantorix::CHE
