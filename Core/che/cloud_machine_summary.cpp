/*
 * Builds the JSON object that describes this machine from an identity row, an optional hardware
 * snapshot and two callbacks supplied by the caller. BuildMachineSummary takes hardware figures
 * from the snapshot first, calls the hardware fallback when something is still missing, and asks
 * for the component versions last. LoadHardwareSummary and ReadComponentVersions have the
 * signatures those callbacks need. The small readers turn failure into an empty text or a zero,
 * which the builder tests for to leave a member out. ProbeCloudEndpoint stands apart from this
 * flow and tests whether an address answers at all.
 */
#include "Core/che/cloud_machine_summary.h"

#include <charconv>
#include <string>
#include <system_error>

#include <json/version.h>

#include "Core/che/cloud_request.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/product_names.h"
#include "Platform/executable_trust.h"
#include "Platform/http_client.h"
#include "Platform/paths.h"
#include "Platform/process_runner.h"
#include "Platform/registry.h"
#include "Platform/smartctl_location.h"
#include "Platform/utf8.h"

namespace Vantorix::CHE {
namespace {

namespace fs = std::filesystem;

constexpr const char* kComponentsKey = "SOFTWARE\\Vantorix\\Components";
// A registry string of more UTF-16 units than this (with its NUL) does not
// fit the reader's 512-byte buffer.
constexpr std::size_t kMaxRegistryUnits = 256;
// Bounds the wait in ReadComponentVersions, which runs smartctl in line on the caller's thread.
constexpr std::chrono::milliseconds kSmartctlVersionLimit{2000};
constexpr std::size_t kSmartctlVersionOutput = 16 * 1024;
constexpr const char* kProbeUserAgent = "Vantorix/1.0";

// The first column of the first row; empty when the query failed or found nothing.
std::optional<std::vector<std::string>> FirstRow(Database::DbOperationsHandler* handler, const char* sql) {
  // The last test lets callers read (*row)[0] unchecked, since a row without columns counts as
  // nothing found. A second column needs its own size test, as the disk query below has.
  Database::DbRows rows;
  if (!handler->QueryRows(sql, rows).success || rows.empty() || rows.front().empty()) return std::nullopt;
  return rows.front();
}

// A whole decimal text; false for anything else.
bool ParseInt(const std::string& text, std::int32_t& out) {
  // from_chars skips no leading blank and the end test refuses trailing text: "12" passes, while
  // "12 GB", " 12" and "" give false.
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && at == end;
}

// from_chars ignores the locale, so "15.5" reads the same where a comma is the decimal sign;
// strtod would depend on it.
bool ParseDouble(const std::string& text, double& out) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && at == end;
}

// The first line of the trusted smartctl's version banner; empty when there
// is none or it does not answer in time.
std::string SmartctlVersionLine() {
  for (const fs::path& candidate : vantorix::platform::SmartctlCandidates()) {
    std::error_code error;
    // A relative path would depend on the working directory, so it is passed over. The error_code
    // form keeps a failed lookup from throwing.
    if (!candidate.is_absolute() || !fs::exists(candidate, error)) continue;
    // The check has to come before the run, because the program executes with this process's
    // rights.
    if (!vantorix::platform::IsTrustedExecutable(candidate)) continue;
    vantorix::platform::ProcessRunOptions options;
    options.time_limit = kSmartctlVersionLimit;
    options.max_output_bytes = kSmartctlVersionOutput;
    // Keeps the run on the path just checked, not on a file of the same name found elsewhere.
    options.search_path = false;
    const auto result = vantorix::platform::RunProcess({candidate.string(), "--version"}, options);
    // The first candidate that passes the checks settles the answer. If its run fails, later
    // candidates are not tried, so the wait stays within one time limit.
    if (!result.exited || result.exit_code != 0) return {};
    // Without a newline find gives npos and the whole output is the line. "tool 7.3\r\nmore"
    // becomes "tool 7.3\r" here and "tool 7.3" after the next step.
    std::string line = result.output.substr(0, result.output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return vantorix::platform::SanitizeUtf8(line);
  }
  return {};
}

// Writes the member even when the text is empty. Callers that want an empty text left out test it
// first; computer_name is the one written without a test.
void SetRepaired(Json::Value& object, const char* key, const std::string& text) { object[key] = EnsureUtf8(text); }

}  // namespace

HardwareSummary LoadHardwareSummary() {
  HardwareSummary summary;
  try {
    Database::DbOperationsHandler* handler = Database::DbOperationsHandler::GetInstance();
    if (!handler) return summary;
    // The highest id is the row stored last, so a CPU recorded earlier loses to a later one.
    if (auto row = FirstRow(
            handler, "SELECT model FROM hardware_components WHERE component_type='CPU' ORDER BY id DESC LIMIT 1")) {
      summary.cpu_model = (*row)[0];
    }
    if (auto row = FirstRow(handler, "SELECT COUNT(*) FROM hardware_components WHERE component_type='GPU'")) {
      // Leaving here skips the queries below: cpu_model is kept, while the GPU model, memory and
      // disk fields stay at their defaults.
      if (!ParseInt((*row)[0], summary.gpu_count)) return summary;
    }
    if (auto row = FirstRow(
            handler, "SELECT model FROM hardware_components WHERE component_type='GPU' ORDER BY id DESC LIMIT 1")) {
      summary.gpu_model = (*row)[0];
    }
    if (auto row = FirstRow(handler,
                            "SELECT memory_capacity_gb FROM hardware_components WHERE component_type='Memory' ORDER BY "
                            "id DESC LIMIT 1")) {
      // An empty capacity is passed over as no figure and the reading goes on; a non-empty text
      // that is not a number ends it.
      if (!(*row)[0].empty() && !ParseDouble((*row)[0], summary.memory_gb)) return summary;
    }
    if (auto row = FirstRow(handler, "SELECT COUNT(*) FROM hardware_components WHERE component_type='Disk'")) {
      if (!ParseInt((*row)[0], summary.disk_count)) return summary;
    }
    // The lowest component_index wins here, with the id as tie-break, because the first disk is
    // wanted and not the one stored last.
    if (auto row = FirstRow(handler,
                            "SELECT model, disk_type FROM hardware_components WHERE component_type='Disk' ORDER BY "
                            "component_index ASC, id ASC LIMIT 1")) {
      summary.disk_model = (*row)[0];
      if (row->size() > 1) summary.disk_type = (*row)[1];
    }
  } catch (...) {
    // What was read so far stands.
  }
  return summary;
}

std::string ReadRegistryString(std::string_view sub_key, std::string_view name) {
  try {
    vantorix::platform::RegistryKey key;
    if (vantorix::platform::RegistryKey::Open(sub_key, &key) != vantorix::platform::kRegistrySuccess) return {};
    std::string text;
    if (key.GetString(name, &text) != vantorix::platform::kRegistrySuccess) return {};
    // The text up to a NUL, as a string value ends there.
    text = text.substr(0, text.find('\0'));
    // Counted in UTF-16 units plus the NUL: 255 units pass, 256 are refused. The UTF-8 byte count
    // would not do, as "é" is two bytes but one unit.
    if (vantorix::platform::Utf8ToUtf16(text).size() + 1 > kMaxRegistryUnits) return {};
    return vantorix::platform::SanitizeUtf8(text);
  } catch (...) {
    return {};
  }
}

std::string GetFileVersionString(const std::filesystem::path& path) {
  std::error_code error;
  // Nothing is read from the file; being a regular file is enough. A directory or a missing path
  // gives empty without an exception.
  if (path.empty() || !fs::is_regular_file(path, error)) return {};
  return VANTORIX_VERSION;
}

std::string CleanVersionText(std::string_view text) {
  // A sign that is absent gives npos, and substr then keeps the whole text. " 2.5.1-rc.1+77"
  // becomes " 2.5.1-rc.1", then " 2.5.1", and "2.5.1" once trimmed.
  text = text.substr(0, text.find('+'));
  text = text.substr(0, text.find('-'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  return std::string(text);
}

std::string EnsureUtf8(std::string_view text) {
  // Validity is judged for the text as a whole, so one bad byte makes the other bytes be read
  // singly too.
  if (vantorix::platform::IsValidUtf8(text)) return std::string(text);
  std::u32string wide;
  wide.reserve(text.size());
  // The cast keeps bytes from 0x80 up at 128 to 255; a signed char would turn negative and give a
  // huge code point. Byte 0xE9 becomes U+00E9, which is C3 A9 in UTF-8.
  for (const char c : text) wide.push_back(static_cast<unsigned char>(c));
  return vantorix::platform::WideToUtf8(std::u32string_view(wide));
}

double GetJsonNumberMember(const Json::Value& value, const char* name) {
  if (!value.isObject()) return 0.0;
  const Json::Value* member = value.find(name, name + std::char_traits<char>::length(name));
  // The bool test keeps true from counting as 1, whatever isNumeric says of it. A number held as
  // text, such as "16", gives 0 too.
  if (!member || !member->isNumeric() || member->isBool()) return 0.0;
  return member->asDouble();
}

Json::Value ReadComponentVersions() {
  Json::Value versions(Json::objectValue);
  const struct {
    const char* value_name;
    const char* key;
  } registry_values[] = {{"Service", "service"}, {"Desktop", "desktop"}, {"LHM", "lhm"}, {"Updater", "updater"}};
  // A value the registry lacks leaves its key unset, which the isMember tests below take as the
  // sign to look at the files.
  for (const auto& entry : registry_values) {
    const std::string text = ReadRegistryString(kComponentsKey, entry.value_name);
    if (!text.empty()) versions[entry.key] = CleanVersionText(text);
  }
  const fs::path executable = vantorix::platform::ExecutablePath();
  // Without the executable's path there is no folder to look in: the registry's answers stand
  // alone, and smartctl and jsoncpp are left out as well.
  if (!executable.empty()) {
    const fs::path folder = executable.parent_path();
    // This build is the service; the sensor program and the updater carry its
    // version when they were installed beside it; Linux has no desktop program.
    if (!versions.isMember("service")) versions["service"] = CleanVersionText(GetFileVersionString(executable));
    if (!versions.isMember("desktop")) versions["desktop"] = "";
    if (!versions.isMember("lhm")) {
      versions["lhm"] = CleanVersionText(GetFileVersionString(folder / "LHM" / kSensorServiceName));
    }
    if (!versions.isMember("updater")) {
      versions["updater"] = CleanVersionText(GetFileVersionString(folder / "VantorixUpdater"));
    }
    versions["smartctl"] = CleanVersionText(SmartctlVersionLine());
    versions["jsoncpp"] = CleanVersionText(JSONCPP_VERSION_STRING);
  }
  return versions;
}

Json::Value BuildMachineSummary(const MachineSummarySources& sources) {
  const Database::MachineIdentity& identity = sources.identity;
  Json::Value summary(Json::objectValue);
  SetRepaired(summary, "computer_name", identity.computer_name);
  if (!identity.hostname.empty()) SetRepaired(summary, "hostname", identity.hostname);
  // "--" counts as no value, the same as an empty text.
  if (!identity.company_name.empty() && identity.company_name != "--") {
    SetRepaired(summary, "company_name", identity.company_name);
  }
  if (!identity.user_full_name.empty() && identity.user_full_name != "--") {
    SetRepaired(summary, "user_full_name", identity.user_full_name);
  }
  if (!identity.user_name.empty()) SetRepaired(summary, "user_name", identity.user_name);
  if (!identity.windows_version.empty()) SetRepaired(summary, "windows_version", identity.windows_version);
  // Zero or less means the time is not known. The cast names jsoncpp's own 64-bit type, so the
  // constructor picked does not depend on the field's type.
  if (identity.installation_date > 0) summary["installation_date"] = Json::Int64(identity.installation_date);
  if (identity.last_seen > 0) summary["last_seen"] = Json::Int64(identity.last_seen);
  summary["total_runtime_hours"] = identity.total_runtime_hours;
  if (!identity.installer_version.empty()) SetRepaired(summary, "installer_version", identity.installer_version);
  // A recorded update outranks the stored type, whatever that says.
  if (!sources.updated_at.empty()) {
    summary["installation_type"] = "updated";
  } else if (!identity.installation_type.empty()) {
    SetRepaired(summary, "installation_type", identity.installation_type);
  }

  // Hardware from the snapshot's components, in stored order.
  std::string cpu_model, gpu_model, disk_model, disk_type;
  double ram_gb = 0.0;
  std::int32_t gpu_count = 0, disk_count = 0;
  if (sources.snapshot) {
    for (const vantorix::service::HardwareComponentEntry& component : sources.snapshot->components) {
      const std::string& type = component.component_type;
      const Json::Value& properties = component.properties;
      if (type == "CPU") {
        // A CPU without a name leaves the text empty, so the next one gets its turn.
        if (cpu_model.empty()) cpu_model = GetJsonStringMember(properties, "name");
      } else if (type == "GPU") {
        // Nameless GPUs count too: with two GPUs of which the first has no name, the count is 2
        // and the model is the second's.
        ++gpu_count;
        if (gpu_model.empty()) gpu_model = GetJsonStringMember(properties, "name");
      } else if (type == "Memory") {
        double capacity = 0.0;
        // The loop stops at the first key with a positive figure, so a module that gives its
        // capacity under two keys counts once. Modules of 8 and 16 add up to 24; one with none of
        // the keys adds 0.
        for (const char* key : {"memory_capacity_gb", "capacity_gb", "capacity"}) {
          capacity = GetJsonNumberMember(properties, key);
          if (capacity > 0.0) break;
        }
        ram_gb += capacity;
      } else if (type == "Disk") {
        ++disk_count;
        // Model and type are both taken from the first disk, even when it lacks one, so that
        // details of two snapshot disks are not mixed.
        if (disk_count == 1) {
          disk_model = GetJsonStringMember(properties, "model");
          if (disk_model.empty()) disk_model = GetJsonStringMember(properties, "device_model");
          disk_type = GetJsonStringMember(properties, "disk_type");
          if (disk_type.empty()) disk_type = GetJsonStringMember(properties, "type");
        }
      }
    }
  }
  // One gap is enough to ask the fallback. A machine without a GPU therefore asks it on each call,
  // as its GPU count stays 0.
  const bool all_found = !cpu_model.empty() && !gpu_model.empty() && !disk_model.empty() && !disk_type.empty() &&
                         ram_gb > 0.0 && gpu_count > 0 && disk_count > 0;
  // The callback is tested because calling an empty std::function throws. What it returns fills
  // gaps and does not replace a snapshot value.
  if (!all_found && sources.hardware_fallback) {
    const HardwareSummary stored = sources.hardware_fallback();
    if (cpu_model.empty()) cpu_model = stored.cpu_model;
    if (gpu_model.empty()) gpu_model = stored.gpu_model;
    if (disk_model.empty()) disk_model = stored.disk_model;
    if (disk_type.empty()) disk_type = stored.disk_type;
    // Written as a negation so that a NaN is replaced as well.
    if (!(ram_gb > 0.0)) ram_gb = stored.memory_gb;
    if (gpu_count <= 0) gpu_count = stored.gpu_count;
    if (disk_count <= 0) disk_count = stored.disk_count;
  }
  // From here on a value that neither source gave leaves its member out, so unknown is not
  // mistaken for zero.
  if (!cpu_model.empty()) SetRepaired(summary, "cpu_model", cpu_model);
  if (!gpu_model.empty()) SetRepaired(summary, "gpu_model_primary", gpu_model);
  if (ram_gb > 0.0) summary["total_ram_gb"] = ram_gb;
  if (!disk_model.empty()) SetRepaired(summary, "disk_primary_model", disk_model);
  if (!disk_type.empty()) SetRepaired(summary, "disk_primary_type", disk_type);
  if (gpu_count > 0) summary["gpu_count"] = gpu_count;
  if (disk_count > 0) summary["disk_count"] = disk_count;

  // The versions as one guarded step: a failure leaves them out.
  if (sources.component_versions) {
    try {
      Json::Value versions = sources.component_versions();
      // isMember and the index by name need an object, so another kind of value is swapped for an
      // empty one first.
      if (!versions.isObject()) versions = Json::Value(Json::objectValue);
      const bool has_service = versions.isMember("service") && versions["service"].isString();
      if (!has_service) versions["service"] = Json::Value(Json::nullValue);
      // The identity's installer version has precedence; the service version stands in for it, or
      // null. It is copied here because versions is moved away just below.
      if (!summary.isMember("installer_version")) {
        summary["installer_version"] = has_service ? versions["service"] : Json::Value(Json::nullValue);
      }
      summary["component_versions"] = std::move(versions);
    } catch (...) {
    }
  }
  return summary;
}

bool ProbeCloudEndpoint(const std::string& url, std::chrono::milliseconds timeout) {
  try {
    // Zero or a negative time-out becomes 2 s; 1 ms is kept as given.
    if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(2000);
    vantorix::platform::HttpRequest request;
    // HTTP defines OPTIONS as a question about the address, so probing does not start the
    // endpoint's real work.
    request.method = vantorix::platform::HttpMethod::kOptions;
    request.url = url;
    request.user_agent = kProbeUserAgent;
    request.connect_timeout = timeout;
    // The total covers the connection as well, so the probe takes one time-out at most, not two.
    request.total_timeout = timeout;
    request.max_body_bytes = 64 * 1024;
    // Any complete answer, 404 and 405 included, shows the endpoint is there.
    return vantorix::platform::HttpFetch(request).Ok();
  } catch (...) {
    return false;
  }
}

}  // namespace Vantorix::CHE
