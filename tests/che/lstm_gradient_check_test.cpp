// Back-propagation through time against finite differences, and the
// independence of a training pass from inference calls made in between.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/lstm_autoencoder.h"
#include "tests/che/lstm_test_support.h"

namespace Vantorix::CHE {
namespace {

using testing::RelativeError;
using testing::SmallConfig;

// One parameter array of the model beside its analytic gradient.
struct CheckedArray {
  std::string name;
  // Points into the model itself, so writing through it changes the next forward pass. It holds
  // only while the model lives and its arrays are not resized.
  double* values;
  Eigen::Index count;
  // Points into the gradients given to ArraysOf, which must outlive the list.
  const double* gradient;
};

// Every gate of every cell becomes an entry of its own, so that a failure names the faulty block.
// For the small configuration that is 4 dense arrays plus 4 layers * 4 gates * 3 arrays, 52 in
// all.
std::vector<CheckedArray> ArraysOf(LSTMAutoencoder& model, const LSTMAutoencoderGradients& g) {
  std::vector<CheckedArray> arrays = {
      {"encoder_dense", model.MutableEncoderDense().weights.data(), g.encoder_dense.size(), g.encoder_dense.data()},
      {"encoder_dense_bias", model.MutableEncoderDense().bias.data(), g.encoder_dense_bias.size(),
       g.encoder_dense_bias.data()},
      {"decoder_dense", model.MutableDecoderDense().weights.data(), g.decoder_dense.size(), g.decoder_dense.data()},
      {"decoder_dense_bias", model.MutableDecoderDense().bias.data(), g.decoder_dense_bias.size(),
       g.decoder_dense_bias.data()},
  };
  // Layers and gradients are paired by index alone, so both vectors must be in the same order and
  // of the same length.
  const auto add_cells = [&](std::vector<LSTMLayer>& layers, const std::vector<LSTMGradients>& grads,
                             const std::string& prefix) {
    for (std::size_t k = 0; k < layers.size(); ++k) {
      LSTMCell& cell = layers[k].MutableCell();
      const Eigen::Index h = cell.HiddenSize();
      const Eigen::Index in = cell.InputSize();
      for (const LSTMGate gate : kLSTMGates) {
        // Each gate's block of rows is contiguous in the row-major arrays.
        const auto g_index = static_cast<Eigen::Index>(gate);
        // The gate's enum value is its block number. In the first small encoder cell, with h = 6
        // and in = 4, gate 1 starts at value 24 of W, 36 of U and 6 of b.
        const std::string name = prefix + std::to_string(k) + "_";
        const std::string gate_name = LSTMGateName(gate);
        arrays.push_back({name + "W_" + gate_name, cell.MutableW().data() + g_index * h * in, h * in,
                          grads[k].dW.data() + g_index * h * in});
        arrays.push_back({name + "U_" + gate_name, cell.MutableU().data() + g_index * h * h, h * h,
                          grads[k].dU.data() + g_index * h * h});
        arrays.push_back(
            {name + "b_" + gate_name, cell.MutableB().data() + g_index * h, h, grads[k].db.data() + g_index * h});
      }
    }
  };
  add_cells(model.MutableEncoderLayers(), g.encoder, "encoder_layer_");
  add_cells(model.MutableDecoderLayers(), g.decoder, "decoder_layer_");
  return arrays;
}

// The values lie in [0, 1) and depend only on the seed, so a failing check can be repeated
// exactly.
LSTMSequence RandomSequence(int steps, int width, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  LSTMSequence sequence(static_cast<std::size_t>(steps));
  for (auto& step : sequence) {
    for (int k = 0; k < width; ++k) step.push_back(value(generator));
  }
  return sequence;
}

// The training loss of one sequence under fixed masks.
double Loss(const LSTMAutoencoder& model, const LSTMSequence& x, const LSTMDropoutMasks& masks) {
  const LSTMTrainingPass pass = model.ForwardTraining(x, masks);
  // Backward's gradients belong to the error multiplied by the compared count, not to the averaged
  // error. Differencing the average would make every numeric gradient too small by that factor.
  return pass.error * static_cast<double>(pass.compared);
}

void ExpectGradientsMatchFiniteDifferences(double dropout, int steps) {
  LSTMAutoencoder model(SmallConfig(dropout), 21u);
  const LSTMSequence x = RandomSequence(steps, 4, 5);
  // This pass serves only to draw the masks. Every later pass reuses them, because a fresh mask
  // for each loss would change the function between the two sides of a difference.
  const LSTMTrainingPass drawn = model.ForwardTraining(x);
  const LSTMDropoutMasks masks = drawn.Masks();
  if (dropout > 0) {
    // The masks must really drop some values and keep others.
    const LSTMMatrix& mask = masks.encoder[0];
    ASSERT_GT(mask.size(), 0);
    EXPECT_TRUE((mask.array() == 0).any() && (mask.array() > 0).any());
    EXPECT_EQ(masks.decoder.back().size(), 0) << "the reconstruction itself is never dropped";
  } else {
    for (const auto& mask : masks.encoder) EXPECT_EQ(mask.size(), 0);
  }

  LSTMAutoencoderGradients analytic = model.ZeroGradients();
  // The analytic gradients must be complete before the loop starts to shift parameters, as they
  // belong to the unshifted model.
  model.Backward(model.ForwardTraining(x, masks), analytic);

  // Central differences: truncation error ~step², rounding ~1e-16·loss/step.
  const double step = 1e-4;
  for (const CheckedArray& array : ArraysOf(model, analytic)) {
    LSTMMatrix numeric(1, array.count);
    for (Eigen::Index i = 0; i < array.count; ++i) {
      const double saved = array.values[i];
      array.values[i] = saved + step;
      const double up = Loss(model, x, masks);
      array.values[i] = saved - step;
      const double down = Loss(model, x, masks);
      // Writes the saved value back instead of adding the step again, which could round
      // differently and leave a drift for all the parameters that follow.
      array.values[i] = saved;
      numeric(0, i) = (up - down) / (2 * step);
    }
    // Views the gradient block as one row, the shape of numeric, so the two are compared as whole
    // arrays. A value close to zero then does not need a small relative error of its own.
    const LSTMMatrix exact = Eigen::Map<const LSTMMatrix>(array.gradient, 1, array.count);
    // Rules out an array whose analytic and numeric gradients are both zero, for which the
    // comparison below would show nothing.
    EXPECT_GT(exact.norm(), 0.0) << array.name << ": every array takes part in the loss";
    EXPECT_LT(RelativeError(exact, numeric), 1e-5) << array.name;
  }
}

TEST(LSTMGradientCheck, WithoutDropout) { ExpectGradientsMatchFiniteDifferences(0.0, 3); }

TEST(LSTMGradientCheck, WithAFixedDropoutMask) { ExpectGradientsMatchFiniteDifferences(0.3, 3); }

// The last two input steps still pass through the encoder and shape the latent vector, so they
// influence the loss although nothing is compared with them.
TEST(LSTMGradientCheck, InputLongerThanTheDecodedSequence) {
  // Five input steps against three decoded: the error compares three.
  ExpectGradientsMatchFiniteDifferences(0.0, 5);
}

// A tolerance of 1e-15 leaves room for hardly more than the last bit: the two gradients should
// come from the same arithmetic, not merely be close.
void ExpectSameGradients(const LSTMAutoencoderGradients& a, const LSTMAutoencoderGradients& b) {
  EXPECT_LT(RelativeError(a.encoder_dense, b.encoder_dense), 1e-15);
  EXPECT_LT(RelativeError(a.decoder_dense, b.decoder_dense), 1e-15);
  EXPECT_LT(RelativeError(a.encoder_dense_bias.transpose(), b.encoder_dense_bias.transpose()), 1e-15);
  EXPECT_LT(RelativeError(a.decoder_dense_bias.transpose(), b.decoder_dense_bias.transpose()), 1e-15);
  ASSERT_EQ(a.encoder.size(), b.encoder.size());
  ASSERT_EQ(a.decoder.size(), b.decoder.size());
  const auto same_cell = [](const LSTMGradients& x, const LSTMGradients& y) {
    // Two all-zero gradients would agree as well, so one side must be shown to hold something.
    EXPECT_GT(x.dW.norm(), 0.0);
    EXPECT_LT(RelativeError(x.dW, y.dW), 1e-15);
    EXPECT_LT(RelativeError(x.dU, y.dU), 1e-15);
    EXPECT_LT(RelativeError(x.db.transpose(), y.db.transpose()), 1e-15);
  };
  for (std::size_t k = 0; k < a.encoder.size(); ++k) same_cell(a.encoder[k], b.encoder[k]);
  for (std::size_t k = 0; k < a.decoder.size(); ++k) same_cell(a.decoder[k], b.decoder[k]);
}

TEST(LSTMTrainingPassIsolation, InferenceBetweenForwardAndBackwardChangesNothing) {
  for (const LSTMConfig& config : {SmallConfig(0.2), testing::EngineConfig()}) {
    SCOPED_TRACE(config.input_size);
    LSTMAutoencoder model(config, 8u);
    const auto sequences = testing::PeriodicSequences(3, config.sequence_length, config.input_size, 2);
    // Masks are drawn once and used for both passes below. Otherwise dropout alone would make
    // their gradients differ.
    const LSTMDropoutMasks masks = model.ForwardTraining(sequences[0]).Masks();

    LSTMAutoencoderGradients undisturbed = model.ZeroGradients();
    model.Backward(model.ForwardTraining(sequences[0], masks), undisturbed);

    // From here on the pass must carry all that Backward needs. Had any of it stayed in the
    // layers, the calls that follow would overwrite it before it is used.
    const LSTMTrainingPass pass = model.ForwardTraining(sequences[0], masks);
    // Everything the engine's worker may do meanwhile, including another
    // training pass of a different sequence.
    model.ScoreSequence(sequences[1]);
    model.Decode(model.Encode(sequences[2]));
    model.ScoreSequence({});
    // Given no masks, this pass draws its own, so it also advances the dropout generators between
    // the forward and backward halves of the first one.
    const LSTMTrainingPass other = model.ForwardTraining(sequences[2]);
    LSTMAutoencoderGradients disturbed = model.ZeroGradients();
    model.Backward(pass, disturbed);

    ExpectSameGradients(undisturbed, disturbed);
    // Shows that the intervening pass did real work and was not an empty run.
    EXPECT_GT(other.error, 0.0);
  }
}

TEST(LSTMLayerBackward, StepsBeyondTheTraceAndDamagedTraces) {
  LSTMLayer layer(4, 6, 0.0, 3u, 4u);
  const LSTMMatrix inputs = ToStepMatrix(RandomSequence(3, 4, 1), 4);
  LSTMLayerTrace trace;
  // The empty mask means no dropout, so the trace describes a plain pass of three steps.
  layer.ForwardTraining(inputs, LSTMMatrix(), trace);
  const LSTMMatrix d_out = LSTMMatrix::Constant(3, 6, 0.5);

  LSTMGradients reference(4, 6);
  const LSTMMatrix d_in = layer.Backward(trace, d_out, reference);
  ASSERT_EQ(d_in.rows(), 3);
  ASSERT_GT(reference.dW.norm(), 0.0);

  // Gradient rows for steps the pass never ran count for nothing.
  LSTMMatrix longer = LSTMMatrix::Constant(5, 6, 0.5);
  // The first three of the five rows equal d_out, so the input gradient and dW must come out
  // identical to the reference, not just similar.
  LSTMGradients extra(4, 6);
  EXPECT_EQ(layer.Backward(trace, longer, extra), d_in);
  EXPECT_EQ(extra.dW, reference.dW);

  struct Case {
    // A plain function pointer: the lambdas in the table can convert to it only as long as they
    // capture nothing.
    std::string name;
    void (*damage)(LSTMLayerTrace&);
  };
  // Each entry makes one part of the trace disagree with the rest, such as one row of gates beside
  // three rows of inputs. Backward has to notice this before it indexes by step.
  const std::vector<Case> cases = {
      {"cut short", [](LSTMLayerTrace& t) { t.gates.conservativeResize(1, t.gates.cols()); }},
      {"another input width", [](LSTMLayerTrace& t) { t.inputs.conservativeResize(t.inputs.rows(), 2); }},
      {"empty", [](LSTMLayerTrace& t) { t = LSTMLayerTrace{}; }},
      {"mask of another shape", [](LSTMLayerTrace& t) { t.dropout = LSTMMatrix::Ones(1, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damages a copy, so that every case starts from the intact trace.
    LSTMLayerTrace damaged = trace;
    c.damage(damaged);
    LSTMGradients g(4, 6);
    const LSTMMatrix d = layer.Backward(damaged, d_out, g);
    EXPECT_TRUE((d.array() == 0).all());
    // Norms are never negative, so a sum of zero means that all three arrays were left at zero. A
    // refused trace must not leave a partial gradient behind.
    EXPECT_EQ(g.dW.norm() + g.dU.norm() + g.db.norm(), 0.0);
  }
}

}  // namespace
}  // namespace Vantorix::CHE
