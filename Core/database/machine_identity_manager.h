#pragma once
// The computer's stable identifier and the single machine_identity row: who
// and what the machine is, when the service was installed, when it was last
// seen and how many hours it has run. Static operations only.

#include <cstdint>
#include <string>

namespace Vantorix::Database {

struct MachineIdentity {
  std::string machine_id;
  std::string company_name;
  std::string user_name;
  std::string user_full_name;
  std::string computer_name;
  std::string hostname;
  std::int64_t installation_date = 0;
  std::string windows_product_id;
  std::string motherboard_serial;
  std::string cpu_id;
  std::string primary_mac_address;
  std::string windows_version;
  std::int64_t last_seen = 0;
  double total_runtime_hours = 0.0;
  std::string installer_version;
  std::string installation_type;
};

class MachineIdentityManager {
 public:
  // Creates the identity row when the table is empty (queued, with bound
  // values), otherwise queues the last-seen update.
  static void InitializeMachineIdentity();
  // Captures the time now and queues the last-seen update; returns at once.
  static void UpdateLastSeen();
  // The last-seen update itself, run on the writer thread: sets last_seen and
  // credits the running time since the active session's last heartbeat (at
  // most 600 s per update).
  static void ApplyLastSeen(std::int64_t now, const std::string& now_text);
  // Captures the time now and queues a last-seen update that credits no
  // running time: for readers that refresh the row more often than the
  // heartbeat, which alone credits the time that passed.
  static void RefreshLastSeen();
  static void ApplyLastSeenOnly(std::int64_t now, const std::string& now_text);

  // FNV-1a (64-bit) of CPU brand + primary MAC + computer name, lower-case hex.
  static std::string GenerateMachineId();
  static std::string ComputeMachineId(const std::string& cpu_brand, const std::string& mac_address,
                                      const std::string& computer_name);
  static std::string GetCpuBrand();
  static std::string GetPrimaryMacAddress();
  static std::string GetComputerName();
  // The operating system's name and build: "Debian GNU/Linux 12 (bookworm) (Build 6.1.0-18-amd64)".
  static std::string GetWindowsVersion();
  // Doubles every single quote, for literal SQL values.
  static std::string EscapeSqlString(const std::string& text);
};

}  // namespace Vantorix::Database
