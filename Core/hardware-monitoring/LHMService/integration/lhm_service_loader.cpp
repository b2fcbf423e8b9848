/*
 * Starts the sensor program as a child process, talks to it over a local message socket and turns
 * each answer into sensor lists. Initialize picks a trusted executable, asks an older instance to
 * stop, spawns the new one and retries the connection until it succeeds, the child exits or a stop
 * is requested. GetAllSensors then sends one request per call, hands the reply to ParseBatchAnswer
 * and keeps a copy, from which the per-device getters are served. Shutdown asks the child to leave
 * before it resorts to signals. Pids of running children are also held in a process-wide set, so
 * that an exit handler can kill what is left.
 */
#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "Core/hardware-monitoring/stop_sleep.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/product_names.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/child_process.h"
#include "Platform/current_process.h"
#include "Platform/executable_trust.h"
#include "Platform/local_socket.h"
#include "Platform/paths.h"
#include "Platform/program_search.h"

namespace vantorix::hardware {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::MessageSocket;
using Vantorix::kSensorServiceName;

constexpr std::string_view kBatchRequest = "BATCH:ALL\n";
constexpr std::string_view kShutdownRequest = "SHUTDOWN\n";
// Far above the largest answer a machine produces; one message is read whole.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// Where both locks are needed, child_mutex_ is taken first and this one second; the reverse order
// could deadlock.
std::mutex g_lhm_service_pids_mutex;
std::set<pid_t> g_lhm_service_pids;  // started by this process and not yet stopped

// Registers the kill-all once, when the first wrapper is made.
void RegisterExitHandler() {
  // Handlers registered with atexit run before the destruction of statics that were constructed
  // earlier, so the pid set still exists when the kill-all reads it, provided the first wrapper is
  // made after this file's globals are initialized.
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(KillAllLHMServiceProcesses); });
}

// Accepts a peer that is our own child, runs as root or runs under our effective user. A child of
// 0 means that none is known, and then only the user decides. A peer whose identity cannot be read
// is refused.
bool TrustedPeer(const MessageSocket& socket, pid_t child) {
  const auto peer = socket.Peer();
  if (!peer) return false;
  return (child > 0 && peer->pid == child) || peer->uid == 0 || peer->uid == platform::EffectiveUserId();
}

class LHMServiceWrapper final : public ILHMWrapper {
 public:
  explicit LHMServiceWrapper(LHMServiceOptions options) : options_(std::move(options)) { RegisterExitHandler(); }
  ~LHMServiceWrapper() override { Shutdown(); }

  bool Initialize() override;
  void Shutdown() override;
  void Update() override {}
  AllSensorData GetAllSensors() const override;
  // This getter and the four below send no request: they copy from the last answer that
  // GetAllSensors received, which stays in place after a failed read or a closed connection.
  std::vector<LHMSensorData> GetCpuSensors() override { return Last().cpu_sensors; }
  std::vector<LHMSensorData> GetGpuSensors() override { return Last().gpu_sensors; }
  std::vector<LHMSensorData> GetMemorySensors() override { return Last().memory_sensors; }
  std::vector<LHMSensorData> GetStorageSensors() override { return Last().storage_sensors; }
  std::vector<LHMSensorData> GetMotherboardSensors() override { return Last().motherboard_sensors; }
  bool IsConnected() const override;
  int ExitDescriptor() const override {
    std::lock_guard lock(child_mutex_);
    return process_info_ ? process_info_->ExitDescriptor() : -1;
  }
  // Turns false when no trusted program was found or the socket path is too long, which another
  // attempt would not change. A failed spawn or connection leaves it true.
  bool CanRetry() const override { return program_found_; }

 private:
  bool ConnectPipe() const;
  void ClosePipe() const;
  std::vector<fs::path> Candidates() const;
  void StopOldInstance();
  std::vector<std::string> ChildEnvironment() const;
  void ForgetChild();
  AllSensorData Last() const {
    std::lock_guard lock(answer_mutex_);
    return last_answer_;
  }

  LHMServiceOptions options_;
  // The query runs on the owner's thread; pipe_ is touched only there.
  mutable MessageSocket pipe_;
  // Atomic so that IsConnected can read the state from another thread without touching pipe_.
  mutable std::atomic<bool> connected_{false};
  // Guards process_info_ (IsConnected may run on another thread).
  mutable std::mutex child_mutex_;
  mutable std::optional<ChildProcess> process_info_;
  mutable std::mutex answer_mutex_;  // guards last_answer_
  mutable AllSensorData last_answer_;
  mutable bool peer_warning_logged_ = false;
  bool program_found_ = true;
};

