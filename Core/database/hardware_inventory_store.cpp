/*
 * Reads the stored machine identity and the newest hardware snapshot back into structs. Both loads
 * first ask IsDatabaseReady and answer nullopt when the database is not ready, the main query
 * fails or no row is found. LoadLatestHardwareSnapshot calls LoadMachineIdentity for the machine
 * id, uses it to find the snapshot, and uses the snapshot id to find the components. Rows arrive
 * as text, and the parse helpers turn unreadable values into 0 or a null JSON value.
 */
#include "Core/database/hardware_inventory_store.h"

#include <iterator>
#include <memory>
#include <type_traits>
#include <variant>

#include "Core/database/db_operations_handler.h"

namespace vantorix::service {
namespace {

using Vantorix::Database::DbOperationsHandler;
using Vantorix::Database::DbParams;
using Vantorix::Database::DbResult;
using Vantorix::Database::DbRows;

// Empty text, text without a leading number and values out of range all give 0. Trailing
// characters are ignored, so "12abc" reads as 12.
std::int64_t ParseInt64(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// Empty or malformed text gives a null value. The parser's error text is dropped, and a partly
// parsed value is not returned.
Json::Value ParseProperties(const std::string& text) {
  if (text.empty()) return Json::Value();
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

double ParseDouble(const std::string& text) {
  try {
    return text.empty() ? 0.0 : std::stod(text);
  } catch (const std::exception&) {
    return 0.0;
  }
}

// The columns of machine_identity that LoadMachineIdentity reads, in query
// order, each with the member it fills.
using Vantorix::Database::MachineIdentity;
struct IdentityColumn {
  const char* name;
  // The kind of member pointer selects the conversion in ReadColumn. A member of a further type
  // needs an entry here and a branch there.
  std::variant<std::string MachineIdentity::*, std::int64_t MachineIdentity::*, double MachineIdentity::*> member;
};
// This one table drives both the SELECT list and the filling of the struct, so value i of a row
// always belongs to entry i, and the order can change without touching the query.
const IdentityColumn kIdentityColumns[] = {
    {"machine_id", &MachineIdentity::machine_id},
    {"company_name", &MachineIdentity::company_name},
    {"user_name", &MachineIdentity::user_name},
    {"user_full_name", &MachineIdentity::user_full_name},
    {"computer_name", &MachineIdentity::computer_name},
    {"hostname", &MachineIdentity::hostname},
    {"installation_date", &MachineIdentity::installation_date},
    {"windows_product_id", &MachineIdentity::windows_product_id},
    {"motherboard_serial", &MachineIdentity::motherboard_serial},
    {"cpu_id", &MachineIdentity::cpu_id},
    {"primary_mac_address", &MachineIdentity::primary_mac_address},
    {"windows_version", &MachineIdentity::windows_version},
    {"last_seen", &MachineIdentity::last_seen},
    {"total_runtime_hours", &MachineIdentity::total_runtime_hours},
    {"installer_version", &MachineIdentity::installer_version},
    {"installation_type", &MachineIdentity::installation_type},
};

// A column's text into its member; an unreadable number reads as 0.
void ReadColumn(const IdentityColumn& column, const std::string& text, MachineIdentity& identity) {
  std::visit(
      [&](auto member) {
        auto& field = identity.*member;
        using Field = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::string>) {
          field = text;
        } else if constexpr (std::is_same_v<Field, double>) {
          field = ParseDouble(text);
        } else {
          field = ParseInt64(text);
        }
      },
      column.member);
}

}  // namespace

bool HardwareInventoryStore::IsDatabaseReady() {
  try {
    // A handler that throws here counts as not ready, so callers need only test the result.
    DbOperationsHandler* handler = DbOperationsHandler::GetInstance();
    return handler != nullptr && handler->IsInitialized();
  } catch (...) {
    return false;
  }
}

std::optional<Vantorix::Database::MachineIdentity> HardwareInventoryStore::LoadMachineIdentity() {
  try {
    if (!IsDatabaseReady()) return std::nullopt;
    DbRows rows;
    // Built at the first call and kept. The separator is left out for entry 0, giving "SELECT
    // machine_id, company_name, ...".
    static const std::string sql = [] {
      std::string text = "SELECT ";
      for (std::size_t i = 0; i < std::size(kIdentityColumns); ++i) {
        text += std::string(i ? ", " : "") + kIdentityColumns[i].name;
      }
      return text + " FROM machine_identity LIMIT 1";
    }();
    const DbResult result = DbOperationsHandler::GetInstance()->QueryRows(sql, rows);
    // The width is checked before any value is read, because the loop below indexes the row
    // without bounds checks.
    if (!result.success || rows.empty() || rows.front().size() < std::size(kIdentityColumns)) return std::nullopt;
    const std::vector<std::string>& row = rows.front();
    Vantorix::Database::MachineIdentity identity;
    for (std::size_t i = 0; i < std::size(kIdentityColumns); ++i) ReadColumn(kIdentityColumns[i], row[i], identity);
    return identity;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<HardwareSnapshot> HardwareInventoryStore::LoadLatestHardwareSnapshot() {
  try {
    if (!IsDatabaseReady()) return std::nullopt;
    const std::optional<Vantorix::Database::MachineIdentity> identity = LoadMachineIdentity();
    if (!identity) return std::nullopt;
    const std::string& machine_id = identity->machine_id;
    DbOperationsHandler* db = DbOperationsHandler::GetInstance();
    DbRows rows;
    // The rowid settles ties: of two snapshots with the same timestamp, the one with the higher
    // rowid is returned.
    DbResult result = db->QueryRowsBound(
        "SELECT snapshot_id, machine_id, timestamp, snapshot_hash, change_detected FROM hardware_inventory_snapshots "
        "WHERE machine_id = ? ORDER BY timestamp DESC, rowid DESC LIMIT 1",
        DbParams{machine_id}, rows);
    if (!result.success || rows.empty() || rows.front().size() < 5) return std::nullopt;
    HardwareSnapshot snapshot;
    const std::vector<std::string>& row = rows.front();
    snapshot.snapshot_id = row[0];
    snapshot.machine_id = row[1];
    snapshot.timestamp = ParseInt64(row[2]);
    snapshot.snapshot_hash = row[3];
    // Only the exact text "0" reads as false.
    snapshot.change_detected = row[4] != "0";

    DbRows components;
    result = db->QueryRowsBound(
        "SELECT component_type, component_index, properties, model, disk_type FROM hardware_components "
        "WHERE snapshot_id = ? ORDER BY id",
        DbParams{snapshot.snapshot_id}, components);
    // A failed component query does not discard the snapshot: it is returned with an empty
    // component list, just as when no components are stored.
    if (result.success) {
      for (const std::vector<std::string>& component : components) {
        // Skips a row that is too short for the five indexed reads below and keeps the others.
        if (component.size() < 5) continue;
        HardwareComponentEntry entry;
        entry.component_type = component[0];
        entry.component_index = static_cast<int>(ParseInt64(component[1]));
        entry.properties = ParseProperties(component[2]);
        entry.model = component[3];
        entry.disk_type = component[4];
        snapshot.components.push_back(std::move(entry));
      }
    }
    return snapshot;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vantorix::service
