// The evolving network's weights file: the round trip, versions 1 and 2, the
// earlier fixed network's file and its conversion, and every way a damaged
// or hostile file is refused with the network left as it was.

#include "Core/che_v3/network_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che_v3/byte_io.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/shared-utils/logger.h"
#include "network_test_support.h"
#include "support/temp_folder.h"

namespace Vantorix::CHE {
namespace {

namespace fs = std::filesystem;
using V3::testing::InvariantsHold;
using V3::testing::NeuronsById;
using V3::testing::SynapsesById;
using vantorix::testing::ReadFile;
using vantorix::testing::WriteFile;

// Everything the file stores, for comparing two networks.
struct Snapshot {
  std::map<std::string, V3::Neuron> neurons;
  std::map<std::string, V3::Synapse> synapses;
  std::vector<std::vector<std::string>> layers;
  V3::NetworkParameters parameters;
  V3::StoredCounters counters;
  // Compares member by member, with exact equality for the numbers, so a single changed bias or
  // age makes two snapshots differ.
  bool operator==(const Snapshot&) const = default;
};

// Of the counters only the stored part is taken; figures such as the number of predictions are not
// compared.
Snapshot Take(const V3::NeuroplasticNetwork& network) {
  return {NeuronsById(network), SynapsesById(network), network.Layers(), network.Parameters(),
          network.Counters().stored};
}

// Keeps the permission bits and drops the file type. A file that cannot be examined gives 0, which
// matches no expected mode.
mode_t Mode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The earlier network's file: sizes, W1, W2, b1, b2.
std::string LegacyFile(std::uint64_t inputs, std::uint64_t hidden, std::uint64_t outputs, double scale = 1.0) {
  // With sizes 20, 20 and 5 this comes to 3 * 8 bytes of sizes and 8 * (400 + 100 + 20 + 5) bytes
  // of numbers, 4224 in all.
  V3::ByteWriter w;
  w.Put(inputs);
  w.Put(hidden);
  w.Put(outputs);
  // Row by row, one row for each input, and each value depends on its position. With 20 hidden
  // neurons, input 1 to hidden 2 is number 22 and gets 0.022 - 0.2 = -0.178, so a swapped row and
  // column would show.
  for (std::uint64_t i = 0; i < inputs * hidden; ++i) w.Put(scale * (0.001 * static_cast<double>(i) - 0.2));
  for (std::uint64_t i = 0; i < hidden * outputs; ++i) w.Put(scale * (0.3 - 0.002 * static_cast<double>(i)));
  for (std::uint64_t i = 0; i < hidden; ++i) w.Put(0.01 * static_cast<double>(i));
  for (std::uint64_t i = 0; i < outputs; ++i) w.Put(-0.05 * static_cast<double>(i));
  return w.Bytes();
}

// Gives each test its own folder for weights files, with the logs in a subfolder beside them. The
// logger is shared by the whole process, so its level and folder are set back after each test.
class NetworkFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_level_ = Logger::GetInstance().GetGlobalLevel();
    Logger::GetInstance().SetLogDirectory(dir_.path() / "logs");
    Logger::GetInstance().SetGlobalLevel(LogLevel::DEBUG);
  }
  void TearDown() override {
    Logger::GetInstance().SetGlobalLevel(old_level_);
    Logger::GetInstance().SetLogDirectory({});
  }
  fs::path File(const std::string& name = "neural_network.dat") const { return dir_.path() / name; }
  // Each log category has a file of its own: the loader's messages are looked up in che_engine and
  // those of LoadWeights in service_main.
  std::string Log(const char* category) const {
    return ReadFile(dir_.path() / "logs" / "log" / (std::string(category) + ".log"));
  }

  ManualClock clock_;
  vantorix::testing::TempFolder dir_;
  int old_level_ = LogLevel::INFO;
};

