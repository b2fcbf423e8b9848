// The real service with the earlier fixed network's weights file in its data
// folder's database folder: the engine converts it at start, keeps the old
// weights in the model folder's network file and loads that file at the next
// start.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che_v3/byte_io.h"
#include "Core/che_v3/network_file.h"
#include "service-engine-e2e/service_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorix::testing::ReadFile;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;
using vantorix::testing::WriteFile;

// W1 and W2 of the earlier file, in its order.
std::vector<double> LegacyWeights() {
  std::vector<double> weights;
  for (int i = 0; i < 400; ++i) weights.push_back(0.001 * i - 0.2);
  for (int i = 0; i < 100; ++i) weights.push_back(0.3 - 0.002 * i);
  return weights;
}

std::string LegacyFile() {
  Vantorix::CHE::V3::ByteWriter w;
  for (int i = 0; i < 3; ++i) w.Put<std::uint64_t>(i < 2 ? 20 : 5);
  for (double weight : LegacyWeights()) w.Put(weight);
  for (int i = 0; i < 20; ++i) w.Put(0.01 * i);
  for (int i = 0; i < 5; ++i) w.Put(-0.05 * i);
  return w.Bytes();
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(NeuralNetworkMigration, EarlierWeightsAreConvertedAtStartAndLoadedFromTheModelFolderNext) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  const fs::path data = sandbox.Root() / "ProgramData" / "Vantorix";
  // The migration's records are DEBUG: the template's WARN and the sandbox's INFO drop them.
  sandbox.AddConfig("LOG_LEVEL_SERVICE_MAIN=DEBUG\nLOG_LEVEL_CHE=TRACE\n");
  fs::create_directories(data / "database");
  const std::string legacy = LegacyFile();
  ASSERT_EQ(legacy.size(), 4224u);
  WriteFile(data / "database" / "neural_network.dat", legacy);
  const fs::path model = data / "che_ai" / "neural_network.dat";

  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  const std::string migrated = "[EVOLUTION] Successfully migrated v2 network to v3!";
  ASSERT_TRUE(WaitUntil([&] { return sandbox.Log("service_main").find(migrated) != std::string::npos; }, 60s, 200ms))
      << sandbox.Log("service_main");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return sandbox.Log("che_engine")
                   .find(
                       "[CHE] Neural network weights loaded from legacy ProgramData\\database; migrating to che_ai") !=
               std::string::npos;
      },
      30s, 200ms))
      << sandbox.Log("che_engine");

  // The model folder holds the converted network, version 2, with the old
  // weights. The copy is written (atomically) after the record above.
  auto decoded = Vantorix::CHE::V3::DecodeNetworkFile(ReadFile(model));
  EXPECT_TRUE(WaitUntil(
      [&] {
        decoded = Vantorix::CHE::V3::DecodeNetworkFile(ReadFile(model));
        return decoded.status == Vantorix::CHE::V3::NetworkFileStatus::kOk;
      },
      30s, 100ms));
  ASSERT_EQ(decoded.status, Vantorix::CHE::V3::NetworkFileStatus::kOk) << decoded.error;
  EXPECT_EQ(decoded.version, 2);
  const auto& graph = decoded.contents->graph;
  EXPECT_EQ(graph.NeuronCount(), 45u);
  EXPECT_EQ(graph.SynapseCount(), 500u);
  std::vector<double> weights;
  for (const auto& synapse : graph.SynapseSlots()) {
    if (synapse) weights.push_back(synapse->weight);
  }
  std::vector<double> expected = LegacyWeights();
  std::sort(weights.begin(), weights.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(weights, expected);

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  ASSERT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));

  // The next start loads the model folder's file as a network file.
  const int second = sandbox.StartFromConsole();
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return sandbox.Log("che_engine").find("[CHE] Neural network weights loaded from che_ai folder") !=
               std::string::npos;
      },
      60s, 200ms))
      << sandbox.Log("che_engine");
  const std::string log = sandbox.Log("service_main");
  EXPECT_EQ(Count(log, migrated), 1u) << log;
  EXPECT_NE(log.find("[EVOLUTION] Loaded network despite unexpected header value"), std::string::npos) << log;
  stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(second, 30s));
}

}  // namespace
