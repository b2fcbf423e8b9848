#pragma once
// Files of the service database, shared by the manager side and the
// dispatcher side of Platform/service_control.h. Internal to the backend.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/service_control.h"
#include "Platform/unique_fd.h"

struct sockaddr_un;

namespace vantorix::platform::service_store {

// Letters, digits, '_', '-', '.', at most 80 characters, not "." or "..":
// a name is always one folder below ServicesFolder().
bool IsValidServiceName(std::string_view name);

std::filesystem::path ServiceFolder(std::string_view name);
std::filesystem::path DefinitionPath(std::string_view name);
std::filesystem::path ControlSocketPath(std::string_view name);

// The socket address of ControlSocketPath. A path too long for sun_path is
// reached through an O_PATH descriptor of the folder (/proc/self/fd/N/...),
// which *folder_holder keeps open while the address is used.
bool ControlSocketAddress(std::string_view name, UniqueFd* folder_holder, ::sockaddr_un* address);

// Exclusive lock of the service's folder (flock on its "lock" file), held
// while the status is read-modify-written or a process is started. Invalid
// when the folder does not exist.
UniqueFd LockService(std::string_view name);

// A file of the database (at most 1 MiB); nothing when missing or unreadable.
std::optional<std::string> ReadStoreFile(const std::filesystem::path& path);
// Atomic replace (Platform/atomic_file.h).
bool ReplaceStoreFile(const std::filesystem::path& path, std::string_view content);

std::string SerializeDefinition(const ServiceDefinition& definition);
std::optional<ServiceDefinition> ParseDefinition(std::string_view name, std::string_view text);

struct StoredStatus {
  ServiceStatus status;
  int process_id = 0;
  std::uint64_t process_start_ticks = 0;  // start time of process_id, against pid reuse
  std::int64_t unix_time_ms = 0;
};

std::string SerializeStatus(const StoredStatus& stored);
std::optional<StoredStatus> ParseStatus(std::string_view text);
std::optional<StoredStatus> ReadStatus(std::string_view name);
bool WriteStatus(std::string_view name, const StoredStatus& stored);

// One line per report of the latest run.
std::string SerializeHistoryLine(const StoredStatus& stored);
std::optional<RecordedStatus> ParseHistoryLine(std::string_view line);
bool AppendHistory(std::string_view name, const StoredStatus& stored);
void ClearHistory(std::string_view name);

// The start time of a live process (field 22 of its stat record); nothing for
// a process that does not exist or is a zombie.
std::optional<std::uint64_t> ProcessStartTicks(int pid);
// The recorded process is alive and is still the process that was recorded.
bool IsRecordedProcessAlive(const StoredStatus& stored);

std::int64_t NowUnixMs();

}  // namespace vantorix::platform::service_store