// A network that has lived: grown neurons with lateral links, a removed
// synapse, an empty and a long label, changed parameters and figures.
std::unique_ptr<EvolvingNeuralNetwork> LivedNetwork(const Clock& clock) {
  // Six growths on top of 45 neurons give the 51 that the load message reports.
  auto network = std::make_unique<EvolvingNeuralNetwork>(clock);
  for (int i = 0; i < 6; ++i) network->Neurogenesis(0.9, 1);
  // Leaves a gap in the synapse ids, so a loader that numbered synapses anew would be noticed.
  network->RemoveSynapse("CHE_Main_S_25");
  for (int i = 0; i < 3; ++i) network->Train(std::vector<double>(20, 0.4), std::vector<double>(5, 0.7), 0.01);
  network->FindNeuron("CHE_Main_N_30")->label = "";
  // 4096 bytes is the longest string a load accepts; one byte more is refused.
  network->FindNeuron("CHE_Main_N_31")->aux_label = std::string(4096, 'a');
  V3::NetworkParameters p;
  p.growth_threshold = 0.31;
  p.min_neuron_age = 77;
  p.growth_cooldown_ms = 6000;
  p.prune_interval_ms = 12000;
  p.aux_interval_ms = 21000;
  // Both baselines are non-zero and differ from the real counts, so a load that replaced them
  // would be noticed.
  p.baseline_neurons = 40;
  p.baseline_synapses = 400;
  network->SetParameters(p);
  return network;
}

// The receiving network has another name and shape, so equality shows that a load replaces
// everything and merges nothing.
TEST_F(NetworkFileTest, SavedNetworkLoadsWhole) {
  const auto saved = LivedNetwork(clock_);
  ASSERT_TRUE(saved->SaveToFile(File().string()));
  // Only the owner may read or write the saved file.
  EXPECT_EQ(Mode(File()), 0600u);
  const std::string bytes = ReadFile(File());
  std::int32_t version = 0;
  // The version is the first four bytes. Copying them out avoids reading an integer through a
  // pointer that may not be aligned for it.
  std::memcpy(&version, bytes.data(), 4);
  EXPECT_EQ(version, 2);

  V3::NeuroplasticNetwork loaded("Other", clock_);
  ASSERT_TRUE(loaded.LoadFromFile(File().string()));
  // Compared before the forward passes below, which raise ages and use counts.
  EXPECT_EQ(Take(loaded), Take(*saved));
  EXPECT_TRUE(InvariantsHold(loaded));
  const std::vector<double> input{0.1, 0.5, 0.9};
  EXPECT_EQ(loaded.Forward(input), saved->Forward(input));
  EXPECT_NE(Log("che_engine").find("[EVOLVING_NN] Loaded network from " + File().string()), std::string::npos);
  EXPECT_NE(Log("che_engine").find("[EVOLVING_NN] Neurons: 51, Synapses: "), std::string::npos);
}

// A new network's own counter stands at 10, which a loaded neuron already uses. The load has to
// move it past the highest loaded number, so the next neuron is X_N_12 and the total is 12 + 1 =
// 13.
TEST_F(NetworkFileTest, NewIdsAfterALoadNeverReuseLoadedOnes) {
  V3::NeuroplasticNetwork grown("X", clock_);
  grown.Neurogenesis(0.9, 1);  // X_N_10
  grown.Neurogenesis(0.9, 1);  // X_N_11
  ASSERT_TRUE(grown.SaveToFile(File().string()));
  V3::NeuroplasticNetwork fresh("X", clock_);
  ASSERT_TRUE(fresh.LoadFromFile(File().string()));
  const V3::Neuron& added = fresh.CreateNeuron();
  EXPECT_EQ(added.id, "X_N_12");
  EXPECT_EQ(fresh.NeuronCount(), 13u);
  const std::string synapse = fresh.CreateSynapse("X_N_0", "X_N_12", 0.5).id;
  EXPECT_EQ(SynapsesById(grown).count(synapse), 0u);
}

// The saved network still has its default parameters, so the load fills the baselines with the
// loaded counts. The other case is covered by LivedNetwork, whose 40 and 400 come back unchanged
// in SavedNetworkLoadsWhole.
TEST_F(NetworkFileTest, LoadSetsBaselinesOnlyWhenZero) {
  EvolvingNeuralNetwork saved(clock_);
  ASSERT_TRUE(saved.SaveToFile(File().string()));
  V3::NeuroplasticNetwork loaded("X", clock_);
  ASSERT_TRUE(loaded.LoadFromFile(File().string()));
  EXPECT_EQ(loaded.Parameters().baseline_neurons, 45u);
  EXPECT_EQ(loaded.Parameters().baseline_synapses, 500u);
}