// Leaves pipe_ and connected_ as they were on failure, so callers that replace a broken connection
// close it first. The refusal warning is logged once per wrapper, since the retry loop may come
// here many times.
bool LHMServiceWrapper::ConnectPipe() const {
  int error = 0;
  MessageSocket socket = MessageSocket::Connect(LHMServiceSocketPath(), &error);
  if (!socket.IsOpen()) return false;
  pid_t child = 0;
  {
    std::lock_guard lock(child_mutex_);
    if (process_info_) child = process_info_->Pid();
  }
  if (!TrustedPeer(socket, child)) {
    if (!peer_warning_logged_) {
      VLOG_WARN(Vantorix::SENSORS,
                "[LHM] Refusing the sensor socket: its peer is neither our child nor a trusted user");
      peer_warning_logged_ = true;
    }
    return false;
  }
  pipe_ = std::move(socket);
  connected_ = true;
  return true;
}

void LHMServiceWrapper::ClosePipe() const {
  pipe_.Close();
  connected_ = false;
}

std::vector<fs::path> LHMServiceWrapper::Candidates() const {
  // Candidates given in the options replace the installation folders entirely; they are not added
  // to them.
  if (!options_.candidates.empty()) return options_.candidates;
  // Only the installation's own folders: a program found through the current
  // directory or a development tree could be planted by anyone.
  const fs::path exe = platform::ExecutablePath().parent_path();
  return {exe / "LHM" / kSensorServiceName, exe / kSensorServiceName};
}

