#pragma once
// The weights file of the evolving network, neural_network.dat, in memory:
// encoding in version 2 and decoding of versions 1 and 2.
//
// Decoding is bounded and all-or-nothing: every count must fit the bytes
// left, a string holds at most 4 KiB, the file ends where its last record
// ends, and the network it describes must be whole (ids unique, every id in a
// list, a layer or a synapse's ends names a neuron, each synapse's ends list
// each other, no two synapses join the same ordered pair, at least three
// layers). A file that fails any of these gives no network at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Core/che_v3/byte_io.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/network_graph.h"

namespace Vantorix::CHE::V3 {

inline constexpr std::uint64_t kMaxNetworkFileBytes = 16ULL << 20;  // the engine's network is about 60 KiB
inline constexpr std::uint64_t kMaxNetworkStringBytes = 4096;

struct NetworkFileContents {
  std::int32_t version = 0;
  NetworkParameters parameters;  // a version-1 file: intervals 5000/10000/15000 ms, baselines 0
  StoredCounters counters;
  NetworkGraph graph;
};

enum class NetworkFileStatus { kOk, kUnsupportedVersion, kMalformed };

struct NetworkFileDecode {
  NetworkFileStatus status = NetworkFileStatus::kMalformed;
  std::int32_t version = 0;  // as read; 0 when the file is shorter than 4 bytes
  std::string error;         // why a malformed file was refused
  std::optional<NetworkFileContents> contents;
};

// One synapse record as the file holds it: id, from, to, weight, strength,
// activity, the two counts and the auxiliary value.
void PutSynapse(ByteWriter& w, const Synapse& s);

// The records are written in the graph's table order; intervals as their low 32 bits.
std::string EncodeNetworkFile(const NetworkParameters& parameters, const StoredCounters& counters,
                              const NetworkGraph& graph);
NetworkFileDecode DecodeNetworkFile(std::string_view bytes);

}  // namespace Vantorix::CHE::V3