// A version 1 file is made from a version 2 file by changing the number and cutting out the part
// that version 1 lacks.
TEST_F(NetworkFileTest, VersionOneFileHasFixedIntervalsAndLoadedBaselines) {
  const auto saved = LivedNetwork(clock_);
  ASSERT_TRUE(saved->SaveToFile(File().string()));
  std::string bytes = ReadFile(File());
  // Version 1 has no intervals and baselines (bytes 72 to 99).
  const std::int32_t one = 1;
  std::memcpy(bytes.data(), &one, 4);
  bytes.erase(72, 28);
  WriteFile(File("v1.dat"), bytes);
  V3::NeuroplasticNetwork loaded("X", clock_);
  ASSERT_TRUE(loaded.LoadFromFile(File("v1.dat").string()));
  const V3::NetworkParameters p = loaded.Parameters();
  // LivedNetwork had set 6000, 12000 and 21000, so these values can only be the fixed ones for
  // version 1.
  EXPECT_EQ(p.growth_cooldown_ms, 5000);
  EXPECT_EQ(p.prune_interval_ms, 10000);
  EXPECT_EQ(p.aux_interval_ms, 15000);
  // The saved network's own baselines were 40 and 400; with those bytes gone, the counts of what
  // was loaded take their place.
  EXPECT_EQ(p.baseline_neurons, saved->NeuronCount());
  EXPECT_EQ(p.baseline_synapses, saved->SynapseCount());
  EXPECT_EQ(p.growth_threshold, 0.31);
  EXPECT_EQ(NeuronsById(loaded), NeuronsById(*saved));
}

