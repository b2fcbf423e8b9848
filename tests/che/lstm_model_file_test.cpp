// lstm_model.dat: its layout for the engine's configuration, a round trip
// that reproduces every parameter and figure, the refusal of files of another
// shape or length or with damaged values (the model left exactly as it was),
// the stored settings taking effect, and the atomic, private write.

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Core/che/lstm_autoencoder.h"
#include "lstm_test_support.h"
#include "support/temp_folder.h"

namespace Vantorix::CHE {
namespace {

namespace fs = std::filesystem;
using testing::EngineConfig;
using testing::SameParameters;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WriteFile;

// Copies the bytes instead of casting the pointer, because the file's offsets need not suit the
// type: the 8-byte count at 76 is not aligned. There is no bounds check, so offset + sizeof(T)
// must lie within the string.
template <typename T>
T At(const std::string& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The type of the value decides how many bytes are overwritten. Callers passing an int literal
// name the type, since an 8-byte count written as an int would change only half of the field.
template <typename T>
void PutAt(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Compares the parameters only, not the figures or settings. The layer counts are taken from a and
// used to index b, so both models must have the same configuration.
bool SameModel(const LSTMAutoencoder& a, const LSTMAutoencoder& b) {
  if (a.EncoderDense().weights != b.EncoderDense().weights || a.EncoderDense().bias != b.EncoderDense().bias ||
      a.DecoderDense().weights != b.DecoderDense().weights || a.DecoderDense().bias != b.DecoderDense().bias) {
    return false;
  }
  for (std::size_t k = 0; k < a.EncoderLayers().size(); ++k) {
    if (!SameParameters(a.EncoderLayers()[k].Cell(), b.EncoderLayers()[k].Cell())) return false;
  }
  for (std::size_t k = 0; k < a.DecoderLayers().size(); ++k) {
    if (!SameParameters(a.DecoderLayers()[k].Cell(), b.DecoderLayers()[k].Cell())) return false;
  }
  return true;
}

// A model with figures of its own: trained briefly on periodic sequences.
std::unique_ptr<LSTMAutoencoder> TrainedModel(std::uint32_t seed) {
  auto model = std::make_unique<LSTMAutoencoder>(EngineConfig(), seed);
  // The 40 sequences given here are the trained count that the layout test expects at offset 72.
  model->Train(testing::PeriodicSequences(40, 20, 42, seed));
  return model;
}

// Offsets in the file of the engine's configuration.
constexpr std::size_t kEncoderDense = 76;
// A dense record is two 8-byte sizes, the weights, an 8-byte bias length and the bias. For the
// encoder: 76 + 16 + 5376 + 8 + 256 = 5732.
constexpr std::size_t kDecoderDense = kEncoderDense + 16 + 32 * 21 * 8 + 8 + 32 * 8;
// The same record with rows and columns exchanged: 5732 + 16 + 5376 + 8 + 168 = 11300. The encoder
// layer count stands here, so the first cell starts at 11308.
constexpr std::size_t kDecoderBiasEnd = kDecoderDense + 16 + 21 * 32 * 8 + 8 + 21 * 8;
constexpr std::size_t kFirstCell = kDecoderBiasEnd + 8;  // after the encoder layer count

// Every test gets a fixture, and so a temporary folder, of its own; no test sees a file written by
// another.
class LstmModelFileTest : public ::testing::Test {
 protected:
  fs::path File() const { return folder_.path() / "lstm_model.dat"; }
  TempFolder folder_;
};

TEST_F(LstmModelFileTest, TheEngineModelWritesItsDocumentedLayout) {
  const auto model = TrainedModel(3);
  ASSERT_TRUE(model->SaveModel(File()));
  const std::string bytes = ReadFile(File());
  // Traced by hand: 11308 bytes precede the first cell. The six cells hold 23516 values for each
  // of four gates, 752512 bytes, plus 8 bytes of sizes each. The decoder layer count adds 8, which
  // makes 763876.
  ASSERT_EQ(bytes.size(), 763876u);
  EXPECT_EQ(model->ModelFileBytes(), 763876u);
  EXPECT_EQ(At<std::int32_t>(bytes, 0), 42);
  EXPECT_EQ(At<std::int32_t>(bytes, 4), 64);
  EXPECT_EQ(At<std::int32_t>(bytes, 8), 32);
  EXPECT_EQ(At<std::int32_t>(bytes, 12), 3);
  EXPECT_EQ(At<std::int32_t>(bytes, 16), 20);
  // The double starts at 24, not directly after the int that ends at 20, so the settings keep
  // 8-byte alignment. The arrays after the header are packed without it.
  EXPECT_EQ(At<double>(bytes, 24), 0.2);
  EXPECT_EQ(At<double>(bytes, 32), 0.001);
  EXPECT_EQ(At<std::int32_t>(bytes, 40), 32);
  EXPECT_EQ(At<std::int32_t>(bytes, 44), 1);
  const LSTMTrainingFigures figures = model->Figures();
  EXPECT_EQ(At<double>(bytes, 48), figures.anomaly_threshold);
  EXPECT_EQ(At<double>(bytes, 56), figures.error_mean);
  EXPECT_EQ(At<double>(bytes, 64), figures.error_std);
  EXPECT_EQ(At<std::int32_t>(bytes, 72), 40);
  EXPECT_EQ(At<std::uint64_t>(bytes, kEncoderDense), 32u);
  EXPECT_EQ(At<std::uint64_t>(bytes, kEncoderDense + 8), 21u);
  EXPECT_EQ(At<double>(bytes, kEncoderDense + 16), model->EncoderDense().weights(0, 0));
  EXPECT_EQ(At<std::uint64_t>(bytes, kDecoderBiasEnd), 3u);
  EXPECT_EQ(At<std::int32_t>(bytes, kFirstCell), 64);      // H of the first encoder cell
  EXPECT_EQ(At<std::int32_t>(bytes, kFirstCell + 4), 42);  // I
  // The forget gate's W follows the input gate's, row by row.
  const LSTMCell& cell = model->EncoderLayers()[0].Cell();
  // The cell's two sizes take 8 bytes and the input gate's block 64 * 42 * 8 = 21504, which puts
  // this value at 11308 + 8 + 21504 = 32820.
  EXPECT_EQ(At<double>(bytes, kFirstCell + 8 + 64 * 42 * 8), cell.WOf(LSTMGate::kForget)(0, 0));

  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // Only the owner may read or write the file; group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LstmModelFileTest, ALoadReproducesEveryParameterAndFigure) {
  const auto saved = TrainedModel(5);
  ASSERT_TRUE(saved->SaveModel(File()));
  LSTMAutoencoder loaded(EngineConfig(), 99);
  // Different parameters beforehand make the later equality proof that the load replaced them.
  ASSERT_FALSE(SameModel(*saved, loaded));
  ASSERT_TRUE(loaded.LoadModel(File()));
  EXPECT_TRUE(SameModel(*saved, loaded));
  const LSTMTrainingFigures a = saved->Figures();
  const LSTMTrainingFigures b = loaded.Figures();
  EXPECT_EQ(b.anomaly_threshold, a.anomaly_threshold);
  EXPECT_EQ(b.error_mean, a.error_mean);
  EXPECT_EQ(b.error_std, a.error_std);
  EXPECT_EQ(b.sequences_trained, a.sequences_trained);
  const LSTMSequence probe = testing::PeriodicSequences(1, 20, 42, 11)[0];
  // Exact equality is fair here: the parameters are stored as full doubles, so nothing is rounded
  // on the way through the file.
  EXPECT_EQ(loaded.Decode(loaded.Encode(probe)), saved->Decode(saved->Encode(probe)));
  // Saved again, the same bytes.
  ASSERT_TRUE(loaded.SaveModel(folder_.path() / "again.dat"));
  EXPECT_EQ(ReadFile(folder_.path() / "again.dat"), ReadFile(File()));
}

TEST_F(LstmModelFileTest, FilesOfAnotherShapeLengthOrWithBadValuesAreRefusedAndChangeNothing) {
  const auto saved = TrainedModel(7);
  const std::string valid = saved->SerializeModel();
  // Starts each time from a fresh copy of the valid bytes, so every case differs from a loadable
  // file only in its own change.
  const auto with = [&valid](auto change) {
    std::string bytes = valid;
    change(bytes);
    return bytes;
  };
  LSTMConfig wider = EngineConfig();
  wider.input_size = 43;
  const std::string other_input = LSTMAutoencoder(wider, 1).SerializeModel();
  // The cases fall into wrong shapes, wrong lengths, non-finite numbers and settings out of range.
  // The 2^40 rows would need about 185 TB of weights, so a stored count has to be judged before
  // memory is reserved for it. The infinite bias sits in the last 8 bytes, so a loader that
  // applied values while reading would already have changed the model.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"another input size", other_input},
      {"input size changed in the header only", with([](std::string& b) { PutAt<std::int32_t>(b, 0, 41); })},
      {"cut short by a byte", valid.substr(0, valid.size() - 1)},
      {"padded by a byte", valid + '\0'},
      {"header only", valid.substr(0, 76)},
      {"100 bytes", valid.substr(0, 100)},
      {"empty", ""},
      {"2^40 dense rows", with([](std::string& b) { PutAt<std::uint64_t>(b, kEncoderDense, 1ULL << 40); })},
      {"first cell with H = 65", with([](std::string& b) { PutAt<std::int32_t>(b, kFirstCell, 65); })},
      {"2 encoder layers", with([](std::string& b) { PutAt<std::uint64_t>(b, kDecoderBiasEnd, 2); })},
      {"a NaN weight",
       with([](std::string& b) { PutAt(b, kFirstCell + 8, std::numeric_limits<double>::quiet_NaN()); })},
      {"an infinite bias",
       with([](std::string& b) { PutAt(b, b.size() - 8, std::numeric_limits<double>::infinity()); })},
      {"sequence length 2^30", with([](std::string& b) { PutAt<std::int32_t>(b, 16, 1 << 30); })},
      {"batch size 0", with([](std::string& b) { PutAt<std::int32_t>(b, 40, 0); })},
      {"2^31 - 1 epochs", with([](std::string& b) { PutAt<std::int32_t>(b, 44, 0x7fffffff); })},
      {"NaN threshold", with([](std::string& b) { PutAt(b, 48, std::numeric_limits<double>::quiet_NaN()); })},
  };
  LSTMAutoencoder target(EngineConfig(), 21);
  // The serialised form covers settings, figures and every parameter, so comparing these bytes
  // detects any partial load.
  const std::string before = target.SerializeModel();
  for (const auto& c : cases) {
    WriteFile(File(), c.bytes);
    EXPECT_FALSE(target.LoadModel(File())) << c.what;
    EXPECT_EQ(target.SerializeModel(), before) << c.what << ": the model is unchanged";
    EXPECT_EQ(target.Config().sequence_length, 20) << c.what;
  }
  EXPECT_FALSE(target.LoadModel(folder_.path() / "missing.dat"));
  fs::create_directory(folder_.path() / "a-folder.dat");
  EXPECT_FALSE(target.LoadModel(folder_.path() / "a-folder.dat"));
  fs::create_symlink(File(), folder_.path() / "link.dat");
  // The link's target is made valid first. The refusal below can then only be due to the link, as
  // loading the same file by its own name succeeds.
  WriteFile(File(), valid);
  EXPECT_FALSE(target.LoadModel(folder_.path() / "link.dat")) << "a symbolic link is not followed";
  EXPECT_TRUE(target.LoadModel(File()));
}

TEST_F(LstmModelFileTest, StoredSettingsTakeEffect) {
  const auto saved = TrainedModel(9);
  std::string bytes = saved->SerializeModel();
  // Neither setting affects the size of any array, so the file keeps its length and may differ
  // here from the model that loads it. The input size, by contrast, must match.
  PutAt<std::int32_t>(bytes, 16, 30);  // sequence length
  PutAt<std::int32_t>(bytes, 40, 16);  // batch size
  WriteFile(File(), bytes);
  LSTMAutoencoder loaded(EngineConfig(), 2);
  ASSERT_TRUE(loaded.LoadModel(File()));
  EXPECT_EQ(loaded.Config().sequence_length, 30);
  EXPECT_EQ(loaded.Config().batch_size, 16);
  // The latent vector has the 32 values the model expects; the 30 steps come from the loaded
  // setting, not from the configuration given to the constructor.
  EXPECT_EQ(loaded.Decode(std::vector<double>(32, 0.1)).size(), 30u);
}

TEST_F(LstmModelFileTest, AFailedSaveReportsFalseAndLeavesTheOldFile) {
  const auto model = TrainedModel(4);
  ASSERT_TRUE(model->SaveModel(File()));
  const std::string old = ReadFile(File());
  EXPECT_FALSE(model->SaveModel(folder_.path() / "no-such-folder" / "lstm_model.dat"));
  // A folder that may not be written: the temporary file cannot be made.
  if (::geteuid() != 0) {
    fs::permissions(folder_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    // Another seed gives other parameters, so if this save did reach the file, the comparison with
    // the old bytes would show it.
    LSTMAutoencoder other(EngineConfig(), 8);
    EXPECT_FALSE(other.SaveModel(File()));
    // Write permission has to come back so that the folder can be cleaned up. The check above is
    // an EXPECT and not an ASSERT, so a failure there cannot skip this line.
    fs::permissions(folder_.path(), fs::perms::owner_all);
  }
  EXPECT_EQ(ReadFile(File()), old);
  // The folder must not be empty, or the loop below would pass without looking at a single name.
  EXPECT_TRUE(fs::directory_iterator(folder_.path()) != fs::directory_iterator());
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    EXPECT_EQ(entry.path().filename(), "lstm_model.dat") << "no temporary file is left behind";
  }
}

}  // namespace
}  // namespace Vantorix::CHE
