/*
 * Keeps the machine's single identity row: it inserts the row on the first start, with an id
 * hashed from CPU brand, MAC address and computer name, and refreshes the last-seen time and
 * running hours afterwards. Writes are queued through DbOperationsHandler. The public update
 * methods capture the clock at the call, and the matching Apply methods run later with that
 * captured time. The running hours depend on the session rows of ActiveTimeEventManager, so
 * crashed sessions must be closed before the first update is queued.
 */
#include "Core/database/machine_identity_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Platform/os_version.h"
#include "Platform/processor_key.h"
#include "Platform/system_facts.h"
#include "Platform/utf8.h"

namespace Vantorix::Database {
namespace {

// The check uses <=, so the first second that passes is 1577836800, midnight at the start of 2020
// UTC.
constexpr std::int64_t kEarliestValidTime = 1577836799;  // 2019-12-31 23:59:59 UTC
constexpr const char* kInstallerVersion = "2.0.0";

// Values are matched to these 18 columns by position alone. A column added or moved here needs the
// same change in the params list of InitializeMachineIdentity.
constexpr const char* kInsertSql =
    "INSERT INTO machine_identity (machine_id, computer_name, hostname, user_name, user_full_name, company_name, "
    "windows_version, cpu_id, primary_mac_address, motherboard_serial, windows_product_id, installation_date, "
    "installation_date_str, last_seen, last_seen_str, total_runtime_hours, installer_version, installation_type) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// The three parts are hashed as one run of bytes with no separator, and an empty part adds
// nothing. Order, separator and constants are all part of the result: changing one of them gives
// existing machines a new id.
std::string MachineIdentityManager::ComputeMachineId(const std::string& cpu_brand, const std::string& mac_address,
                                                     const std::string& computer_name) {
  // The standard 64-bit FNV offset basis and prime. The XOR comes before the multiplication, which
  // is what makes this FNV-1a, and the unsigned product simply wraps modulo 2^64.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const std::string* part : {&cpu_brand, &mac_address, &computer_name}) {
    // Read as unsigned char so that a byte such as 0xC3 is mixed in as 195. A signed char would be
    // sign-extended and flip the upper bits of the hash.
    for (unsigned char byte : *part) {
      hash ^= byte;
      hash *= 0x100000001b3ULL;
    }
  }
  // Room for 16 hex digits and the final NUL. The format does not pad, so a hash with leading zero
  // digits gives an id shorter than 16 characters.
  char buffer[17];
  std::snprintf(buffer, sizeof(buffer), "%" PRIx64, hash);
  return buffer;
}

// Works from the facts as they are now, so renaming the computer changes the result. The id stored
// in the row stays as it was first inserted.
std::string MachineIdentityManager::GenerateMachineId() {
  return ComputeMachineId(GetCpuBrand(), GetPrimaryMacAddress(), GetComputerName());
}

// Empty when the processor key can't be read. A key with a blank name still gives its vendor
// identifier.
std::string MachineIdentityManager::GetCpuBrand() {
  const auto key = vantorix::platform::ReadCentralProcessorKey();
  if (!key) return {};
  const std::string brand = vantorix::platform::TrimmedProcessorName(*key);
  return brand.empty() ? key->vendor_identifier : brand;
}

std::string MachineIdentityManager::GetPrimaryMacAddress() { return vantorix::platform::PrimaryEthernetAddress(); }

// The fallback "Unknown" also goes into the machine id, unlike the CPU and MAC placeholders, which
// are used for the columns only.
std::string MachineIdentityManager::GetComputerName() {
  const std::string name = vantorix::platform::HostName();
  return name.empty() ? std::string("Unknown") : name;
}

std::string MachineIdentityManager::GetWindowsVersion() {
  const auto os = vantorix::platform::GetOsVersion();
  return os.build.empty() ? os.name : os.name + " (Build " + os.build + ")";
}

// O'Brien becomes O''Brien. Meant for text placed between single quotes; a bound value must not
// pass through here, or the doubled quote would be stored.
std::string MachineIdentityManager::EscapeSqlString(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

void MachineIdentityManager::InitializeMachineIdentity() {
  DbOperationsHandler* db = DbOperationsHandler::GetInstance();
  int count = 0;
  if (db->QuerySingleInt("SELECT COUNT(*) FROM machine_identity", count).success && count > 0) {
    // A run that crashed ends at its last heartbeat first: the time since
    // then was down time, not running time.
    ActiveTimeEventManager::GetInstance().CloseCrashedSessions();
    // The running-time credit is taken from the newest session with is_active = 1. A crashed
    // session still marked active would earn up to 600 s for time when the service was not
    // running.
    UpdateLastSeen();
    DB_LOG_INFO("Machine identity already exists, updating last seen.");
    return;
  }

  const std::string cpu_raw = GetCpuBrand();
  const std::string mac_raw = GetPrimaryMacAddress();
  const std::string computer = GetComputerName();
  // Hashed from the raw values, before the placeholders below replace empty ones, so that
  // GenerateMachineId gives the same id while the facts are unchanged.
  const std::string machine_id = ComputeMachineId(cpu_raw, mac_raw, computer);
  std::string user = vantorix::platform::CurrentUserName();
  if (user.empty()) user = "Unknown";
  const std::string version = GetWindowsVersion();
  const std::string product_id;  // no product identifier on this platform
  const std::string cpu_id = cpu_raw.empty() ? std::string("Unknown CPU") : cpu_raw;
  const std::string mac = mac_raw.empty() ? std::string("00:00:00:00:00:00") : mac_raw;
  const std::string motherboard_serial = "Not Available";

  std::int64_t now = SystemClock().UnixSeconds();
  const std::string now_text = FormatLocalTime(now, LocalTimeStyle::kDateTime);
  if (now <= kEarliestValidTime) {
    DB_LOG_ERROR("ERROR: Invalid installation date: {}", now);
    now = SystemClock().UnixSeconds();
  }

  // In the column order of kInsertSql. Both dates start at the same moment, and the running hours
  // start at zero for ApplyLastSeen to add to.
  DbParams params = {machine_id,
                     computer,
                     std::string(),
                     user,
                     std::string("--"),
                     std::string("--"),
                     version,
                     cpu_id,
                     mac,
                     motherboard_serial,
                     product_id,
                     now,
                     now_text,
                     now,
                     now_text,
                     0.0,
                     std::string(kInstallerVersion),
                     std::string("new")};
  db->ExecuteQueuedBound(kInsertSql, std::move(params));

  using vantorix::platform::SanitizeUtf8;
  // Only the logged copies are sanitised; the row gets the strings as they were read.
  DB_LOG_INFO("Machine identity created successfully!");
  DB_LOG_INFO("Machine ID: {}", machine_id);
  DB_LOG_INFO("Computer: {}", SanitizeUtf8(computer));
  DB_LOG_INFO("User: {}", SanitizeUtf8(user));
  DB_LOG_INFO("Windows: {}", SanitizeUtf8(version));
}

void MachineIdentityManager::UpdateLastSeen() {
  const std::int64_t now = SystemClock().UnixSeconds();
  const std::string text = FormatLocalTime(now, LocalTimeStyle::kDateTime);
  // The lambda holds copies because it runs after this method has returned. The time was taken
  // before queueing, so a long queue does not move last_seen forward.
  DbOperationsHandler::GetInstance()->QueueWriteOperation([now, text] { ApplyLastSeen(now, text); },
                                                          "MachineIdentityManager::UpdateLastSeen");
}

void MachineIdentityManager::ApplyLastSeen(std::int64_t now, const std::string& now_text) {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  std::int64_t reference = 0;
  {
    // A session without a heartbeat yet counts from its start time. With no active session the
    // reference stays 0 and no time is credited. The inner block finalizes the query before the
    // update is prepared.
    auto query = manager->CreateStatement(
        "SELECT COALESCE(last_heartbeat, start_time) FROM machine_sessions WHERE is_active = 1 ORDER BY session_id "
        "DESC LIMIT 1");
    if (query && query->Step()) reference = query->ColumnInt64(0);
  }
  double credit_hours = 0.0;
  // A clock set back behind the reference credits nothing. Otherwise 90 s gives 0.025 h, and a gap
  // of 1800 s is cut to 600 s, about 0.167 h.
  if (reference > 0 && now >= reference) {
    credit_hours = static_cast<double>(std::min<std::int64_t>(now - reference, 600)) / 3600.0;
  }
  // No WHERE clause, as the table holds one row. The heartbeat itself is not moved here, so extra
  // updates between heartbeats belong in RefreshLastSeen, which adds no hours.
  auto update = manager->CreateStatement(
      "UPDATE machine_identity SET last_seen = ?, last_seen_str = ?, total_runtime_hours = "
      "COALESCE(total_runtime_hours,0) + ?");
  // Null means the connection is closed. A failed prepare gives a wrapper without a statement
  // instead, on which the binds and Execute just return false.
  if (!update) return;
  update->BindInt64(1, now);
  update->BindText(2, now_text);
  update->BindDouble(3, credit_hours);
  update->Execute();
}

void MachineIdentityManager::RefreshLastSeen() {
  const std::int64_t now = SystemClock().UnixSeconds();
  const std::string text = FormatLocalTime(now, LocalTimeStyle::kDateTime);
  DbOperationsHandler::GetInstance()->QueueWriteOperation([now, text] { ApplyLastSeenOnly(now, text); },
                                                          "MachineIdentityManager::RefreshLastSeen");
}

// Leaves total_runtime_hours alone, so it may run as often as needed.
void MachineIdentityManager::ApplyLastSeenOnly(std::int64_t now, const std::string& now_text) {
  auto update =
      SQLiteManager::GetInstance()->CreateStatement("UPDATE machine_identity SET last_seen = ?, last_seen_str = ?");
  if (!update) return;
  update->BindInt64(1, now);
  update->BindText(2, now_text);
  update->Execute();
}

}  // namespace Vantorix::Database
