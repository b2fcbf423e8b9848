// The LSTM facade: the sequence buffer's windows over its ring of samples,
// the one feature scaling of training and scoring, the anomaly score, and
// the training thread: started on request or every 1100 predictions, one run
// at a time, stopped and joined, automatic runs off after a stop, or held on
// the caller for replays.

#include "Core/che/lstm_network.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "Core/che/lstm_sequence_buffer.h"
#include "lstm_test_support.h"

namespace Vantorix::CHE {
namespace {

// Small enough that a training run is quick under the sanitizers.
LSTMConfig QuickConfig() {
  // The fields not set here keep their defaults, and the training tests rely on that: 250
  // sequences must split into batches of 32 for the expected iteration count of 8. Sixteen inputs
  // are enough for the 14 values ExtractFeatures returns at the least.
  LSTMConfig config;
  config.input_size = 16;
  config.hidden_size = 8;
  config.latent_size = 8;
  config.num_layers = 2;
  config.sequence_length = 20;
  return config;
}

// A sample depends on its index alone, so a test can rebuild any sample and compare it with what
// the buffer kept. The four periods 97, 13, 7 and 31 share no factor, so a combination returns
// only after 273637 samples and a window shifted by one step cannot pass for the right one.
StateMetrics Sample(int i) {
  StateMetrics m;
  m.cpu_usage = i % 97;
  m.memory_usage = 40 + i % 13;
  m.cpu_temperature = 45 + i % 7;
  m.process_count = 100 + i % 31;
  return m;
}

TEST(LstmSequenceBufferTest, SequencesFormFromTheTwentiethSampleAndTheBufferIsReadyAtThe119th) {
  LSTMSequenceBuffer buffer(20, 42);
  // With n samples and 20 steps there are n - 19 sequences: 19 samples give none, 20 give one, 118
  // give 99 and 119 give 100, the count at which the buffer reports itself ready.
  for (int i = 0; i < 19; ++i) buffer.AddSample(Sample(i));
  EXPECT_EQ(buffer.SequenceCount(), 0u);
  buffer.AddSample(Sample(19));
  EXPECT_EQ(buffer.SequenceCount(), 1u);
  for (int i = 20; i < 118; ++i) buffer.AddSample(Sample(i));
  EXPECT_EQ(buffer.SequenceCount(), 99u);
  EXPECT_FALSE(buffer.IsReady());
  buffer.AddSample(Sample(118));
  EXPECT_EQ(buffer.SequenceCount(), 100u);
  EXPECT_TRUE(buffer.IsReady());
  const LSTMSequenceSet set = buffer.GetSequences();
  ASSERT_EQ(set.Count(), 100u);
  // Windows overlap and are numbered from the oldest: sequence 0 covers samples 0 to 19, sequence
  // 99 covers samples 99 to 118. An index equal to the count yields an empty sequence, so a caller
  // has to check for that.
  const LSTMSequence first = set.Sequence(0);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front(), LSTMSequenceBuffer::ExtractFeatures(Sample(0), 42));
  EXPECT_EQ(set.Sequence(99).back(), LSTMSequenceBuffer::ExtractFeatures(Sample(118), 42));
  EXPECT_TRUE(set.Sequence(100).empty());
}

TEST(LstmSequenceBufferTest, TheCapsDropTheOldestAndEveryKeptSequenceKeepsItsSamples) {
  LSTMSequenceBuffer buffer(20, 42);
  // The total is 10076. The 10000 sequences that are kept need 10019 samples, as the oldest one
  // reaches 19 samples further back than its last step. The first 57 samples are therefore
  // overwritten, and the reads below cross the point where the ring wraps.
  const int added = 10000 + 19 + 57;  // past both caps, the ring wrapped
  for (int i = 0; i < added; ++i) buffer.AddSample(Sample(i));
  // The reported sample count stops at 10000 although the ring holds 19 more, which are there only
  // to complete the oldest windows.
  EXPECT_EQ(buffer.SampleCount(), 10000u);
  EXPECT_EQ(buffer.SequenceCount(), 10000u);
  const LSTMSequenceSet set = buffer.GetSequences();
  ASSERT_EQ(set.Count(), 10000u);
  // Sequence k ends with sample added − 10000 + k.
  for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{9999}}) {
    const LSTMSequence sequence = set.Sequence(k);
    ASSERT_EQ(sequence.size(), 20u);
    // For k = 0 the last sample is 76 and the window runs from 57, the oldest one still held, to
    // 76. For k = 9999 it ends with 10075, the newest. Checking both ends and the middle shows an
    // offset error wherever the wrap falls.
    const int last = added - 10000 + static_cast<int>(k);
    for (int t = 0; t < 20; ++t) {
      EXPECT_EQ(sequence[static_cast<std::size_t>(t)], LSTMSequenceBuffer::ExtractFeatures(Sample(last - 19 + t), 42))
          << "sequence " << k << " step " << t;
    }
  }
  // One ring of 10019 samples of 42 doubles: about 3.4 MB, not 67.
  EXPECT_LT(buffer.MemoryBytes(), 10u << 20);
  EXPECT_EQ(buffer.MemoryBytes(), 10019u * 42u * sizeof(double));
}