TEST_F(NetworkFileTest, LoadWeightsTakesAVersionTwoFileByItsUnexpectedHeader) {
  EvolvingNeuralNetwork saved(clock_);
  ASSERT_TRUE(saved.SaveToFile(File().string()));
  EvolvingNeuralNetwork loaded(clock_);
  EXPECT_TRUE(loaded.LoadWeights(File().string()));
  EXPECT_EQ(SynapsesById(loaded), SynapsesById(saved));
  const std::string log = Log("service_main");
  // The first eight bytes are read as one number, since the earlier format starts with a 64-bit
  // input count. In a version 2 file they hold the version and the low half of the neuron count:
  // 45 * 2^32 + 2 = 193273528322.
  EXPECT_NE(log.find("[EVOLUTION] Unrecognized network file header value 193273528322; attempting v3 load"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[EVOLUTION] Loaded network despite unexpected header value"), std::string::npos);
}

// The conversion must put each weight between the right two neurons and then replace the file, so
// that the next start loads it without converting again.
TEST_F(NetworkFileTest, EarlierNetworkFileIsConvertedInPlace) {
  const std::string legacy = LegacyFile(20, 20, 5);
  ASSERT_EQ(legacy.size(), 4224u);
  WriteFile(File(), legacy);
  EvolvingNeuralNetwork network(clock_);
  ASSERT_TRUE(network.LoadWeights(File().string()));
  EXPECT_EQ(network.NeuronCount(), 45u);
  EXPECT_EQ(network.SynapseCount(), 500u);

  // Weights by role: input i -> hidden j is W1[i][j], hidden i -> output j is W2[i][j].
  std::map<std::string, std::string> label_of;
  // The old file knows only positions, and the position is found in the labels rather than in the
  // ids.
  for (const auto& [id, n] : NeuronsById(network)) label_of[id] = n.label;
  for (const auto& s : network.Synapses()) {
    const std::string& from = label_of[s.from];
    const std::string& to = label_of[s.to];
    // rfind with position 0 tests for a prefix without searching the rest of the string.
    if (from.rfind("input_", 0) == 0) {
      const int i = std::stoi(from.substr(6));
      // Skips the ten characters of "hidden_v2_" and leaves the index.
      const int j = std::stoi(to.substr(10));
      // Exact equality holds because the same expression produced the value and the file stores
      // its bits unchanged.
      EXPECT_EQ(s.weight, 0.001 * (i * 20 + j) - 0.2) << s.id;
    } else {
      const int i = std::stoi(from.substr(10));
      const int j = std::stoi(to.substr(7));
      EXPECT_EQ(s.weight, 0.3 - 0.002 * (i * 5 + j)) << s.id;
    }
  }
  for (const auto& [id, n] : NeuronsById(network)) {
    if (n.label.rfind("hidden_v2_", 0) == 0) {
      EXPECT_EQ(n.bias, 0.01 * std::stoi(n.label.substr(10))) << id;
    } else if (n.label.rfind("output_", 0) == 0) {
      EXPECT_EQ(n.bias, -0.05 * std::stoi(n.label.substr(7))) << id;
    }
  }
  const std::string log = Log("service_main");
  EXPECT_NE(log.find("[EVOLUTION] Successfully migrated v2 network to v3!"), std::string::npos) << log;
  EXPECT_NE(log.find("[EVOLUTION] Saved as v3 format for future loads"), std::string::npos);

  // The file on disk is now a network file, and loads as one.
  const std::string converted = ReadFile(File());
  std::int32_t version = 0;
  std::memcpy(&version, converted.data(), 4);
  EXPECT_EQ(version, 2);
  EvolvingNeuralNetwork again(clock_);
  ASSERT_TRUE(again.LoadWeights(File().string()));
  EXPECT_EQ(SynapsesById(again), SynapsesById(network));
  EXPECT_TRUE(InvariantsHold(again));
}

// The first two files are whole in themselves but have sizes the conversion does not take; the
// rest have the right sizes and are too short, too long or hold a number that is not finite.
TEST_F(NetworkFileTest, EarlierFilesThatAreNotWholeAreLeftAlone) {
  std::string with_nan = LegacyFile(20, 20, 5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Skips the 24 bytes of sizes and 17 weights, which lands on the weight from input 0 to hidden
  // 17.
  std::memcpy(with_nan.data() + 24 + 8 * 17, &nan, 8);
  std::string with_infinity = LegacyFile(20, 20, 5);
  const double inf = std::numeric_limits<double>::infinity();
  // The last eight bytes are the bias of the last output, so the check for finite numbers has to
  // reach the very end of the file.
  std::memcpy(with_infinity.data() + 4224 - 8, &inf, 8);
  const std::string full = LegacyFile(20, 20, 5);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"sizes 20/20/6", LegacyFile(20, 20, 6)}, {"sizes 20/19/5", LegacyFile(20, 19, 5)},
      {"cut short", full.substr(0, 4223)},      {"only the sizes", full.substr(0, 24)},
      {"a byte too many", full + "x"},          {"a NaN weight", with_nan},
      {"an infinite bias", with_infinity},
  };
  for (const auto& c : cases) {
    WriteFile(File(), c.bytes);
    EvolvingNeuralNetwork network(clock_);
    const Snapshot before = Take(network);
    EXPECT_FALSE(network.LoadWeights(File().string())) << c.what;
    EXPECT_EQ(Take(network), before) << c.what;
    // A refused file must not be overwritten by a conversion, or its contents would be lost.
    EXPECT_EQ(ReadFile(File()), c.bytes) << c.what << ": the old file is kept";
  }
  EXPECT_NE(Log("service_main").find("[EVOLUTION] Starting with fresh v2-compatible network"), std::string::npos);
}

TEST_F(NetworkFileTest, MissingFileVersionThreeAndSymbolicLinkAreRefused) {
  EvolvingNeuralNetwork network(clock_);
  const Snapshot before = Take(network);
  EXPECT_FALSE(network.LoadWeights(File("missing.dat").string()));
  EXPECT_FALSE(network.LoadFromFile(File("missing.dat").string()));

  ASSERT_TRUE(network.SaveToFile(File().string()));
  std::string bytes = ReadFile(File());
  const std::int32_t three = 3;
  std::memcpy(bytes.data(), &three, 4);
  // Apart from its version number the file is whole, so only that number can be the reason for the
  // refusal.
  WriteFile(File("v3.dat"), bytes);
  EXPECT_FALSE(network.LoadFromFile(File("v3.dat").string()));
  EXPECT_FALSE(network.LoadWeights(File("v3.dat").string()));

  // The link points to a file that would load by itself, so it is refused for being a link.
  fs::create_symlink(File(), File("link.dat"));
  EXPECT_FALSE(network.LoadFromFile(File("link.dat").string()));
  // One comparison covers all five refused loads above.
  EXPECT_EQ(Take(network), before);

  const std::string che = Log("che_engine");
  EXPECT_NE(che.find("[EVOLVING_NN] Unsupported file version: 3"), std::string::npos) << che;
  EXPECT_NE(che.find("[EVOLVING_NN] Failed to open file for loading: " + File("missing.dat").string()),
            std::string::npos);
  EXPECT_NE(Log("service_main").find("[EVOLUTION] No existing weights file found, starting fresh"), std::string::npos);
}

// The sweeps load from memory (the same parse a file goes through, without
// thousands of file writes); a few prefixes also go through the file.
TEST_F(NetworkFileTest, EveryPrefixOfAFileIsRefused) {
  // A small network keeps the sweep short, since it parses the file once for each of its bytes.
  V3::NeuroplasticNetwork small("X", clock_);
  small.Neurogenesis(0.9, 1);
  ASSERT_TRUE(small.SaveToFile(File().string()));
  const std::string bytes = ReadFile(File());
  Logger::GetInstance().SetGlobalLevel(LogLevel::OFF);  // thousands of refusals: keep the log and syslog quiet
  // The probe also gives access to LoadFromBytes, so the sweep can pass views into one buffer.
  V3::testing::CounterProbe network("Y", clock_);
  const Snapshot before = Take(network);
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    ASSERT_FALSE(network.LoadFromBytes(std::string_view(bytes).substr(0, size), "prefix")) << size;
    // Takes sizes 0, 101, 202 and so on through the file.
    if (size % 101 == 0) {
      WriteFile(File("cut.dat"), bytes.substr(0, size));
      ASSERT_FALSE(network.LoadFromFile(File("cut.dat").string())) << size;
    }
  }
  EXPECT_EQ(Take(network), before);
  // The same network takes the whole file at once, so the prefixes failed for their length and not
  // for their content.
  EXPECT_TRUE(network.LoadFromBytes(bytes, "whole"));
  EXPECT_TRUE(InvariantsHold(network));
}

