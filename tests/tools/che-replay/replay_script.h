#pragma once
// The replay file of che-replay: JSON lines, one step each, run in order.
//
//   {"batch":[{"component":"CPU","id":"Overall","metric":"utilization_percent","value":12.5}, ...],
//    "repeat":600}                  one telemetry batch (repeat: that many times, default 1)
//   {"save":"STATE_HISTORY"}        a critical save request of that type
//   {"advance_ms":60000}            moves the engine's clock forward
//   {"proposal":{"component":"CPU","id":"CPU0","metric":"temperature","value":97,
//    "reference":85,"confidence":0.9,"severity":2,"summary":"CPU hot", ...}}
//                                   one proposal straight to the decision manager
//                                   (also kind, units, evidence, source, ttl_s,
//                                   reason_codes)
//   {"process":{"name":"game.exe","cpu":80,"memory":900,"disk":1,"network":2,"gpu":60}}
//                                   one sample of the per-process intake
//   {"await_priors":1}              waits until the engine ended that many
//                                   cloud-priors fetches (applied or not)
//   {"smart":{"drive":"sda","reallocated":60,"pending":0,"uncorrectable":0,"crc":0,
//    "hours":0,"cycles":0,"temperature":30}}
//                                   one drive's SMART reading, as the SMART
//                                   thread hands it over (missing figures 0)
//
// Blank lines and lines starting with '#' are skipped; "#mark <name>" lines
// (a recorded fault's edges) go to che-replay's timeline. Keys a step does not
// know are ignored: the service's feed recorder writes "at" (its wall time)
// beside "advance_ms". The file may be gzip-compressed (replay_input.h). The engine itself
// never asks for STATE_HISTORY or FULL_CHECKPOINT saves; a save line does.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/che/save_types.h"

namespace Vantorix::CHE::replay {

struct Step {
  enum class Kind { batch, save, advance, proposal, process, await_priors, smart };
  Kind kind = Kind::batch;
  CHEEngine::TelemetryBatch batch;
  std::int64_t repeat = 1;
  SaveType save = SaveType::AI_MODELS;
  std::int64_t advance_ms = 0;
  ProposedEvent proposal;  // its time stamp is set when it is submitted
  std::int64_t await_priors = 0;
  std::string process_name;
  double process_cpu = 0.0;
  double process_memory = 0.0;
  double process_disk = 0.0;
  double process_network = 0.0;
  double process_gpu = 0.0;
  std::string smart_drive;
  // reallocated, pending, uncorrectable, CRC errors, power-on hours, power
  // cycles, temperature
  std::int32_t smart[7] = {};
};

// One line as a step; empty with the reason in *error for a line that is
// not one.
std::optional<Step> ParseLine(const std::string& line, std::string* error);
// The save type of its name ("AI_MODELS" ... "EMERGENCY_SAVE").
std::optional<SaveType> SaveTypeFromName(const std::string& name);

}  // namespace Vantorix::CHE::replay
