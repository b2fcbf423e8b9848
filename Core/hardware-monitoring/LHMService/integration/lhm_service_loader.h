#pragma once
// Client of the hardware-sensor program (bin/LHM/VantorixLHMService).
//
// The program is started as our child with our process id as its only
// argument and answers on a SOCK_SEQPACKET Unix socket in PipeFolder():
// "BATCH:ALL\n" returns the six sections in one message, "SHUTDOWN\n" makes it
// exit. One receive returns one whole answer, so nothing frames the protocol.
//
// Thread safety: a wrapper is driven by one owner at a time (start thread,
// then the sensor cycle). IsConnected and RequestStop may be called from any
// thread. The set of started child ids is process-wide and locked.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/LHMService/integration/lhm_sensor_data.h"

namespace vantorix::hardware {

class ILHMWrapper {
 public:
  virtual ~ILHMWrapper() = default;
  // Starts the sensor program and connects; true when connected.
  virtual bool Initialize() = 0;
  // Disconnects and stops the program; safe to call repeatedly.
  virtual void Shutdown() = 0;
  // Refresh hook called before reads; may throw.
  virtual void Update() = 0;
  // One fresh query of all sections; empty lists when not connected, when
  // the query fails or when no answer came within the read deadline.
  virtual AllSensorData GetAllSensors() const = 0;
  // Copies of the lists of the last successful answer.
  virtual std::vector<LHMSensorData> GetCpuSensors() = 0;
  virtual std::vector<LHMSensorData> GetGpuSensors() = 0;
  virtual std::vector<LHMSensorData> GetMemorySensors() = 0;
  virtual std::vector<LHMSensorData> GetStorageSensors() = 0;
  virtual std::vector<LHMSensorData> GetMotherboardSensors() = 0;
  // True while the connection to a live program is open. A failed query or
  // a child that exited clears it; readiness follows it.
  virtual bool IsConnected() const = 0;
  // A descriptor that turns readable when the program exits, for the
  // supervisor's wait; -1 when there is none (it then looks at IsConnected
  // now and then). Valid until Shutdown.
  virtual int ExitDescriptor() const { return -1; }
  // After a failed Initialize: whether starting again could succeed (false
  // when no sensor program was found at all).
  virtual bool CanRetry() const { return true; }
};

struct LHMServiceOptions {
  // Executables tried in order; empty means the default search (the
  // installation's LHM folder, then the installation folder).
  std::vector<std::filesystem::path> candidates;
  // Cancels a running Initialize (its connect loop and waits).
  std::stop_token stop;
  // Longest wait for one answer; afterwards the connection is closed.
  std::chrono::milliseconds read_timeout{5000};
  // Connect attempts after the start, 200 ms apart.
  int connect_attempts = 200;
};

// The socket the program listens on: PipeFolder()/VantorixLHMService.
std::filesystem::path LHMServiceSocketPath();

std::unique_ptr<ILHMWrapper> CreateLHMServiceWrapper();
std::unique_ptr<ILHMWrapper> CreateLHMServiceWrapper(LHMServiceOptions options);

// Appends the records of one section body ({"Sensors":[...]}) to a list.
// Exposed for the parser tests; the wrapper uses it for every section.
void ParseSensorDataJson(std::string_view body, std::vector<LHMSensorData>& out);

// Splits one whole answer into the six lists (the cutting rules of the
// protocol: each section runs from its marker to the byte before the next).
AllSensorData ParseBatchAnswer(std::string_view answer);

// Logs "[LHM Service Error] " + text.
void ShowLHMServiceError(std::string_view text);

// Kills every sensor program this process started and has not reaped yet
// (our own children only, so a reused process id is never signalled).
// Registered to run at process exit.
void KillAllLHMServiceProcesses();

}  // namespace vantorix::hardware