// Two outcomes are allowed: a refusal that leaves the network as it was, or a load whose structure
// holds up under further use. The format does not have to detect each damaged byte.
TEST_F(NetworkFileTest, AFileDamagedAnywhereLoadsWholeOrNotAtAll) {
  V3::NeuroplasticNetwork small("X", clock_);
  small.Neurogenesis(0.9, 1);
  ASSERT_TRUE(small.SaveToFile(File().string()));
  const std::string bytes = ReadFile(File());
  Logger::GetInstance().SetGlobalLevel(LogLevel::OFF);
  int loaded = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string damaged = bytes;
    // XOR with a non-zero value changes the byte whatever it held, so each round tests real
    // damage.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    // A fresh network for each position, because an earlier load would have replaced the contents.
    V3::testing::CounterProbe network("Y", clock_);
    const Snapshot before = Take(network);
    if (network.LoadFromBytes(damaged, "damaged")) {
      ++loaded;
      ASSERT_TRUE(InvariantsHold(network)) << at;
      // Runs a pass, growth and both prunings on the possibly odd numbers that were loaded, to
      // show that they cannot break the links between neurons, synapses and layers.
      network.Forward({1, 2, 3, 4, 5});
      network.Neurogenesis(1.0, 1);
      network.SynapticPruning();
      network.NeuronalPruning();
      ASSERT_TRUE(InvariantsHold(network)) << at;
    } else {
      ASSERT_EQ(Take(network), before) << at;
    }
  }
  EXPECT_GT(loaded, 0) << "damage to a weight or a figure still loads";
}

// Offsets of the version-2 header.
constexpr std::size_t kNeuronCountAt = 4;
// Each count takes eight bytes and the first follows the four-byte version, which gives the
// offsets 4, 12 and 20.
constexpr std::size_t kSynapseCountAt = 12;
constexpr std::size_t kLayerCountAt = 20;
// The header ends here and the first neuron's record begins with the length of its id.
constexpr std::size_t kFirstRecordAt = 116;