TEST(LstmSequenceBufferTest, FeaturesFollowTheTrainingScaling) {
  StateMetrics m;
  // Each value is chosen to hit one edge of the scaling: above the range, exactly at full scale,
  // halfway, below zero, not a number and infinite.
  m.cpu_usage = 150;
  m.disk_io_rate = 5000;
  m.cpu_temperature = 60;
  m.fan_speed = -20;
  m.aux_count_2 = 99;
  m.aux_rate_1 = std::numeric_limits<double>::quiet_NaN();
  m.aux_rate_2 = std::numeric_limits<double>::infinity();
  const std::vector<double> f = LSTMSequenceBuffer::ExtractFeatures(m, 42);
  ASSERT_EQ(f.size(), 42u);
  EXPECT_EQ(f[0], 1.0);
  EXPECT_EQ(f[3], 1.0);
  EXPECT_EQ(f[5], 0.5);
  EXPECT_EQ(f[7], 0.0);
  // The last figures are scaled logarithmically: 99 gives log10(99 + 1) / 10 = 0.2. NaN becomes 0,
  // and infinity is first capped at 1e9, so no non-finite value reaches the model.
  EXPECT_DOUBLE_EQ(f[11], 0.2);
  EXPECT_EQ(f[12], 0.0);
  EXPECT_NEAR(f[13], 0.9, 1e-9);  // log10(1e9 + 1) / 10
  // Positions past the 14 extracted figures are zero padding up to the requested width.
  for (std::size_t k = 14; k < f.size(); ++k) EXPECT_EQ(f[k], 0.0);
  EXPECT_EQ(LSTMSequenceBuffer::ExtractFeatures(m, 4).size(), 14u) << "never shortened";
}

TEST(LstmNetworkTest, ScoresUseTheTrainingScalingAndMapToTheThreshold) {
  LSTMNetwork network;
  // An uninitialized network answers 0 to each of these calls, so callers can score before a model
  // exists.
  EXPECT_EQ(network.Predict(Sample(1)), 0.0) << "before Initialize";
  EXPECT_EQ(network.GetAnomalyScore(Sample(1)), 0.0);
  EXPECT_EQ(network.GetAccuracy(), 0.0);
  network.Initialize(testing::EngineConfig(), 17);
  const auto model = network.Model();
  StateMetrics m = Sample(3);
  m.cpu_usage = 150;  // scored as 1.0, as it was trained
  // A prediction is scored as a sequence of one step, not as the buffer's latest window. The
  // expected error is computed from the same model by the same calls, which is why exact equality
  // is asserted.
  const LSTMSequence step{LSTMSequenceBuffer::ExtractFeatures(m, 42)};
  const double expected = LSTMAutoencoder::MeanSquaredError(step, model->Decode(model->Encode(step)));
  const double error = network.Predict(m);
  EXPECT_EQ(error, expected);
  EXPECT_EQ(network.GetPredictionCount(), 1);
  EXPECT_EQ(network.GetAccuracy(), 0.85);
  EXPECT_EQ(network.Buffer()->SampleCount(), 1u) << "a prediction feeds the buffer";
  EXPECT_EQ(model->ErrorHistory().back(), error);

  const struct {
    double threshold;
    double score;
  } cases[] = {{error * 2, 50.0}, {error / 3, 100.0}, {0.0, 0.0}, {-1.0, 0.0}};
  // The score is 100 · error / threshold, capped at 100: a threshold of twice the error gives 50,
  // and a third of it would give 300 and is cut to 100. A zero or negative threshold gives 0 and
  // avoids the division.
  for (const auto& c : cases) {
    // Starting from the current figures changes the threshold alone. The weights stay as they are,
    // so the error of m is the same in every case.
    LSTMTrainingFigures figures = model->Figures();
    figures.anomaly_threshold = c.threshold;
    model->RestoreFigures(figures);
    EXPECT_DOUBLE_EQ(network.GetAnomalyScore(m), c.score) << c.threshold;
  }
}

