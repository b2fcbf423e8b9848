// The evolving network's weights file: save and load of NeuroplasticNetwork.

#include <optional>

#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/network_file.h"
#include "Core/shared-utils/logger.h"
#include "Platform/atomic_file.h"
#include "Platform/safe_file.h"

namespace Vantorix::CHE::V3 {
namespace {

constexpr unsigned kNetworkFileMode = 0600;

}  // namespace

bool NeuroplasticNetwork::SaveToFile(const std::string& path) {
  std::string bytes;
  std::size_t neurons = 0;
  std::size_t synapses = 0;
  try {
    // The network as it stands between two steps, taken under the lock; the
    // write (with its flush to disk) runs without it, so the worker is not
    // held up by the disk.
    std::lock_guard lock(mutex_);
    const StoredCounters counters{neurons_created_.load(), neurons_removed_.load(), synapses_created_.load(),
                                  synapses_removed_.load()};
    bytes = EncodeNetworkFile(params_, counters, graph_);
    neurons = graph_.NeuronCount();
    synapses = graph_.SynapseCount();
  } catch (const std::exception& e) {
    VLOG_ERROR(CHE_ENGINE, "[EVOLVING_NN] Failed to serialise network for {}: {}", path, e.what());
    return false;
  }
  // Written whole beside the old file and renamed over it: a failed write
  // (a full disk) leaves the previous file, never a cut one.
  std::string error;
  if (path.empty() || !vantorix::platform::WriteFileAtomically(path, bytes, &error, kNetworkFileMode)) {
    VLOG_ERROR(CHE_ENGINE, "[EVOLVING_NN] Failed to open file for saving: {}", path);
    VLOG_DEBUG(CHE_ENGINE, "[EVOLVING_NN] Save of {} failed: {}", path, error);
    return false;
  }
  VLOG_INFO(CHE_ENGINE, "[EVOLVING_NN] Saved network to {}", path);
  VLOG_INFO(CHE_ENGINE, "[EVOLVING_NN] Neurons: {}, Synapses: {}", neurons, synapses);
  return true;
}

bool NeuroplasticNetwork::LoadFromFile(const std::string& path) {
  const std::optional<std::string> bytes = vantorix::platform::ReadRegularFileText(path, kMaxNetworkFileBytes);
  if (!bytes) {
    VLOG_ERROR(CHE_ENGINE, "[EVOLVING_NN] Failed to open file for loading: {}", path);
    return false;
  }
  return LoadFromBytes(*bytes, path);
}

bool NeuroplasticNetwork::LoadFromBytes(std::string_view bytes, const std::string& path) {
  NetworkFileDecode decoded;
  try {
    decoded = DecodeNetworkFile(bytes);
  } catch (const std::exception& e) {
    VLOG_ERROR(CHE_ENGINE, "[EVOLVING_NN] Failed to load {}: {}", path, e.what());
    return false;
  }
  if (decoded.status == NetworkFileStatus::kUnsupportedVersion) {
    VLOG_ERROR(CHE_ENGINE, "[EVOLVING_NN] Unsupported file version: {}", decoded.version);
    return false;
  }
  if (decoded.status != NetworkFileStatus::kOk) {
    VLOG_ERROR(CHE_ENGINE, "[EVOLVING_NN] Refused damaged network file {}: {}", path, decoded.error);
    return false;
  }
  NetworkFileContents& contents = *decoded.contents;
  std::lock_guard lock(mutex_);
  graph_ = std::move(contents.graph);
  params_ = contents.parameters;
  neurons_created_ = contents.counters.neurons_created;
  neurons_removed_ = contents.counters.neurons_removed;
  synapses_created_ = contents.counters.synapses_created;
  synapses_removed_ = contents.counters.synapses_removed;
  SyncCounts();
  VLOG_INFO(CHE_ENGINE, "[EVOLVING_NN] Loaded network from {}", path);
  VLOG_INFO(CHE_ENGINE, "[EVOLVING_NN] Neurons: {}, Synapses: {}", graph_.NeuronCount(), graph_.SynapseCount());
  VLOG_INFO(CHE_ENGINE, "[EVOLVING_NN] Total created: {} neurons, {} synapses", neurons_created_.load(),
            synapses_created_.load());
  VLOG_INFO(CHE_ENGINE, "[EVOLVING_NN] Network has evolved through {} net neuron additions",
            static_cast<std::int64_t>(neurons_created_.load()) - neurons_removed_.load());
  // A network saved after a load never lets pruning shrink it below the size
  // it was first loaded with.
  if (params_.baseline_neurons == 0) params_.baseline_neurons = graph_.NeuronCount();
  if (params_.baseline_synapses == 0) params_.baseline_synapses = graph_.SynapseCount();
  return true;
}

}  // namespace Vantorix::CHE::V3