// A count from the file has to be checked against the bytes that are left before room is made for
// it; 2^40 entries would exhaust memory.
TEST_F(NetworkFileTest, CountsBeyondTheFileAreRefused) {
  EvolvingNeuralNetwork saved(clock_);
  ASSERT_TRUE(saved.SaveToFile(File().string()));
  const std::string bytes = ReadFile(File());
  const std::uint64_t huge = 1ULL << 40;
  for (std::size_t at : {kNeuronCountAt, kSynapseCountAt, kLayerCountAt, kFirstRecordAt}) {
    std::string hostile = bytes;
    std::memcpy(hostile.data() + at, &huge, 8);  // at the first record: the first id's byte count
    WriteFile(File("hostile.dat"), hostile);
    EvolvingNeuralNetwork network(clock_);
    const Snapshot before = Take(network);
    EXPECT_FALSE(network.LoadWeights(File("hostile.dat").string())) << at;
    EXPECT_EQ(Take(network), before) << at;
  }
}

// Files whose records are whole but do not form a network.
TEST_F(NetworkFileTest, InconsistentNetworksAreRefused) {
  // Fills in only the id and the two lists; the other fields keep their defaults, so a refusal can
  // only come from the links.
  const auto neuron = [](const std::string& id, std::vector<std::string> sources, std::vector<std::string> targets) {
    V3::Neuron n;
    n.id = id;
    n.sources = std::move(sources);
    n.targets = std::move(targets);
    return n;
  };
  const auto synapse = [](const std::string& id, const std::string& from, const std::string& to) {
    V3::Synapse s;
    s.id = id;
    s.from = from;
    s.to = to;
    s.weight = 0.5;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<V3::Neuron> neurons;
    std::vector<V3::Synapse> synapses;
    std::vector<std::vector<std::string>> layers;
  };
  // One neuron in each of the three layers, the smallest arrangement these cases load.
  const std::vector<std::vector<std::string>> three{{"a"}, {"b"}, {"c"}};
  const Case cases[] = {
      {"sound", {neuron("a", {}, {"b"}), neuron("b", {"a"}, {}), neuron("c", {}, {})}, {synapse("s", "a", "b")}, three},
      {"two layers", {neuron("a", {}, {}), neuron("b", {}, {})}, {}, {{"a"}, {"b"}}},
      {"layer names nothing",
       {neuron("a", {}, {}), neuron("b", {}, {}), neuron("c", {}, {})},
       {},
       {{"a"}, {"b"}, {"z"}}},
      {"source names nothing", {neuron("a", {}, {}), neuron("b", {"z"}, {}), neuron("c", {}, {})}, {}, three},
      {"target names nothing", {neuron("a", {}, {"z"}), neuron("b", {}, {}), neuron("c", {}, {})}, {}, three},
      {"synapse end names nothing",
       {neuron("a", {}, {"b"}), neuron("b", {"a"}, {}), neuron("c", {}, {})},
       {synapse("s", "a", "z")},
       three},
      {"synapse missing from the lists",
       {neuron("a", {}, {}), neuron("b", {}, {}), neuron("c", {}, {})},
       {synapse("s", "a", "b")},
       three},
      {"pair joined twice",
       {neuron("a", {}, {"b", "b"}), neuron("b", {"a", "a"}, {}), neuron("c", {}, {})},
       {synapse("s", "a", "b"), synapse("t", "a", "b")},
       three},
      {"two synapses of one id",
       {neuron("a", {}, {"b", "c"}), neuron("b", {"a"}, {}), neuron("c", {"a"}, {})},
       {synapse("s", "a", "b"), synapse("s", "a", "c")},
       three},
  };
  // Builds each file from a bare graph, since a real network's own methods would keep the lists in
  // step and could not produce these cases.
  for (const auto& c : cases) {
    // Encoded from records as they are, so the file says exactly this.
    V3::NetworkGraph graph;
    std::uint64_t neurons = 0;
    // Adds 1 for each neuron that was accepted; the total is checked below so that a case cannot
    // lose a record unnoticed.
    for (const auto& n : c.neurons) neurons += graph.InsertNeuron(n) != nullptr;
    std::vector<V3::Synapse> kept;
    for (const auto& s : c.synapses) {
      // With false the lists of the two ends stay as the case gives them. Otherwise the case with
      // a synapse missing from the lists would be mended here. A null result means the graph
      // refused the synapse.
      if (graph.InsertSynapse(s, false) == nullptr) kept.push_back(s);
    }
    graph.SetLayers(c.layers);
    std::string bytes = V3::EncodeNetworkFile({}, {}, graph);
    if (!kept.empty()) {
      // Append the refused duplicate-id synapse after the others, as the file writes it.
      const std::uint64_t count = graph.SynapseCount() + kept.size();
      // The header must announce the appended synapses too, or the file would be refused for its
      // count and not for the repeated id.
      std::memcpy(bytes.data() + kSynapseCountAt, &count, 8);
      // The layers close the file, so their start is found by stepping back from the end: 8 bytes
      // for each layer's count, and 8 plus its length for each id. For three layers of one
      // single-letter id that is 3 * (8 + 8 + 1) = 51 bytes.
      std::size_t layers_at = bytes.size();
      for (const auto& layer : c.layers) {
        layers_at -= 8;
        for (const auto& id : layer) layers_at -= 8 + id.size();
      }
      V3::ByteWriter w;
      for (const auto& s : kept) V3::PutSynapse(w, s);
      bytes.insert(layers_at, w.Bytes());
    }
    ASSERT_EQ(neurons, c.neurons.size()) << c.what;
    WriteFile(File("case.dat"), bytes);
    V3::NeuroplasticNetwork network("X", clock_);
    const Snapshot before = Take(network);
    // The sound case is the control: it shows that files built this way do load, so the others are
    // refused for their content.
    const bool sound = std::string(c.what) == "sound";
    EXPECT_EQ(network.LoadFromFile(File("case.dat").string()), sound) << c.what;
    if (sound) {
      EXPECT_TRUE(InvariantsHold(network));
    } else {
      EXPECT_EQ(Take(network), before) << c.what;
    }
  }
}