TEST(LstmNetworkTest, APeekScoresLikeAPredictionAndLeavesNoTrace) {
  LSTMNetwork network;
  EXPECT_EQ(network.PeekAnomalyScore(Sample(1)), 0.0) << "before Initialize";
  network.Initialize(testing::EngineConfig(), 17);
  const auto model = network.Model();
  StateMetrics m = Sample(3);
  m.cpu_usage = 90;
  const double error = network.Predict(m);  // one prediction on record
  // The history, the sample count and the prediction count are what a prediction changes, so they
  // are compared with their values after the peeks.
  const auto history = model->ErrorHistory();
  const std::size_t samples = network.Buffer()->SampleCount();
  const struct {
    double threshold;
    double score;
  } cases[] = {{error * 4, 25.0}, {error / 3, 100.0}, {0.0, 0.0}};
  for (const auto& c : cases) {
    LSTMTrainingFigures figures = model->Figures();
    figures.anomaly_threshold = c.threshold;
    model->RestoreFigures(figures);
    // The three cases make 300 peeks. If a peek counted as a prediction, the count below would be
    // 301 and the buffer would have grown by 300 samples.
    for (int i = 0; i < 100; ++i) ASSERT_DOUBLE_EQ(network.PeekAnomalyScore(m), c.score) << c.threshold;
  }
  EXPECT_EQ(network.GetPredictionCount(), 1);
  EXPECT_EQ(network.Buffer()->SampleCount(), samples);
  EXPECT_EQ(model->ErrorHistory(), history);
  EXPECT_FALSE(network.IsTraining());
}

TEST(LstmNetworkTest, StartTrainingRunsOnceOnACopyAndStopJoinsIt) {
  LSTMNetwork network;
  network.Initialize(QuickConfig(), 5);
  for (int i = 0; i < 118; ++i) network.AddSample(Sample(i));
  EXPECT_FALSE(network.StartTraining()) << "99 sequences: not ready";
  EXPECT_FALSE(network.IsTraining());
  for (int i = 118; i < 269; ++i) network.AddSample(Sample(i));  // 250 sequences
  ASSERT_TRUE(network.StartTraining());
  // The claim is made on the calling thread before StartTraining returns, so this does not depend
  // on when the training thread is first scheduled.
  EXPECT_TRUE(network.IsTraining());
  EXPECT_FALSE(network.StartTraining()) << "a request is pending";
  EXPECT_FALSE(network.SaveModel("/nonexistent/while-training.dat"));
  EXPECT_FALSE(network.LoadModel("/nonexistent/while-training.dat"));
  // StopTraining returns only after the thread is joined, so the figures read below no longer
  // change.
  network.StopTraining();
  EXPECT_FALSE(network.IsTraining());
  EXPECT_TRUE(network.IsTrained()) << "a started run trains at least one batch";
  // 250 sequences make seven full batches and one of 26. The stop may cut the run short, yet 8 is
  // expected either way, so this figure must not be read as the number of batches completed.
  EXPECT_EQ(network.GetTrainingIterations(), 8) << "250 sequences in batches of 32";
  EXPECT_EQ(network.GetTrainingRuns(), 1);
  EXPECT_EQ(network.MostRunsAtOnce(), 1);

  // After a stop the predictions start no run, however many.
  for (int i = 0; i < 2 * LSTMNetwork::kAutoTrainingEvery; ++i) network.Predict(Sample(i));
  // The 2200 predictions pass the automatic mark twice with more than enough sequences buffered,
  // so only the earlier stop can be what holds the runs back.
  EXPECT_FALSE(network.IsTraining());
  EXPECT_EQ(network.GetTrainingRuns(), 1);

  // A new model is untrained.
  network.Initialize(QuickConfig(), 6);
  EXPECT_FALSE(network.IsTrained());
  EXPECT_EQ(network.Buffer()->SampleCount(), 0u);
}

