/*
 * Finds a smartctl program that answers, then asks it about a disk with one command line after
 * another until one gives a usable answer. A drive text becomes a kernel name, then a device node,
 * then a series of runs whose output is parsed into a SmartInfo. The libcdi reader fills in only
 * where that result lacks a model. The stored program path, the probe memory and the run counter
 * are shared by these steps, and the constructor locates the program before any query.
 */
#include "Core/hardware-monitoring/disk_smart_reader.h"

#include <algorithm>
#include <system_error>

#include "Core/shared-utils/logger.h"
#include "Platform/block_devices.h"
#include "Platform/executable_trust.h"
#include "Platform/mounted_volumes.h"
#include "Platform/process_runner.h"
#include "Platform/smartctl_location.h"

namespace vantorix::hardware {
namespace {

namespace fs = std::filesystem;

// The object checks come before the member lookups because jsoncpp does not allow a lookup by name
// on, say, a string or number. A missing "type" or "protocol" reads as null and simply fails
// isString().
bool IsNvmeAnswer(const Json::Value& answer) {
  if (!answer.isObject() || !answer.isMember("device")) return false;
  const Json::Value& device = answer["device"];
  if (!device.isObject()) return false;
  const Json::Value& type = device["type"];
  const Json::Value& protocol = device["protocol"];
  return (type.isString() && (type.asString() == "nvme" || type.asString() == "NVMe")) ||
         (protocol.isString() && protocol.asString() == "NVMe");
}

// "Model Number:   X\n" of smartctl's plain-text NVMe answer.
std::string ModelFromText(const std::string& text) {
  // The label is 13 characters long, hence the offset below. "Model Number:   X1 \r\n" yields
  // "X1"; a missing label or an unfinished line yields an empty text.
  const std::size_t label = text.find("Model Number:");
  if (label == std::string::npos) return {};
  const std::size_t start = label + 13;
  const std::size_t end = text.find('\n', start);
  if (end == std::string::npos) return {};
  std::string model = text.substr(start, end - start);
  // If the value is all blanks, find_first_not_of returns npos and the whole text is erased; the
  // next search then finds nothing and the result stays empty.
  model.erase(0, model.find_first_not_of(" \t"));
  const std::size_t last = model.find_last_not_of(" \t\r");
  model.erase(last == std::string::npos ? 0 : last + 1);
  return model;
}

}  // namespace

// A leading slash marks a mount point, anything else a kernel name. A kernel name must pass the
// validity check and also be in the current device list, so the caller builds a node path only for
// a disk that is present.
std::string GetDiskNameForDrive(const std::string& drive) {
  if (drive.empty()) return {};
  if (drive.front() == '/') {
    for (const platform::MountedVolume& volume : platform::ListMountedVolumes()) {
      // The first volume with this mount point decides. One that spans two disks gives an empty
      // name, since no single disk can stand for it.
      if (volume.mount_point == drive) return volume.disks.size() == 1 ? volume.disks.front() : std::string();
    }
    return {};
  }
  if (!platform::IsValidBlockDeviceName(drive)) return {};
  for (const platform::BlockDevice& disk : platform::ListBlockDevices()) {
    if (disk.name == drive) return drive;
  }
  return {};
}

DiskSmartReader::DiskSmartReader() : DiskSmartReader(DiskSmartReaderOptions{}) {}

DiskSmartReader::DiskSmartReader(DiskSmartReaderOptions options) : options_(std::move(options)) {
  if (options_.candidates.empty()) options_.candidates = platform::SmartctlCandidates();
  LocateSmartctl();
  // Every disk is read once here, before the reader is kept. An exception from libcdi only leaves
  // cdi_reader null, whereas one thrown by LocateSmartctl above leaves the constructor.
  try {
    auto reader = std::make_unique<CdiSmartReader>();
    if (reader->IsUsable()) {
      for (int i = 0; i < reader->GetDiskCount(); ++i) reader->ReadDisk(i);
      cdi_reader = std::move(reader);
    }
  } catch (...) {
    cdi_reader.reset();
  }
}

DiskSmartReader::~DiskSmartReader() = default;

bool DiskSmartReader::LocateSmartctl() {
  smartctl_found = false;
  for (const fs::path& candidate : options_.candidates) {
    if (!candidate.is_absolute()) continue;  // never a program found relative to the working folder
    std::error_code error;
    // The listed errors mean that nothing can exist at this path, so the next candidate is tried;
    // any other error, such as a denied permission, is thrown.
    const bool present = fs::exists(candidate, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
        error != std::errc::filename_too_long && error != std::errc::invalid_argument) {
      throw fs::filesystem_error("smartctl candidate", candidate, error);
    }
    if (!present) continue;
    if (!platform::IsTrustedExecutable(candidate)) {
      VLOG_WARN(Vantorix::SENSORS, "[SMART] {} is writable by other users; not running it", candidate.string());
      continue;
    }
    // The path must be set before the scan, because RunSmartctl takes the program from it. It
    // stays set when the scan fails, so later queries can still start this program although
    // smartctl_found is false.
    smartctl_path = candidate;
    const std::string program = options_.memory ? ProgramIdentity(candidate) : std::string();
    // A program already known to have answered a scan is accepted without starting a process;
    // without a memory the scan is run each time.
    if ((options_.memory && options_.memory->ScanAnswered(program)) || RunSmartctl({"--scan", "--json"}).ok) {
      if (options_.memory) options_.memory->MarkScanAnswered(program);
      smartctl_found = true;
      return true;
    }
  }
  return false;
}

// Returns a default result when no program was located or the process did not start. The counter
// goes up before the start, so a failed start counts too.
SmartctlResult DiskSmartReader::RunSmartctl(const std::vector<std::string>& arguments) {
  SmartctlResult result;
  if (smartctl_path.empty()) return result;
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(smartctl_path.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::ProcessRunOptions run;
  run.time_limit = options_.run_time_limit;
  // Error text is merged into the output so that InterpretSmartctlOutput sees both.
  run.merge_stderr = true;
  run.search_path = false;
  ++runs_started_;
  const platform::ProcessRunResult process = platform::RunProcess(argv, run);
  if (!process.started) return result;
  if (process.timed_out) {
    VLOG_WARN(Vantorix::SENSORS, "[SMART] smartctl did not finish within {} ms and was stopped ({})",
              options_.run_time_limit.count(), arguments.empty() ? std::string() : arguments.back());
    result.timed_out = true;
    return result;
  }
  // A process that ended without exiting normally, for instance by a signal, is passed on with
  // exit code -1.
  return InterpretSmartctlOutput(process.output, process.exited ? process.exit_code : -1);
}

// Tries the plain forms first, then the NVMe forms, then explicit transports, and returns at the
// first accepted answer. If all fail, /dev/sdb costs up to 7 runs and an NVMe node up to 11. If
// the first run hangs, the rest are skipped, so at the default limit the wait is about 10 s
// instead of 70 s.
SmartInfo DiskSmartReader::QueryDevice(const std::string& device) {
  // A device that made smartctl hang gets no further runs: each would hang too.
  // A command line that could not reach the device before is not run again.
  SmartProbeMemory* const memory = options_.memory.get();
  std::string program;
  if (memory != nullptr) {
    memory->BeginQuery(CurrentDiskSet());
    program = ProgramIdentity(smartctl_path);
  }
  // Lives for this call only; a later query of the same device may try again.
  bool hung = false;
  const auto run = [&](std::vector<std::string> arguments) {
    if (hung) return SmartctlResult{};
    if (memory != nullptr && memory->IsUnreachable(program, arguments)) return SmartctlResult{};
    SmartctlResult result = RunSmartctl(arguments);
    hung = result.timed_out;
    if (memory != nullptr && result.device_unreachable) memory->MarkUnreachable(program, arguments);
    return result;
  };

  // The full report is preferred; the shorter identity report is asked for only when it fails.
  for (const auto& arguments :
       {std::vector<std::string>{"-a", "-j", device}, std::vector<std::string>{"-i", "-j", device}}) {
    SmartctlResult result = run(arguments);
    if (result.ok) return ParseSmartctlJson(result.json);
  }

  // NVMe namespaces get smartctl's NVMe pass-through, and its plain-text
  // answer when the JSON one fails.
  if (device.starts_with("/dev/nvme")) {
    SmartctlResult answer = run({device, "-d", "nvme", "-j"});
    if (!answer.ok) answer = run({"-j", device});
    if (answer.ok) {
      if (IsNvmeAnswer(answer.json)) {
        const SmartctlResult again = run({device, "-d", "nvme", "-j"});
        const Json::Value* device_info =
            again.ok && again.json.isObject() ? again.json.find("device", "device" + 6) : nullptr;
        const bool has_model =
            device_info != nullptr && device_info->isObject() && (*device_info)["model_name"].isString();
        answer.json["model_name"] = has_model ? (*device_info)["model_name"] : Json::Value("NVMe SSD");
      }
      return ParseSmartctlJson(answer.json);
    }
    answer = run({"-a", "-j", "-d", "nvme", device});
    if (!answer.ok) {
      answer = run({"-a", device});
      // In the plain-text case the model has to be cut out of the raw output and stored under the
      // key the JSON answer would use.
      if (answer.ok && answer.json.isMember("raw_output")) {
        answer.json["nvme_detected_from_text"] = true;
        const std::string model = ModelFromText(answer.json["raw_output"].asString());
        if (!model.empty()) answer.json["model_name"] = model;
      }
    }
    if (answer.ok) return ParseSmartctlJson(answer.json);
  }

  // A Linux device name is the physical disk itself: try the transports that
  // smartctl cannot always detect on its own (USB bridges, NVMe enclosures).
  if (device.starts_with("/dev/")) {
    for (const char* type : {"nvme", "sntjmicron", "sat", "auto"}) {
      // For an NVMe node the first pass repeats a command line used above, so the memory spares it
      // if that run found the device unreachable.
      SmartctlResult result = run({"-a", "-j", "-d", type, device});
      if (result.ok) return ParseSmartctlJson(result.json);
      if (std::string(type) == "nvme") {
        result = run({"-i", "-j", "-d", "nvme", device});
        if (result.ok) return ParseSmartctlJson(result.json);
      }
    }
  }
  return {};
}

// Returns a default SmartInfo when the drive cannot be tied to one disk or has no node path.
// Otherwise smartctl is asked first and libcdi only fills gaps.
SmartInfo DiskSmartReader::QueryDisk(const std::string& drive) {
  const std::string disk = GetDiskNameForDrive(drive);
  if (disk.empty()) return {};
  const std::string node = platform::DeviceNodePath(disk);
  if (node.empty()) return {};

  SmartInfo result;
  for (const std::string& device : {node}) {
    SmartInfo reading = QueryDevice(device);
    if (reading.smart_available || reading.is_nvme) {
      result = std::move(reading);
      break;
    }
    // A reading with just a model is kept as second best.
    if (!reading.model.empty() && result.model.empty()) result = std::move(reading);
  }
  if (cdi_reader && cdi_reader->IsUsable()) {
    // "NVMe SSD" is the general name QueryDevice puts in when it has no model, so it counts as
    // missing here. The replacement must itself be NVMe, or the disk's known type would be lost.
    if (result.is_nvme && (result.model.empty() || result.model == "NVMe SSD")) {
      SmartInfo reading = cdi_reader->ReadDiskForDrive(drive);
      if (!reading.model.empty() && reading.is_nvme) result = std::move(reading);
    }
    if (!result.smart_available && result.model.empty()) {
      SmartInfo reading = cdi_reader->ReadDiskForDrive(drive);
      if (!reading.model.empty()) result = std::move(reading);
    }
  }
  return result;
}

}  // namespace vantorix::hardware