// The length limit applies on loading only: the save with a label of 4097 bytes succeeds, and the
// load then refuses it.
TEST_F(NetworkFileTest, StringLongerThanFourKibibytesAndTrailingBytesAreRefused) {
  V3::NeuroplasticNetwork long_label("X", clock_);
  long_label.FindNeuron("X_N_0")->label = std::string(4097, 'x');
  ASSERT_TRUE(long_label.SaveToFile(File().string()));
  V3::NeuroplasticNetwork network("Y", clock_);
  EXPECT_FALSE(network.LoadFromFile(File().string()));

  V3::NeuroplasticNetwork plain("X", clock_);
  ASSERT_TRUE(plain.SaveToFile(File().string()));
  // Built with a count because a literal "\0" would be taken as an empty string and add nothing.
  WriteFile(File(), ReadFile(File()) + std::string(1, '\0'));
  EXPECT_FALSE(network.LoadFromFile(File().string()));
}

// Covers a parent that is a plain file, a parent that does not exist and a target that is itself a
// folder. Each save reports failure.
TEST_F(NetworkFileTest, SaveThatCannotWriteFailsAndKeepsTheOldFile) {
  V3::NeuroplasticNetwork network("X", clock_);
  WriteFile(File("not_a_folder"), "x");
  EXPECT_FALSE(network.SaveToFile((File("not_a_folder") / "neural_network.dat").string()));
  EXPECT_FALSE(network.SaveToFile((dir_.path() / "missing" / "neural_network.dat").string()));
  fs::create_directory(File("a_folder"));
  EXPECT_FALSE(network.SaveToFile(File("a_folder").string()));
  // The failed save must not have replaced the folder with a file.
  EXPECT_TRUE(fs::is_directory(File("a_folder")));
  EXPECT_NE(Log("che_engine").find("[EVOLVING_NN] Failed to open file for saving: "), std::string::npos);
}

}  // namespace
}  // namespace Vantorix::CHE
