// che-replay: runs the real analysis engine over recorded telemetry.
//
// Usage: che-replay <platform root> <replay file> [<timeline file>]
//
// The replay file may be gzip-compressed. It opens the data root below the platform root (database, logs, model
// folder), initialises and starts the engine on a manual clock (its LSTM
// training on the engine's worker, a fresh model of fixed seed), runs the
// replay file's steps in order (replay_script.h), waits for the engine's
// worker to drain, stops the engine (its final saves) and shuts the database
// down. The engine logs at DEBUG into <data folder>/log/che_engine.log.
// Exit status: 0 done, 2 usage, 3 the file cannot be read or a line is not a
// step (line number on standard error), 4 the database cannot be opened,
// 5 the engine cannot start, 6 the worker did not drain, 7 an awaited priors
// fetch did not end.
//
// The configuration is read from <data folder>/config/vantorix.conf (created
// from the template when missing), so a test sets CLOUD_BASE_URL there.
//
// With a timeline file it writes there when the decision manager's tracks
// change tier and where the replay file's "#mark" lines fall, on the
// replay's clock (replay_timeline.h).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/lstm_network.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/paths.h"
#include "tests/tools/che-replay/replay_input.h"
#include "tests/tools/che-replay/replay_script.h"
#include "tests/tools/che-replay/replay_timeline.h"

namespace {

using namespace Vantorix;
constexpr auto kDrainLimit = std::chrono::minutes(5);
constexpr std::uint32_t kLstmSeed = 20240601;

bool Drain(CHE::CHEEngine& engine) {
  if (engine.WaitUntilDrained(kDrainLimit)) return true;
  std::cerr << "che-replay: the engine's worker did not drain" << std::endl;
  return false;
}

int Replay(CHE::CHEEngine& engine, ManualClock& clock, CHE::replay::ReplayInput& in,
           CHE::replay::TimelineWriter& timeline) {
  std::string line;
  std::int64_t elapsed_ms = 0;
  for (int number = 1; in.ReadLine(line); ++number) {
    if (const auto mark = CHE::replay::MarkOfLine(line)) timeline.Mark(elapsed_ms, *mark);
    if (line.empty() || line[0] == '#') continue;
    std::string error;
    const auto step = CHE::replay::ParseLine(line, &error);
    if (!step) {
      std::cerr << "che-replay: line " << number << ": " << error << std::endl;
      return 3;
    }
    switch (step->kind) {
      case CHE::replay::Step::Kind::batch:
        for (std::int64_t i = 0; i < step->repeat; ++i) engine.ProcessTelemetryBatch(step->batch);
        break;
      case CHE::replay::Step::Kind::save:
        if (!Drain(engine)) return 6;
        if (const auto manager = engine.SaveManager()) manager->RequestSave(step->save, true);
        break;
      case CHE::replay::Step::Kind::advance:
        if (!Drain(engine)) return 6;
        timeline.Poll(elapsed_ms, engine.DecisionManagerForTesting());
        clock.Advance(std::chrono::milliseconds(step->advance_ms));
        elapsed_ms += step->advance_ms;
        break;
      case CHE::replay::Step::Kind::proposal: {
        if (!Drain(engine)) return 6;
        CHE::ProposedEvent event = step->proposal;
        event.timestamp = CHE::WallTicks(clock);
        engine.DecisionManagerForTesting().SubmitProposal(event);
        break;
      }
      case CHE::replay::Step::Kind::process:
        // The collector's call, made when the samples before it were
        // analysed (the worker takes a batch in far less than the collector's
        // interval). Without the wait the call would meet the engine at
        // whatever point the worker had reached, and a replay on a busy
        // machine would judge the process against older figures.
        if (!Drain(engine)) return 6;
        engine.ProcessProcessData(step->process_name, "", step->process_cpu, step->process_memory, step->process_disk,
                                  step->process_network, step->process_gpu);
        break;
      case CHE::replay::Step::Kind::smart:
        // The SMART thread's call: after the samples before it were analysed.
        if (!Drain(engine)) return 6;
        engine.ProcessSMARTData(step->smart_drive, step->smart[0], step->smart[1], step->smart[2], step->smart[3],
                                step->smart[4], step->smart[5], step->smart[6]);
        break;
      case CHE::replay::Step::Kind::await_priors: {
        const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
        while (engine.PriorsFetchCount() < step->await_priors) {
          if (std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "che-replay: the priors fetch did not end" << std::endl;
            return 7;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
      }
    }
  }
  if (in.Failed()) {
    std::cerr << "che-replay: the replay file cannot be read to its end" << std::endl;
    return 3;
  }
  if (!Drain(engine)) return 6;
  timeline.Poll(elapsed_ms, engine.DecisionManagerForTesting());
  timeline.End(elapsed_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: che-replay <platform root> <replay file> [<timeline file>]" << std::endl;
    return 2;
  }
  vantorix::platform::SetPlatformRoot(argv[1]);
  CHE::replay::ReplayInput in(argv[2]);
  std::ofstream timeline_file;
  if (argc == 4) timeline_file.open(argv[3]);
  if (!in.IsOpen() || (argc == 4 && !timeline_file)) {
    std::cerr << "che-replay: cannot read " << argv[2] << (argc == 4 ? " or write " + std::string(argv[3]) : "")
              << std::endl;
    return 3;
  }
  Logger::GetInstance().SetLogDirectory(DataFolder());
  Logger::GetInstance().SetCategoryLevel(CHE_ENGINE, LogLevel::DEBUG);
  {
    std::error_code ec;
    std::filesystem::create_directories(DataFolder() / "config", ec);
    ConfigManager::GetInstance().Initialize(DataFolder() / "config");
  }

  auto* db = Database::DbOperationsHandler::GetInstance();
  if (!db->Initialize("").success || !Database::DatabaseSchema::CreateAllTables()) {
    std::cerr << "che-replay: cannot open the database" << std::endl;
    return 4;
  }
  Database::MachineIdentityManager::InitializeMachineIdentity();

  int status = 0;
  {
    ManualClock clock;
    const auto engine = CHE::CHEEngine::CreateForTesting(clock);
    engine->Initialize(nullptr, db);
    if (const auto lstm = engine->Lstm()) {
      // The LSTM trains where its run is asked for, on the worker between two
      // samples: on its own thread it would finish after as many samples as
      // the machine's speed allows, and a replay on a busy machine would
      // score fewer of them with the trained model. A model of fixed seed
      // stands in for a fresh one, so two replays train it alike.
      lstm->SetTrainOnCallerForTesting(true);
      if (!lstm->IsTrained()) lstm->Initialize(CHE::CHEEngine::LstmConfig(), kLstmSeed);
    }
    if (!engine->Start()) {
      status = 5;
    } else {
      CHE::replay::TimelineWriter timeline(argc == 4 ? &timeline_file : nullptr);
      status = Replay(*engine, clock, in, timeline);
      engine->Stop();
    }
  }
  Database::DbWriteQueue::GetInstance()->WaitForDrain(10000);
  db->Shutdown();
  return status;
}