void LHMServiceWrapper::StopOldInstance() {
  // With nothing listening there is nothing to stop, and the start goes on without delay. No child
  // of ours exists yet on a first start, so the old instance is accepted by its user alone.
  if (!ConnectPipe()) return;
  pipe_.Send(kShutdownRequest);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ClosePipe();
  // Waits until the socket stops accepting connections, for at most 20 pauses of 50 ms, about one
  // second after the first 250 ms. The start continues even if the old instance still answers.
  for (int probe = 0; probe < 20; ++probe) {
    int error = 0;
    MessageSocket socket = MessageSocket::Connect(LHMServiceSocketPath(), &error);
    if (!socket.IsOpen()) break;
    socket.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> LHMServiceWrapper::ChildEnvironment() const {
  const fs::path data = Vantorix::DataFolder();
  const fs::path cache = data / "lhm-cache";
  const fs::path temp = data / "temp";
  std::error_code ec;
  // The error_code overloads keep a folder that cannot be created from throwing; the child is
  // started all the same.
  fs::create_directories(cache, ec);
  fs::create_directories(temp, ec);
  // The child gets its own environment; ours is never changed (other threads
  // read it).
  std::vector<std::string> env = {
      "PATH=" + std::string(platform::kSystemProgramPath),
      "DOTNET_BUNDLE_EXTRACT_BASE_DIR=" + cache.string(),
      "TMP=" + temp.string(),
      "TEMP=" + temp.string(),
      "TMPDIR=" + temp.string(),
      "VANTORIX_SYSROOT=" + platform::SystemRoot().string(),
  };
  const fs::path root = platform::PlatformRoot();
  if (!root.empty()) env.push_back("VANTORIX_PLATFORM_ROOT=" + root.string());
  return env;
}

// The pid leaves the global set before the process object is dropped, because the system may give
// a finished child's number to another process, which the kill-all would then hit. Does nothing
// when no child is held.
void LHMServiceWrapper::ForgetChild() {
  std::lock_guard lock(child_mutex_);
  if (!process_info_) return;
  {
    std::lock_guard pids(g_lhm_service_pids_mutex);
    g_lhm_service_pids.erase(process_info_->Pid());
  }
  process_info_.reset();
}

bool LHMServiceWrapper::Initialize() {
  const std::vector<fs::path> candidates = Candidates();
  fs::path program;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // A path that cannot be examined counts as absent. The first candidate that exists and is
    // trusted wins; an untrusted one is passed over and the search goes on.
    if (!fs::exists(candidate, ec)) continue;
    std::string why;
    // A program we run with full rights must not be replaceable by others.
    if (!platform::IsTrustedExecutable(candidate, &why)) {
      VLOG_WARN(Vantorix::SENSORS, "[LHM] Not starting {}: {}", candidate.string(), why);
      continue;
    }
    program = candidate;
    break;
  }
  if (program.empty()) {
    program_found_ = false;
    VLOG_INFO(Vantorix::SENSORS, "LHM service executable not found");
    VLOG_INFO(Vantorix::SENSORS, "Searched in:");
    for (const fs::path& candidate : candidates) VLOG_INFO(Vantorix::SENSORS, "  - {}", candidate.string());
    const fs::path exe = platform::ExecutablePath().parent_path();
    ShowLHMServiceError(std::string("LibreHardwareMonitor service not found!\n\n") + "Please ensure " +
                        kSensorServiceName + " is located in one of these locations:\n" + "1. " +
                        (exe / "LHM").string() + "/ (recommended)\n" + "2. " + exe.string() + "/\n\n" +
                        "Without this service, temperature and advanced sensor data will not be available.");
    return false;
  }

  // The program would fail to listen and exit; say why once instead of
  // restarting it in vain.
  if (!platform::FitsSocketAddress(LHMServiceSocketPath())) {
    program_found_ = false;
    VLOG_ERROR(Vantorix::SENSORS,
               "[LHM] Sensor socket path is longer than a Unix socket address allows (107 bytes): {}",
               LHMServiceSocketPath().string());
    ShowLHMServiceError("Failed to start LibreHardwareMonitor service!\n\nThe sensor socket path is too long: " +
                        LHMServiceSocketPath().string());
    return false;
  }

  // Has to come before the spawn: both instances use the same socket path, so a later ConnectPipe
  // could otherwise reach the old one.
  StopOldInstance();

  platform::SpawnRequest request;
  request.executable = program;
  // The child receives our process id as its only argument.
  request.arguments = {std::to_string(platform::CurrentProcessId())};
  request.environment = ChildEnvironment();
  request.working_folder = platform::ExecutablePath().parent_path();
  int error = 0;
  auto child = ChildProcess::Spawn(request, &error);
  if (!child) {
    VLOG_INFO(Vantorix::SENSORS, "Failed to start LHM service: {}", error);
    if (error == EACCES || error == EPERM) {
      ShowLHMServiceError(std::string("Failed to start LibreHardwareMonitor service!\n\n") +
                          "Access denied - Please run Vantorix as Administrator for full sensor support.\n\n" +
                          "Without administrator privileges, temperature and voltage sensors will not be available.");
    } else {
      ShowLHMServiceError(std::string("Failed to start LibreHardwareMonitor service!\n\n") +
                          "Error: " + std::to_string(error) + "\n" + "Path: " + program.string() + "\n\n" +
                          "Please check that the file is not corrupted and has proper permissions.");
    }
    return false;
  }
  {
    std::lock_guard lock(child_mutex_);
    process_info_ = std::move(child);
    std::lock_guard pids(g_lhm_service_pids_mutex);
    g_lhm_service_pids.insert(process_info_->Pid());
  }

  bool connected = false;
  // A false result from SleepFor ends the start early. With 10 attempts, for example, the pauses
  // add up to at most 300 + 10 * 200 = 2300 ms.
  if (SleepFor(options_.stop, std::chrono::milliseconds(300))) {
    for (int attempt = 0; attempt < options_.connect_attempts; ++attempt) {
      if (ConnectPipe()) {
        connected = true;
        break;
      }
      std::optional<int> exit_code;
      {
        std::lock_guard lock(child_mutex_);
        // Asked after each failed attempt, so a child that has already died ends the loop at once
        // instead of using up the remaining attempts.
        exit_code = process_info_->ExitCode();
      }
      if (exit_code) {
        VLOG_INFO(Vantorix::SENSORS, "LHM service exited unexpectedly with code: {}", *exit_code);
        break;
      }
      if (!SleepFor(options_.stop, std::chrono::milliseconds(200))) break;
    }
  }
  if (connected) return true;

  if (options_.stop.stop_requested()) {
    VLOG_DEBUG(Vantorix::SENSORS, "[LHM] Start cancelled");
  } else {
    VLOG_WARN(Vantorix::SENSORS,
              "[LHM] Failed to establish pipe connection to VantorixLHMService after fast retries; continuing "
              "without LHM (PDH-only mode).");
  }
  {
    // A child that never accepted a connection is not left running. The lock is held during the
    // kill, so IsConnected and ExitDescriptor on other threads may wait for it.
    std::lock_guard lock(child_mutex_);
    platform::KillAndReapOwnChild(process_info_->Pid(), std::chrono::milliseconds(2000));
  }
  ForgetChild();
  return false;
}

// Call it on the owner's thread only, as it uses pipe_. An empty result means that no answer came
// or that it held no readings; a failed request leaves the stored answer untouched.
AllSensorData LHMServiceWrapper::GetAllSensors() const {
  if (!connected_) return {};
  VLOG_DEBUG(Vantorix::SENSORS, "[LHM] Getting fresh sensor data with BATCH:ALL");
  int error = pipe_.Send(kBatchRequest);
  // These two errors mean that the other end has gone, so one reconnect and one resend are tried.
  // Any other send error returns empty lists and keeps the connection.
  if (error == platform::kErrorBrokenPipe || error == platform::kErrorPipeNotConnected) {
    ClosePipe();
    if (!ConnectPipe()) return {};
    error = pipe_.Send(kBatchRequest);
  }
  if (error != 0) return {};

  std::string answer = pipe_.Receive(options_.read_timeout, kMaxAnswerBytes, &error);
  if (error != 0) {
    if (error == platform::kErrorTimeout) {
      VLOG_WARN(Vantorix::SENSORS, "[LHM] No answer within {} ms; closing the connection",
                options_.read_timeout.count());
    }
    // A late answer must never be taken for the next request's: the
    // connection is closed on every failed read.
    ClosePipe();
    return {};
  }
  // Parsing happens outside the lock, so readers of the last answer wait only for the copy.
  AllSensorData result = ParseBatchAnswer(answer);
  {
    std::lock_guard lock(answer_mutex_);
    last_answer_ = result;
  }
  return result;
}

// Without a child the connection flag alone decides; with one, the child must also not have
// exited.
bool LHMServiceWrapper::IsConnected() const {
  if (!connected_) return false;
  std::lock_guard lock(child_mutex_);
  return !process_info_ || !process_info_->ExitCode().has_value();
}

// Escalates in steps: the shutdown request with 100 ms to leave, SIGTERM with 2000 ms, then a kill
// with another 2000 ms. A second call, such as the destructor's, finds no connection and no child
// and changes nothing.
void LHMServiceWrapper::Shutdown() {
  bool held = false;
  {
    std::lock_guard lock(child_mutex_);
    held = process_info_.has_value();
  }
  if (connected_ && pipe_.IsOpen()) {
    pipe_.Send(kShutdownRequest);
    std::lock_guard lock(child_mutex_);
    if (process_info_) {
      process_info_->WaitForExit(std::chrono::milliseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Closed before the signals, so that connected_ is already false while the child is being
  // brought down.
  ClosePipe();
  if (held) {
    std::lock_guard lock(child_mutex_);
    // The pointer is still set here because only ForgetChild clears it, and that runs last.
    if (process_info_->IsRunning()) {
      process_info_->Signal(SIGTERM);
      if (!process_info_->WaitForExit(std::chrono::milliseconds(2000))) {
        VLOG_INFO(Vantorix::SENSORS, "WARNING: LHM service did not terminate within timeout!");
        platform::KillAndReapOwnChild(process_info_->Pid(), std::chrono::milliseconds(2000));
      }
    }
  }
  ForgetChild();
}

}  // namespace

std::filesystem::path LHMServiceSocketPath() { return platform::PipeFolder() / kSensorServiceName; }

std::unique_ptr<ILHMWrapper> CreateLHMServiceWrapper() { return CreateLHMServiceWrapper(LHMServiceOptions{}); }

std::unique_ptr<ILHMWrapper> CreateLHMServiceWrapper(LHMServiceOptions options) {
  return std::make_unique<LHMServiceWrapper>(std::move(options));
}

void ShowLHMServiceError(std::string_view text) { VLOG_ERROR(Vantorix::SENSORS, "[LHM Service Error] {}", text); }

// Holds the set's lock throughout and allows 500 ms per child. Clearing the set makes a repeated
// call harmless, for instance an explicit one followed by the exit handler.
void KillAllLHMServiceProcesses() {
  std::lock_guard lock(g_lhm_service_pids_mutex);
  for (pid_t pid : g_lhm_service_pids) platform::KillAndReapOwnChild(pid, std::chrono::milliseconds(500));
  g_lhm_service_pids.clear();
}

}  // namespace vantorix::hardware
