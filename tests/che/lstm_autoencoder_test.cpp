// The model itself: shapes, initialisation, inference, dropout, the
// reconstruction error and its history, and the anomaly threshold.
#include "Core/che/lstm_autoencoder.h"

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/lstm_error_history.h"
#include "tests/che/lstm_test_support.h"

namespace Vantorix::CHE {
namespace {

using testing::EngineConfig;
using testing::SmallConfig;

// One pair of sizes with two uses: for an LSTM layer it is input and hidden width, for a dense
// layer input holds the rows and hidden the columns. The dense checks below therefore compare
// input with both rows() and the bias length.
struct Shape {
  Eigen::Index input;
  Eigen::Index hidden;
};

struct ShapeCase {
  std::string name;
  LSTMConfig config;
  std::vector<Shape> encoder;
  Shape encoder_dense;  // rows (latent), columns (E)
  Shape decoder_dense;  // rows (E), columns (latent)
  std::vector<Shape> decoder;
};

// In every row the hidden width of encoder layer k is the configured width divided by k + 1 in
// integer arithmetic: 64 gives 64, 32, 21 and 128 gives 128, 64, 42. The decoder runs through the
// same widths backwards and ends at the input width, so that its output can be compared with the
// input.
TEST(LSTMAutoencoderShapes, LayersFollowTheConfiguration) {
  LSTMConfig defaults;  // 50, 128, 32, 3 layers
  LSTMConfig one_layer = SmallConfig(0.0);
  one_layer.num_layers = 1;
  const std::vector<ShapeCase> cases = {
      {"engine", EngineConfig(), {{42, 64}, {64, 32}, {32, 21}}, {32, 21}, {21, 32}, {{21, 32}, {32, 64}, {64, 42}}},
      {"defaults", defaults, {{50, 128}, {128, 64}, {64, 42}}, {32, 42}, {42, 32}, {{42, 64}, {64, 128}, {128, 50}}},
      {"small", SmallConfig(0.0), {{4, 6}, {6, 3}}, {6, 3}, {3, 6}, {{3, 6}, {6, 4}}},
      {"one layer", one_layer, {{4, 6}}, {6, 6}, {6, 6}, {{6, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LSTMAutoencoder model(c.config, 1u);
    // Must be fatal: the loop below indexes the model's layers by the expected count.
    ASSERT_EQ(model.EncoderLayers().size(), c.encoder.size());
    for (std::size_t k = 0; k < c.encoder.size(); ++k) {
      EXPECT_EQ(model.EncoderLayers()[k].InputSize(), c.encoder[k].input) << "encoder " << k;
      EXPECT_EQ(model.EncoderLayers()[k].HiddenSize(), c.encoder[k].hidden) << "encoder " << k;
    }
    EXPECT_EQ(model.EncoderDense().weights.rows(), c.encoder_dense.input);
    EXPECT_EQ(model.EncoderDense().weights.cols(), c.encoder_dense.hidden);
    EXPECT_EQ(model.EncoderDense().bias.size(), c.encoder_dense.input);
    EXPECT_EQ(model.DecoderDense().weights.rows(), c.decoder_dense.input);
    EXPECT_EQ(model.DecoderDense().weights.cols(), c.decoder_dense.hidden);
    EXPECT_EQ(model.DecoderDense().bias.size(), c.decoder_dense.input);
    ASSERT_EQ(model.DecoderLayers().size(), c.decoder.size());
    for (std::size_t k = 0; k < c.decoder.size(); ++k) {
      EXPECT_EQ(model.DecoderLayers()[k].InputSize(), c.decoder[k].input) << "decoder " << k;
      EXPECT_EQ(model.DecoderLayers()[k].HiddenSize(), c.decoder[k].hidden) << "decoder " << k;
    }
  }
}

TEST(LSTMAutoencoderShapes, DecodeAlwaysGivesSequenceLengthSteps) {
  LSTMAutoencoder model(EngineConfig(), 3u);
  // The lengths lie on both sides of the configured 20. With 0 steps Encode gives an empty latent
  // vector, and Decode must still turn that into 20 steps of 42 values.
  for (const int steps : {0, 1, 5, 20, 33}) {
    SCOPED_TRACE(steps);
    const auto input = testing::PeriodicSequences(1, steps, 42, 9).front();
    const auto latent = model.Encode(input);
    EXPECT_EQ(latent.size(), steps == 0 ? 0u : 32u);
    const auto rebuilt = model.Decode(latent);
    ASSERT_EQ(rebuilt.size(), 20u);
    for (const auto& step : rebuilt) EXPECT_EQ(step.size(), 42u);
  }
}

TEST(LSTMAutoencoderInitialisation, DenseLayersAreSeededCellsAreNot) {
  // Neither model is given a seed. Equal dense arrays therefore come from a fixed generator, while
  // the cells must differ from one model to the next.
  const LSTMAutoencoder a(EngineConfig());
  const LSTMAutoencoder b(EngineConfig());
  EXPECT_EQ(a.EncoderDense().weights, b.EncoderDense().weights);
  EXPECT_EQ(a.EncoderDense().bias, b.EncoderDense().bias);
  EXPECT_EQ(a.DecoderDense().weights, b.DecoderDense().weights);
  EXPECT_EQ(a.DecoderDense().bias, b.DecoderDense().bias);
  for (std::size_t k = 0; k < a.EncoderLayers().size(); ++k) {
    EXPECT_FALSE(testing::SameParameters(a.EncoderLayers()[k].Cell(), b.EncoderLayers()[k].Cell())) << k;
  }
  for (std::size_t k = 0; k < a.DecoderLayers().size(); ++k) {
    EXPECT_FALSE(testing::SameParameters(a.DecoderLayers()[k].Cell(), b.DecoderLayers()[k].Cell())) << k;
  }
  // One mt19937(42) and one N(0, 0.1) fill the four arrays in order, row by
  // row, the distribution's spare value carrying over from array to array.
  std::mt19937 generator(42);
  std::normal_distribution<double> normal(0.0, 0.1);
  // The generator and the distribution are captured by reference, so each call continues the
  // stream where the last one stopped. The four calls below must keep this order. A failed ASSERT
  // leaves only the lambda, in the middle of an array, so the arrays after it are then compared
  // out of step and fail as well.
  const auto expect_drawn = [&](const LSTMMatrix& m) {
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
      for (Eigen::Index c = 0; c < m.cols(); ++c) ASSERT_NEAR(m(r, c), normal(generator), 1e-15) << r << "," << c;
    }
  };
  expect_drawn(a.EncoderDense().weights);
  // The bias is a column; transposed it becomes a single row, which the lambda reads in the same
  // row-by-row order.
  expect_drawn(a.EncoderDense().bias.transpose());
  expect_drawn(a.DecoderDense().weights);
  expect_drawn(a.DecoderDense().bias.transpose());
}

// Population form: the squared deviations are divided by the number of values, not by one less.
// The Ref parameter lets callers pass a transposed bias or one gate's block as well as a whole
// matrix.
double StdDev(const Eigen::Ref<const LSTMMatrix>& m) {
  const double mean = m.mean();
  return std::sqrt((m.array() - mean).square().mean());
}

TEST(LSTMAutoencoderInitialisation, CellSpreadFollowsItsSizes) {
  // sqrt(2 / (H + I)) for every matrix; biases a hundredth of that.
  const LSTMCell cell(42, 64, 5u);
  const double sigma = std::sqrt(2.0 / (64 + 42));
  EXPECT_NEAR(sigma, 0.137, 0.001);
  // The tolerances follow the sample sizes. An estimated deviation of n values strays by about 1 /
  // sqrt(2n): W has 4 * 64 * 42 = 10752 values, under 1 %, so 5 % is ample. The bias has only 256
  // values, about 4.4 %, hence its 15 %.
  EXPECT_NEAR(StdDev(cell.W()), sigma, 0.05 * sigma);
  EXPECT_NEAR(StdDev(cell.U()), sigma, 0.05 * sigma);
  EXPECT_NEAR(StdDev(cell.b().transpose()), 0.01 * sigma, 0.15 * 0.01 * sigma);
  // The spread of the whole of W could hide one gate drawn on another scale, so each gate's block
  // is measured too, with a wider margin for its 2688 values.
  for (const LSTMGate gate : kLSTMGates) {
    EXPECT_NEAR(StdDev(cell.WOf(gate)), sigma, 0.1 * sigma);
  }
}

TEST(LSTMAutoencoderInitialisation, AGivenSeedReproducesTheCells) {
  const LSTMAutoencoder a(SmallConfig(0.2), 11u);
  const LSTMAutoencoder b(SmallConfig(0.2), 11u);
  const LSTMAutoencoder c(SmallConfig(0.2), 12u);
  EXPECT_TRUE(testing::SameParameters(a.EncoderLayers()[0].Cell(), b.EncoderLayers()[0].Cell()));
  EXPECT_FALSE(testing::SameParameters(a.EncoderLayers()[0].Cell(), c.EncoderLayers()[0].Cell()));
}

TEST(LSTMLayerForward, InferenceStartsFromZeroStateEveryPass) {
  // The layer has a dropout of 0.2, so equal results also show that Forward draws no mask, besides
  // carrying no state from one pass to the next.
  const LSTMLayer layer(4, 6, 0.2, 1u, 2u);
  const LSTMMatrix steps = ToStepMatrix(testing::PeriodicSequences(1, 7, 4, 3).front(), 4);
  const LSTMMatrix first = layer.Forward(steps);
  const LSTMMatrix second = layer.Forward(steps);
  EXPECT_EQ(first, second);
  // A pass over the first three steps alone gives the same three outputs.
  EXPECT_EQ(layer.Forward(steps.topRows(3)), first.topRows(3));
}

TEST(LSTMLayerForward, StepsOfAnotherWidthArePaddedOrCut) {
  const LSTMLayer layer(4, 6, 0.0, 1u, 2u);
  const LSTMMatrix exact = ToStepMatrix({{0.1, 0.2, 0.0, 0.0}, {0.3, 0.4, 0.5, 0.6}}, 4);
  // A two-column matrix has no room for the 0.5 and 0.6 of the second step, so only row 0 can be
  // compared: 0.1, 0.2 padded with zeros is the first step of exact.
  const LSTMMatrix narrow = ToStepMatrix({{0.1, 0.2}, {0.3, 0.4, 0.5, 0.6}}, 2);
  EXPECT_EQ(layer.Forward(narrow).row(0), layer.Forward(exact).row(0));
  // The five surplus columns hold 7.0 rather than 0, so that reading any of them would change the
  // output.
  LSTMMatrix wide = LSTMMatrix::Constant(2, 9, 7.0);
  wide.leftCols(4) = exact;
  EXPECT_EQ(layer.Forward(wide), layer.Forward(exact));
}

TEST(LSTMLayerForward, TrainingDropsAFifthAndScalesTheRest) {
  LSTMLayer layer(8, 64, 0.2, 1u, 2u);
  const LSTMMatrix steps = LSTMMatrix::Constant(50, 8, 0.5);
  const LSTMMatrix plain = layer.Forward(steps);
  LSTMLayerTrace trace;
  // The mask is drawn by one call and applied by another, which lets a caller reuse a mask; the
  // gradient check depends on the same separation at model level.
  const LSTMMatrix dropped = layer.ForwardTraining(steps, layer.DrawDropoutMask(50), trace);
  int zeros = 0;
  for (Eigen::Index t = 0; t < plain.rows(); ++t) {
    for (Eigen::Index j = 0; j < plain.cols(); ++j) {
      // An exact zero marks a dropped value. The kept ones are scaled by 1 / (1 - 0.2) = 1.25,
      // which keeps the expected output equal to that of inference.
      if (dropped(t, j) == 0.0) {
        ++zeros;
      } else {
        ASSERT_NEAR(dropped(t, j), 1.25 * plain(t, j), 1e-12);
      }
    }
  }
  const double share = zeros / static_cast<double>(plain.size());
  // There are 50 * 64 = 3200 values, so the share of zeros has a standard deviation of sqrt(0.2 *
  // 0.8 / 3200), about 0.007. The tolerance is some four times that.
  EXPECT_NEAR(share, 0.2, 0.03);
  EXPECT_EQ(trace.hidden, plain) << "the cell's own states are not dropped";
  EXPECT_EQ(layer.Forward(steps), plain) << "inference drops nothing";
}

TEST(LSTMLayerForward, DropoutProbabilitiesOutsideTheRange) {
  struct Case {
    double dropout;
    double kept_factor;  // every mask value, or -1 for no mask
  };
  // Zero, negative and NaN probabilities all mean no dropout. From 1 upwards everything is
  // dropped, and the mask must be plain zeros, although the usual factor 1 / (1 - p) would divide
  // by zero at p = 1.
  for (const Case c : {Case{0.0, -1}, Case{-0.5, -1}, Case{std::nan(""), -1}, Case{1.0, 0.0}, Case{3.0, 0.0}}) {
    SCOPED_TRACE(c.dropout);
    LSTMLayer layer(2, 3, c.dropout, 1u, 2u);
    const LSTMMatrix mask = layer.DrawDropoutMask(4);
    if (c.kept_factor < 0) {
      // An empty mask, not one filled with ones, stands for no dropout.
      EXPECT_EQ(mask.size(), 0);
    } else {
      ASSERT_EQ(mask.rows(), 4);
      EXPECT_TRUE((mask.array() == c.kept_factor).all());
    }
  }
}

TEST(LSTMAutoencoderError, MeanSquaredErrorComparesWhatBothHave) {
  struct Case {
    std::string name;
    LSTMSequence x;
    LSTMSequence y;
    double expected;
  };
  const LSTMSequence twenty(20, std::vector<double>(3, 1.0));
  // The sum is divided by the number of values compared, over all steps together. In the second
  // case step 0 shares one value (2 against 0, squared 4) and step 1 shares three (0, 0 and 1),
  // which gives 5 / 4; the surplus 5.0 and 9.0 are ignored. With nothing to compare the result is
  // 0, not 0 / 0.
  const std::vector<Case> cases = {
      {"one step against twenty: only the first", {{0.0, 1.0, 3.0}}, twenty, (1.0 + 0.0 + 4.0) / 3},
      {"shorter steps", {{2.0}, {1.0, 1.0, 1.0, 9.0}}, {{0.0, 5.0}, {1.0, 1.0, 0.0}}, (4.0 + 1.0) / 4},
      {"nothing shared", {}, twenty, 0.0},
      {"empty steps", {{}, {}}, twenty, 0.0},
      {"equal", twenty, twenty, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(LSTMAutoencoder::MeanSquaredError(c.x, c.y), c.expected) << c.name;
  }
}

TEST(LSTMAutoencoderError, ScoreSequenceRecordsItsError) {
  LSTMAutoencoder model(EngineConfig(), 4u);
  const auto input = testing::PeriodicSequences(1, 20, 42, 1).front();
  const double score = model.ScoreSequence(input);
  // Encoding and decoding the input again gives the same reconstruction because inference is
  // repeatable, so the score can be computed independently here.
  EXPECT_DOUBLE_EQ(score, LSTMAutoencoder::MeanSquaredError(input, model.Decode(model.Encode(input))));
  EXPECT_EQ(model.ErrorHistory(), std::vector<double>{score});
  EXPECT_DOUBLE_EQ(model.Figures().error_mean, score);
  EXPECT_DOUBLE_EQ(model.Figures().error_std, 0.0);
}

TEST(LSTMErrorHistoryTest, KeepsTheLatestThousand) {
  LSTMErrorHistory history;
  // One record more than the history holds: the 1 is pushed out, leaving 2 to 1001 with a mean of
  // 501.5.
  for (int i = 1; i <= 1001; ++i) history.Record(i);
  ASSERT_EQ(history.Values().size(), 1000u);
  EXPECT_EQ(history.Values().front(), 2.0);
  EXPECT_EQ(history.Values().back(), 1001.0);
  EXPECT_DOUBLE_EQ(history.Mean(), (2.0 + 1001.0) / 2);
  // Population standard deviation of 1000 consecutive integers.
  EXPECT_NEAR(history.StdDev(), std::sqrt((1000.0 * 1000.0 - 1.0) / 12.0), 1e-9);
}

TEST(LSTMErrorHistoryTest, NonFiniteErrorsAreNotRecorded) {
  LSTMErrorHistory history;
  history.Record(0.5);
  history.Record(std::nan(""));
  history.Record(INFINITY);
  EXPECT_EQ(history.Values().size(), 1u);
  EXPECT_DOUBLE_EQ(history.Mean(), 0.5);
  // The threshold is 1.2 * 0.5, so neither the NaN nor the infinity reached the percentile.
  EXPECT_DOUBLE_EQ(history.AnomalyThreshold(0), 0.6);
}

TEST(LSTMErrorHistoryTest, AnomalyThresholdCases) {
  std::vector<double> one_to_twenty(20);
  std::iota(one_to_twenty.begin(), one_to_twenty.end(), 1.0);
  const double mean = 10.5;
  // The deviation of n consecutive integers is sqrt((n * n - 1) / 12), here about 5.77.
  const double std_dev = std::sqrt((20.0 * 20.0 - 1.0) / 12.0);
  struct Case {
    std::string name;
    std::vector<double> values;
    std::int64_t trained;
    double expected;
  };
  // The trained count moves the threshold from 1.2 times the 95th percentile to mean + 2.5 std,
  // reached at 10000 and unchanged beyond. At 5000 both parts weigh one half and the factor is
  // still 3.25: 0.5 * 24 + 0.5 * (10.5 + 3.25 * 5.77), about 26.6. An empty history gives 0.1
  // whatever the count.
  const std::vector<Case> cases = {
      {"empty history", {}, 0, 0.1},
      {"empty history, mature model", {}, 20000, 0.1},
      {"young: 1.2 × value at index min(19, 19)", one_to_twenty, 0, 24.0},
      {"mature: mean + 2.5 std", one_to_twenty, 10000, mean + 2.5 * std_dev},
      {"beyond mature", one_to_twenty, 50000, mean + 2.5 * std_dev},
      {"half way", one_to_twenty, 5000, 0.5 * 1.2 * 20.0 + 0.5 * (mean + 3.25 * std_dev)},
      {"one value", {0.3}, 0, 1.2 * 0.3},
      {"unsorted: the 95th percentile of the sorted values", {5, 1, 4, 2, 3}, 0, 1.2 * 5},
  };
  for (const auto& c : cases) {
    LSTMErrorHistory history;
    for (const double v : c.values) history.Record(v);
    EXPECT_NEAR(history.AnomalyThreshold(c.trained), c.expected, 1e-12) << c.name;
  }
}

TEST(LSTMErrorHistoryTest, ModelThresholdUsesItsTrainedCount) {
  LSTMAutoencoder model(SmallConfig(0.0), 1u);
  EXPECT_DOUBLE_EQ(model.ComputeAnomalyThreshold(), 0.1);
  for (int i = 1; i <= 20; ++i) model.RecordError(i);
  EXPECT_DOUBLE_EQ(model.ComputeAnomalyThreshold(), 24.0);
  LSTMTrainingFigures figures = model.Figures();
  figures.sequences_trained = 10000;
  // Only the trained count was changed. Restoring the figures must leave the recorded errors 1 to
  // 20 in place, since the threshold below is still computed from them.
  model.RestoreFigures(figures);
  EXPECT_NEAR(model.ComputeAnomalyThreshold(), 10.5 + 2.5 * std::sqrt(399.0 / 12.0), 1e-12);
}

}  // namespace
}  // namespace Vantorix::CHE
