// The engine's evolving network: loaded at initialisation from the model
// folder or migrated from an older folder, refused files leaving a fresh
// network, written by the model save, and replaced while a save holds it.

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che_v3/byte_io.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/shared-utils/program_data.h"
#include "support/che_engine_test.h"

namespace Vantorix::CHE {
namespace {

namespace fs = std::filesystem;
using vantorix::testing::ReadFile;
using vantorix::testing::WriteFile;

// The earlier fixed network's file, 4224 bytes for 20/20/5.
std::string LegacyFile(std::uint64_t outputs = 5) {
  // The sizes add up as 24 bytes of header, 3200 for the 400 first weights, 800 for the 100 second
  // ones, 160 for twenty values and 40 for one per output: 4224. Passing 6 outputs keeps the
  // layout consistent but gives a shape the engine must refuse.
  V3::ByteWriter w;
  w.Put<std::uint64_t>(20);
  w.Put<std::uint64_t>(20);
  w.Put(outputs);
  for (int i = 0; i < 400; ++i) w.Put(0.001 * i - 0.2);
  for (std::uint64_t i = 0; i < 20 * outputs; ++i) w.Put(0.3 - 0.002 * static_cast<double>(i));
  for (int i = 0; i < 20; ++i) w.Put(0.01 * i);
  for (std::uint64_t i = 0; i < outputs; ++i) w.Put(-0.05 * static_cast<double>(i));
  return w.Bytes();
}

// Sorting makes two networks comparable when their synapses are listed in a different order. It
// compares the weights alone and does not show which neurons a weight joins.
std::vector<double> SortedWeights(const V3::NeuroplasticNetwork& network) {
  std::vector<double> weights;
  for (const auto& s : network.Synapses()) weights.push_back(s.weight);
  std::sort(weights.begin(), weights.end());
  return weights;
}

// The version is the file's first four bytes, copied out in the host's byte order. Content shorter
// than that gives 0, which fails a comparison with 2.
std::int32_t FileVersion(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  std::int32_t version = 0;
  if (bytes.size() >= 4) std::memcpy(&version, bytes.data(), 4);
  return version;
}

// Both folders use the same file name, so a test chooses between a normal load and a migration by
// where it puts the file.
class EngineNetworkTest : public testing::CheEngineTest {
 protected:
  fs::path CheAiFile() const { return GetProgramDataPath("Vantorix\\che_ai") / "neural_network.dat"; }
  fs::path LegacyDataFile() const { return GetProgramDataPath("Vantorix\\database") / "neural_network.dat"; }
};

TEST_F(EngineNetworkTest, AModelSaveWritesTheNetworkThatLoadsWhole) {
  const auto engine = Initialized();
  EXPECT_EQ(LogLinesWith("[CHE] No saved neural network found - using fresh weights"), 1);
  const auto network = engine->NeuralNetwork();
  ASSERT_NE(network, nullptr);
  // Growing a neuron and training once move the network away from its starting state, so the
  // comparison below covers changed structure and weights and not just a fresh layout.
  network->Neurogenesis(0.9, 1);
  network->Train(std::vector<double>(20, 0.3), std::vector<double>(5, 0.6), 0.01);

  ASSERT_TRUE(engine->SaveManager()->SaveAIModels());
  ASSERT_TRUE(fs::is_regular_file(CheAiFile()));
  EXPECT_EQ(FileVersion(CheAiFile()), 2);
  struct stat info {};
  ASSERT_EQ(::stat(CheAiFile().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(LogLinesWith("[SAVE_MANAGER] Neural network saved: " + std::to_string(info.st_size) + " bytes"), 1);

  EvolvingNeuralNetwork loaded(clock_);
  ASSERT_TRUE(loaded.LoadWeights(CheAiFile().string()));
  EXPECT_EQ(loaded.Layers(), network->Layers());
  // Neurons are compared as maps keyed by id, so the order in which a load rebuilds them does not
  // matter. The synapses below are treated the same way.
  const auto by_id = [](const std::vector<V3::Neuron>& list) {
    std::map<std::string, V3::Neuron> out;
    for (const auto& n : list) out.emplace(n.id, n);
    return out;
  };
  EXPECT_EQ(by_id(loaded.Neurons()), by_id(network->Neurons()));
  std::map<std::string, V3::Synapse> saved_synapses;
  for (const auto& s : network->Synapses()) saved_synapses.emplace(s.id, s);
  std::map<std::string, V3::Synapse> loaded_synapses;
  for (const auto& s : loaded.Synapses()) loaded_synapses.emplace(s.id, s);
  EXPECT_EQ(loaded_synapses, saved_synapses);
  // The two baseline counts are replaced by the live network's present counts, because a load sets
  // them from what it read. The other parameters must come back unchanged.
  V3::NetworkParameters expected = network->Parameters();
  expected.baseline_neurons = network->NeuronCount();  // set by the first load
  expected.baseline_synapses = network->SynapseCount();
  EXPECT_EQ(loaded.Parameters(), expected);
  EXPECT_EQ(loaded.Counters().stored, network->Counters().stored);
}

TEST_F(EngineNetworkTest, InitializeLoadsTheModelFolderFile) {
  EvolvingNeuralNetwork saved(clock_);
  // One added neuron makes 46 where a fresh network has 45, so the count alone tells a loaded
  // network from a new one.
  saved.Neurogenesis(0.9, 1);
  // create_directories returns false when the folder is already there, so the second test accepts
  // that case.
  ASSERT_TRUE(fs::create_directories(CheAiFile().parent_path()) || fs::is_directory(CheAiFile().parent_path()));
  ASSERT_TRUE(saved.SaveToFile(CheAiFile().string()));
  const auto engine = Initialized();
  EXPECT_EQ(LogLinesWith("[CHE] Neural network weights loaded from che_ai folder"), 1);
  EXPECT_EQ(engine->NeuralNetwork()->NeuronCount(), 46u);
  EXPECT_EQ(SortedWeights(*engine->NeuralNetwork()), SortedWeights(saved));
}

TEST_F(EngineNetworkTest, EarlierNetworkInTheDataFolderIsMigratedIntoTheModelFolder) {
  fs::create_directories(LegacyDataFile().parent_path());
  WriteFile(LegacyDataFile(), LegacyFile());
  const auto engine = Initialized();
  EXPECT_EQ(LogLinesWith("[CHE] Neural network weights loaded from legacy ProgramData\\database; migrating to che_ai"),
            1);
  const auto network = engine->NeuralNetwork();
  // The shape 20/20/5 gives 45 neurons, and joining neighbouring layers fully gives 20 * 20 + 20 *
  // 5 = 500 synapses.
  EXPECT_EQ(network->NeuronCount(), 45u);
  EXPECT_EQ(network->SynapseCount(), 500u);
  // These are the same expressions LegacyFile writes, so the doubles match bit for bit and the
  // migrated weights can be compared without a tolerance.
  std::vector<double> expected;
  for (int i = 0; i < 400; ++i) expected.push_back(0.001 * i - 0.2);
  for (int i = 0; i < 100; ++i) expected.push_back(0.3 - 0.002 * i);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedWeights(*network), expected);
  // The migration has to write the new format during initialisation itself; no save was asked for
  // here.
  EXPECT_EQ(FileVersion(CheAiFile()), 2);

  // The next start finds it in the model folder.
  const auto next = Initialized();
  // The first start logged the legacy line instead, so a count of 1 belongs to the second start.
  EXPECT_EQ(LogLinesWith("[CHE] Neural network weights loaded from che_ai folder"), 1);
  EXPECT_EQ(SortedWeights(*next->NeuralNetwork()), expected);
}

TEST_F(EngineNetworkTest, RefusedFilesLeaveTheEngineWithFreshWeights) {
  EvolvingNeuralNetwork saved(clock_);
  fs::create_directories(CheAiFile().parent_path());
  ASSERT_TRUE(saved.SaveToFile(CheAiFile().string()));
  const std::string valid = ReadFile(CheAiFile());
  // The 64-bit neuron count follows the four version bytes, hence offset 4. The version stays
  // valid, so the refusal has to come from the count.
  std::string huge_count = valid;
  const std::uint64_t huge = 1ULL << 40;
  std::memcpy(huge_count.data() + 4, &huge, 8);
  // Here the version is the one thing changed; the body behind it is still a valid network.
  std::string version_three = valid;
  const std::int32_t three = 3;
  std::memcpy(version_three.data(), &three, 4);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"2^40 neurons", huge_count}, {"version 3", version_three}, {"20/20/6", LegacyFile(6)}};
  // The log keeps growing across the cases, so the expected count rises by one with each engine:
  // 1, 2, then 3.
  long long fresh_lines = 0;
  for (const auto& c : cases) {
    WriteFile(CheAiFile(), c.bytes);
    const auto engine = Initialized();
    EXPECT_EQ(LogLinesWith("[CHE] No saved neural network found - using fresh weights"), ++fresh_lines) << c.what;
    const auto network = engine->NeuralNetwork();
    EXPECT_EQ(network->NeuronCount(), 45u) << c.what;
    EXPECT_EQ(network->SynapseCount(), 500u) << c.what;
    // Fresh networks start from differing weights, so a match with the saved ones would mean that
    // part of the refused file had been taken in.
    EXPECT_NE(SortedWeights(*network), SortedWeights(saved)) << c.what;
    EXPECT_EQ(ReadFile(CheAiFile()), c.bytes) << c.what << ": the refused file is left as it was";
  }
}

TEST_F(EngineNetworkTest, ReplacingTheNetworkWhileSavesHoldItIsSafe) {
  const auto engine = Initialized();
  const auto manager = engine->SaveManager();
  // The flag and the counter are shared between the two threads, so both are atomic. The saver
  // counts its failures and the main thread checks them after the join.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread saver([&] {
    while (!done.load()) {
      if (!manager->SaveAIModels()) ++failures;
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto replacement = std::make_shared<EvolvingNeuralNetwork>(clock_);
    // Each replacement is trained on a different input, from 0 to 1.9, so the saver meets networks
    // in different states.
    replacement->Train(std::vector<double>(20, 0.1 * i), std::vector<double>(5, 0.5), 0.01);
    engine->ReplaceNeuralNetwork(std::move(replacement));
    // A getter's copy stays whole while the next replacement happens.
    const auto held = engine->NeuralNetwork();
    EXPECT_EQ(held->Predict(std::vector<double>(20, 0.5)).size(), 5u);
  }
  // The flag must be set before the join, since the saver loops until it sees it.
  done = true;
  saver.join();
  EXPECT_EQ(failures.load(), 0);
  // The saver's last file may hold an earlier network. One more save after the join, with no
  // replacement to follow, lets the file be compared with the current network.
  ASSERT_TRUE(manager->SaveAIModels());
  EvolvingNeuralNetwork loaded(clock_);
  ASSERT_TRUE(loaded.LoadWeights(CheAiFile().string()));
  EXPECT_EQ(SortedWeights(loaded), SortedWeights(*engine->NeuralNetwork()));
}

}  // namespace
}  // namespace Vantorix::CHE