TEST(LstmNetworkTest, ARunHeldOnTheCallerEndsBeforeItReturnsAndTrainsAlikeFromOneSeed) {
  double scores[2] = {0, 0};
  for (double& score : scores) {
    LSTMNetwork network;
    network.Initialize(QuickConfig(), 9);
    // This has to be set before the request, since it decides where the run started by
    // StartTraining is carried out.
    network.SetTrainOnCallerForTesting(true);
    for (int i = 0; i < 269; ++i) network.AddSample(Sample(i));  // 250 sequences
    ASSERT_TRUE(network.StartTraining());
    EXPECT_FALSE(network.IsTraining()) << "no run, and no cool-down, outlasts the call";
    EXPECT_TRUE(network.IsTrained());
    EXPECT_EQ(network.GetTrainingIterations(), 8);
    ASSERT_TRUE(network.StartTraining()) << "the next request trains at once";
    EXPECT_EQ(network.GetTrainingRuns(), 2);
    score = network.GetAnomalyScore(Sample(500));
  }
  // Exact equality is meant: seed, samples and order of requests are the same, so two runs on the
  // caller must give bit-identical results. A replay depends on this.
  EXPECT_EQ(scores[0], scores[1]);
}

TEST(LstmNetworkTest, Every1100thPredictionStartsARunWhenTheBufferIsReady) {
  LSTMNetwork network;
  network.Initialize(QuickConfig(), 8);
  // Counting from 1 gives 1099 predictions, one short of the mark.
  for (int i = 1; i < LSTMNetwork::kAutoTrainingEvery; ++i) network.Predict(Sample(i));
  EXPECT_FALSE(network.IsTraining());
  network.Predict(Sample(0));  // the 1100th: 1081 sequences buffered
  EXPECT_TRUE(network.IsTraining()) << "claimed before Predict returns";
  // Without this join the run count and the trained flag would be read while the run is still in
  // progress.
  network.StopTraining();
  EXPECT_EQ(network.GetTrainingRuns(), 1);
  EXPECT_TRUE(network.IsTrained());
}

TEST(LstmNetworkTest, ScoringWhileRequestedAndAutomaticRunsRaceNeverTrainsTwiceAtOnce) {
  LSTMNetwork network;
  network.Initialize(QuickConfig(), 10);
  // 200 samples form 181 sequences, so the buffer is ready before the first request arrives.
  for (int i = 0; i < 200; ++i) network.AddSample(Sample(i));
  std::atomic<bool> done{false};
  // This thread mixes requests and stops while the main thread scores, so requested runs,
  // automatic runs and joins meet in changing orders.
  std::thread requester([&] {
    int round = 0;
    while (!done.load()) {
      network.StartTraining();
      if (++round % 7 == 0) network.StopTraining();  // lets the next request start a run
      std::this_thread::yield();
    }
  });
  // The reader asserts nothing. It calls the getters during training so that a thread sanitizer
  // can see unsynchronized access.
  std::thread reader([&] {
    while (!done.load()) {
      (void)network.IsTraining();
      (void)network.GetTrainingIterations();
      (void)network.GetPredictionCount();
      (void)network.IsTrained();
    }
  });
  for (int i = 0; i < 3 * LSTMNetwork::kAutoTrainingEvery; ++i) network.GetAnomalyScore(Sample(i));
  // The requester has to be joined before the final stop; otherwise it could start another run
  // after it and IsTraining could be true again.
  done = true;
  requester.join();
  reader.join();
  network.StopTraining();
  EXPECT_FALSE(network.IsTraining());
  // How many runs fit in depends on timing, so only a lower bound is checked. The highest number
  // of simultaneous runs must be exactly 1 in any schedule.
  EXPECT_GE(network.GetTrainingRuns(), 1);
  EXPECT_EQ(network.MostRunsAtOnce(), 1);
}

TEST(LstmNetworkTest, DestructionStopsAndJoinsARunningRun) {
  auto network = std::make_unique<LSTMNetwork>();
  network->Initialize(QuickConfig(), 12);
  for (int i = 0; i < 300; ++i) network->AddSample(Sample(i));
  ASSERT_TRUE(network->StartTraining());
  // Destroying a std::thread that is still joinable ends the process, so the destructor has to
  // stop and join the run itself. A failure here shows as a crash or a hang, not as a failed
  // expectation.
  network.reset();  // must neither hang in the cool-down nor leave the thread behind
  SUCCEED();
}

}  // namespace
}  // namespace Vantorix::CHE
