// Training: batches, runs, the choice of sequences, Adam and the figures.
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/adam_optimizer.h"
#include "Core/che/lstm_autoencoder.h"
#include "tests/che/lstm_test_support.h"

namespace Vantorix::CHE {
namespace {

using testing::EngineConfig;
using testing::PeriodicSequences;
using testing::SmallConfig;

// The sequences must not be empty: the mean of none would be 0 / 0, and comparisons with the
// resulting NaN are false.
double MeanScore(LSTMAutoencoder& model, const std::vector<LSTMSequence>& sequences) {
  double sum = 0;
  for (const auto& s : sequences) sum += model.ScoreSequence(s);
  return sum / static_cast<double>(sequences.size());
}

// One seed per test, so the three run side by side.
class LSTMTrainingSeed : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LSTMTrainingSeed, TwentyRunsReduceTheReconstructionError) {
#if defined(__SANITIZE_THREAD__)
  // One thread of arithmetic: nothing for ThreadSanitizer to find, and twenty
  // times slower under it.
  GTEST_SKIP() << "single-threaded training is not run under ThreadSanitizer";
#endif
  const std::uint32_t seed = GetParam();
  LSTMAutoencoder model(EngineConfig(), seed);
  // The seed sets both the initial weights and the phases of the data. The held-out set uses seed
  // + 100, so its phases come from another random stream and the error is measured on sequences
  // the model was not trained on.
  const auto training = PeriodicSequences(200, 20, 42, seed);
  const auto held_out = PeriodicSequences(20, 20, 42, seed + 100);
  const double before = MeanScore(model, held_out);
  // 200 sequences would fill seven batches of 32, but a run stops after five, so 20 runs make the
  // 100 Adam steps checked below and each run sees only part of the set.
  for (int run = 0; run < 20; ++run) model.Train(training);
  const double after = MeanScore(model, held_out);
  EXPECT_LT(after, 0.5 * before) << "before " << before << ", after " << after;
  EXPECT_EQ(model.AdamStepCount(), 100) << "one Adam step per batch";
}

INSTANTIATE_TEST_SUITE_P(ThreeSeeds, LSTMTrainingSeed, ::testing::Values(1u, 2u, 3u));

// Copies of three weight arrays, taken from the encoder's dense layer, the first encoder layer and
// the last decoder layer. They stand for the whole model and, being copies, keep their values
// while training goes on.
struct ModelSnapshot {
  LSTMMatrix encoder_dense;
  LSTMMatrix first_cell_w;
  LSTMMatrix last_cell_u;
};

ModelSnapshot Snapshot(const LSTMAutoencoder& model) {
  return {model.EncoderDense().weights, model.EncoderLayers().front().Cell().W(),
          model.DecoderLayers().back().Cell().U()};
}

// The comparison is exact, and one differing array is enough to make it false. It therefore proves
// that an ignored batch left these arrays alone, but not that a trained batch moved all three.
bool Unchanged(const ModelSnapshot& a, const ModelSnapshot& b) {
  return a.encoder_dense == b.encoder_dense && a.first_cell_w == b.first_cell_w && a.last_cell_u == b.last_cell_u;
}

TEST(LSTMTraining, BatchCases) {
  const auto sequences = PeriodicSequences(101, 3, 4, 7);
  // A single NaN in the first step is enough to leave out the whole sequence, although the other
  // eleven values are usable.
  const LSTMSequence poisoned = {{0.5, NAN, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}};
  struct Case {
    std::string name;
    std::vector<LSTMSequence> batch;
    bool trains;
    std::size_t recorded;  // training errors added to the history
  };
  // A batch of 100 is the largest accepted, and 101 is refused whole instead of being cut. Empty
  // and non-finite sequences are dropped one by one, and the batch trains if at least one is left;
  // the recorded count covers only those that are used.
  const std::vector<Case> cases = {
      {"101 sequences: ignored", sequences, false, 0},
      {"100 sequences", {sequences.begin(), sequences.begin() + 100}, true, 100},
      {"one sequence", {sequences.front()}, true, 1},
      {"empty batch", {}, false, 0},
      {"only empty sequences", {LSTMSequence{}, LSTMSequence{}}, false, 0},
      {"a non-finite sequence is left out", {poisoned, sequences[0]}, true, 1},
      {"only non-finite sequences", {poisoned}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new model from the same seed, so the step count, the history and the last
    // loss start at zero and the checks below need no differences.
    LSTMAutoencoder model(SmallConfig(0.2), 5u);
    const ModelSnapshot before = Snapshot(model);
    EXPECT_EQ(model.TrainBatch(c.batch), c.trains);
    // A refused batch must have no effect at all: no weight change, no Adam step, no history entry
    // and a last loss still at 0.
    EXPECT_EQ(Unchanged(before, Snapshot(model)), !c.trains);
    EXPECT_EQ(model.AdamStepCount(), c.trains ? 1 : 0);
    EXPECT_EQ(model.ErrorHistory().size(), c.recorded);
    const LSTMTrainingFigures figures = model.Figures();
    if (c.trains) {
      EXPECT_GT(figures.last_loss, 0.0);
      EXPECT_TRUE(model.EncoderDense().weights.allFinite());
      EXPECT_TRUE(model.EncoderLayers().front().Cell().W().allFinite());
    } else {
      EXPECT_EQ(figures.last_loss, 0.0);
    }
  }
}

TEST(LSTMTraining, ARunTrainsFiveBatchesFromAcrossTheSet) {
  LSTMConfig config = SmallConfig(0.2);
  config.sequence_length = 3;
  LSTMAutoencoder model(config, 9u);
  const auto sequences = PeriodicSequences(1000, 3, 4, 3);
  std::mutex mutex;
  std::vector<std::size_t> asked;
  // Train fetches sequences by index through this callback, so a large set need not be copied. The
  // lock keeps the record whole whichever thread makes the call.
  model.Train(sequences.size(), [&](std::size_t i) {
    std::lock_guard lock(mutex);
    asked.push_back(i);
    return sequences[i];
  });
  ASSERT_EQ(asked.size(), 160u) << "5 batches of 32";
  EXPECT_EQ(std::set<std::size_t>(asked.begin(), asked.end()).size(), 160u) << "no sequence twice";
  // Indices below 160 are the oldest sequences. An even choice from 1000 would put about 134 of
  // the 160 beyond them, so the bound of 100 leaves room for chance while ruling out a choice from
  // the front only.
  std::size_t beyond_oldest = 0;
  for (const auto i : asked) beyond_oldest += i >= 160 ? 1 : 0;
  EXPECT_GT(beyond_oldest, 100u) << "not only the oldest 160";
  EXPECT_EQ(model.AdamStepCount(), 5);
  const LSTMTrainingFigures figures = model.Figures();
  // This figure counts the size of the set offered, 1000, and not the 160 sequences actually
  // fetched.
  EXPECT_EQ(figures.sequences_trained, 1000);
  EXPECT_EQ(model.ErrorHistory().size(), 320u) << "a training error and a score per trained sequence";
  EXPECT_DOUBLE_EQ(figures.anomaly_threshold, model.ComputeAnomalyThreshold());
  EXPECT_NE(figures.anomaly_threshold, 0.1);

  // The last loss is the mean score of the run's sequences without dropout;
  // the latest 160 history entries are those scores and training errors.
  const auto history = model.ErrorHistory();
  double scores = 0;
  for (std::size_t b = 0; b < 5; ++b) {
    // Each batch adds 64 history entries, first its 32 training errors and then its 32 scores. The
    // scores of batch 1 are thus entries 96 to 127.
    for (std::size_t i = 0; i < 32; ++i) scores += history[b * 64 + 32 + i];
  }
  EXPECT_NEAR(figures.last_loss, scores / 160, 1e-12);
}

TEST(LSTMTraining, TheSeedChoosesTheSequences) {
  const auto sequences = PeriodicSequences(400, 3, 4, 3);
  // Returns the requested indices in the order of the requests, so the comparisons below cover the
  // order of training as well as the choice. Dropout is off.
  const auto chosen = [&](std::uint32_t seed) {
    LSTMAutoencoder model(SmallConfig(0.0), seed);
    std::vector<std::size_t> asked;
    model.Train(sequences.size(), [&](std::size_t i) {
      asked.push_back(i);
      return sequences[i];
    });
    return asked;
  };
  EXPECT_EQ(chosen(4u), chosen(4u));
  EXPECT_NE(chosen(4u), chosen(5u));
}

TEST(LSTMTraining, SmallSetsAndSeveralEpochs) {
  // The number of updates is the batch count, rounded up and limited to five per epoch, times the
  // epochs. 70 sequences in 32s give 3; 40 sequences give 2 batches in each of three epochs, so 6;
  // 600 in 100s would give 6 and are held at 5. The trained figure is count times epochs even
  // where the limit leaves sequences out.
  struct Case {
    std::string name;
    std::size_t count;
    std::int32_t epochs;
    std::int32_t batch_size;
    int updates;
    std::int32_t trained;
  };
  const std::vector<Case> cases = {
      {"fewer than a batch", 10, 1, 32, 1, 10},    {"two and a bit batches", 70, 1, 32, 3, 70},
      {"three epochs", 40, 3, 32, 6, 120},         {"no sequences", 0, 1, 32, 0, 0},
      {"batch size 0 counts as 1", 7, 1, 0, 5, 7}, {"batch size above 100 counts as 100", 600, 1, 500, 5, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LSTMConfig config = SmallConfig(0.0);
    config.epochs = c.epochs;
    config.batch_size = c.batch_size;
    LSTMAutoencoder model(config, 2u);
    model.Train(PeriodicSequences(static_cast<int>(c.count), 3, 4, 1));
    EXPECT_EQ(model.AdamStepCount(), c.updates);
    EXPECT_EQ(model.Figures().sequences_trained, c.trained);
  }
}

TEST(LSTMTraining, AFailingSequenceSourceSkipsOnlyItsBatch) {
  LSTMAutoencoder model(SmallConfig(0.0), 2u);
  const auto sequences = PeriodicSequences(100, 3, 4, 1);
  int calls = 0;
  model.Train(sequences.size(), [&](std::size_t i) {
    // Calls 33 to 64 belong to the second batch, so the 40th fails in the middle of it. The
    // exception must not leave Train, and sequences already fetched for that batch must not be
    // trained as a smaller one.
    if (++calls == 40) throw std::runtime_error("source gone");  // in the second batch
    return sequences[i];
  });
  EXPECT_EQ(model.AdamStepCount(), 3) << "batches 1, 3 and 4 of 32, 32, 32, 4";
  // The skipped batch still counts here, as the figure follows the size of the set and not the
  // successful updates.
  EXPECT_EQ(model.Figures().sequences_trained, 100);
}

TEST(AdamOptimizerTest, UpdatesFollowTheFormula) {
  AdamOptimizer adam(0.001);
  LSTMVector w(2);
  w << 1.0, -2.0;
  LSTMVector g(2);
  g << 0.5, -4.0;
  // BeginStep advances the step number used for bias correction. It is called once per step,
  // before the arrays of that step are updated.
  adam.BeginStep();
  adam.UpdateVector("v", w, g);
  // First step: m̂ = g, v̂ = g², so every weight moves by the rate against its gradient's sign.
  EXPECT_NEAR(w(0), 1.0 - 0.001 * 0.5 / (0.5 + 1e-8), 1e-15);
  EXPECT_NEAR(w(1), -2.0 + 0.001 * 4.0 / (4.0 + 1e-8), 1e-15);

  adam.BeginStep();
  LSTMVector g2(2);
  g2 << 0.1, 0.0;
  adam.UpdateVector("v", w, g2);
  // The decay rates are 0.9 and 0.999. For the first weight m = 0.01 + 0.045 = 0.055 and v =
  // 0.00001 + 0.00024975 = 0.00025975; corrected for step 2 they are about 0.2895 and 0.1299, so
  // the weight moves by about 0.0008 after the 0.001 of the first step.
  const double m = 0.1 * 0.1 + 0.9 * 0.1 * 0.5;
  const double v = 0.001 * 0.01 + 0.999 * 0.001 * 0.25;
  const double m_hat = m / (1 - 0.9 * 0.9);
  const double v_hat = v / (1 - 0.999 * 0.999);
  EXPECT_NEAR(w(0), 1.0 - 0.001 * 0.5 / (0.5 + 1e-8) - 0.001 * m_hat / (std::sqrt(v_hat) + 1e-8), 1e-15);
  EXPECT_EQ(adam.StepCount(), 2);
}

TEST(AdamOptimizerTest, MismatchedArraysChangeNothing) {
  AdamOptimizer adam(0.001);
  adam.BeginStep();
  LSTMVector w = LSTMVector::Ones(3);
  adam.UpdateVector("v", w, LSTMVector::Ones(2));
  adam.UpdateVector("v", w, LSTMVector());
  EXPECT_EQ(w, LSTMVector::Ones(3));
  LSTMMatrix m = LSTMMatrix::Ones(2, 3);
  // The transposed gradient has the same six elements as the matrix, so rows and columns must be
  // compared, not the total size.
  adam.UpdateMatrix("m", m, LSTMMatrix::Ones(3, 2));
  adam.UpdateMatrix("m", m, LSTMMatrix::Ones(2, 2));
  EXPECT_EQ(m, LSTMMatrix::Ones(2, 3));
  // Only BeginStep counts steps; refused updates leave the number as it is.
  EXPECT_EQ(adam.StepCount(), 1);

  // A name whose array changed shape starts from fresh moments.
  adam.UpdateVector("v", w, LSTMVector::Ones(3));
  LSTMVector shorter = LSTMVector::Ones(2);
  adam.UpdateVector("v", shorter, LSTMVector::Ones(2));
  // The update of the three-element array left moments of that length under the same name. With
  // fresh ones and the step number still 1, a gradient of 1 moves the weight by the full rate of
  // 0.001.
  EXPECT_NEAR(shorter(0), 1.0 - 0.001, 1e-10);
}

TEST(AdamOptimizerTest, UpdateCellNamesEveryArray) {
  LSTMCell cell(3, 2, 1u);
  const LSTMCell before = cell;
  LSTMGradients g(3, 2);
  // On the first step Adam moves each weight by the learning rate whatever the gradient's size,
  // here 0.01. The opposite sign in one array shows that each gradient reaches its own array: that
  // one rises while the other two fall.
  g.dW.setConstant(1.0);
  g.dU.setConstant(-1.0);
  g.db.setConstant(1.0);
  AdamOptimizer adam(0.01);
  adam.BeginStep();
  adam.UpdateCell(cell, g, "encoder_layer_0");
  EXPECT_TRUE(((before.W() - cell.W()).array() - 0.01).abs().maxCoeff() < 1e-9);
  EXPECT_TRUE(((cell.U() - before.U()).array() - 0.01).abs().maxCoeff() < 1e-9);
  EXPECT_TRUE(((before.b() - cell.b()).array() - 0.01).abs().maxCoeff() < 1e-9);
  // A record of another shape is not applied.
  adam.UpdateCell(cell, LSTMGradients(2, 2), "encoder_layer_0");
  // The distance from the original is still one step of 0.01, so the mismatched record was skipped
  // although its name was known.
  EXPECT_TRUE(((before.W() - cell.W()).array() - 0.01).abs().maxCoeff() < 1e-9);
}

TEST(LSTMGradientsTest, ClipAccumulateAndResize) {
  LSTMGradients g(2, 3);
  g.dW.setConstant(7.0);
  g.dU.setConstant(-9.0);
  g.db << 1, -1, 5.5, -5.5, 4, -4, 0, 0, 5, -5, 3, 2;
  // Clipping acts on each element separately: 7 becomes 5, -9 becomes -5 and 5.5 becomes 5, while
  // 1 stays 1. Scaling by the overall norm would have shrunk the 1 as well.
  g.Clip(5.0);
  EXPECT_EQ(g.dW.maxCoeff(), 5.0);
  EXPECT_EQ(g.dU.minCoeff(), -5.0);
  EXPECT_EQ(g.db.maxCoeff(), 5.0);
  EXPECT_EQ(g.db.minCoeff(), -5.0);
  EXPECT_EQ(g.db(0), 1.0);

  LSTMGradients sum(2, 3);
  sum.Accumulate(g);
  sum.Accumulate(g);
  EXPECT_EQ(sum.dW(0, 0), 10.0);
  sum.Accumulate(LSTMGradients(3, 3));  // another shape: ignored
  EXPECT_EQ(sum.dW(0, 0), 10.0);
  // Resize clears the values only when the shape changes, so a caller that reuses a record of the
  // same shape still has the old sums in it.
  sum.Resize(2, 3);
  EXPECT_EQ(sum.dW(0, 0), 10.0) << "same shape keeps its values";
  sum.Resize(4, 3);
  EXPECT_EQ(sum.dW.cols(), 4);
  EXPECT_EQ(sum.dW.norm(), 0.0);
}

TEST(LSTMTraining, ScoringWhileTrainingSeesWholeUpdates) {
  LSTMAutoencoder model(EngineConfig(), 6u);
  const auto sequences = PeriodicSequences(160, 20, 42, 4);
  std::atomic<bool> done{false};
  std::atomic<int> scored{0};
  // The scoring thread only records a non-finite result in this flag, and the main thread asserts
  // it after the join.
  std::atomic<bool> finite{true};
  std::thread scorer([&] {
    // At least one score whatever the timing, then as many as training allows.
    do {
      // The scores walk through the set and start again after 160, so many inputs are scored
      // against weights at different stages of training. An infinite or NaN score at any point
      // clears the flag.
      if (!std::isfinite(model.ScoreSequence(sequences[static_cast<std::size_t>(scored % 160)]))) finite = false;
      ++scored;
    } while (!done);
  });
  model.Train(sequences);
  done = true;
  scorer.join();
  EXPECT_TRUE(finite);
  EXPECT_GT(scored.load(), 0);
  // 160 sequences make exactly five batches of 32, so the concurrent scoring cost no update.
  EXPECT_EQ(model.AdamStepCount(), 5);
}

}  // namespace
}  // namespace Vantorix::CHE
