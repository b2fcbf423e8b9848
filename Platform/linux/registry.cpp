/*
 * Keeps registry keys as folders under hkey_local_machine and the values of each key as one text
 * file in its folder. A RegistryKey holds a folder path, which Open or Create must set before the
 * other members can work. Queries read the file afresh, so a change by another process shows at
 * the next call. SetString, SetDword and DeleteValue go through ModifyValues, which rewrites the
 * whole file under a lock, and Serialise writes the format that ParseRegistryValues reads back.
 */
#include "Platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Platform/ascii_text.h"
#include "Platform/atomic_file.h"
#include "Platform/paths.h"
#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

constexpr std::string_view kHeader = "VANTORIX-REGISTRY 1";
constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = ".lock";

using Entry = RegistryEntry;

// Lower-casing the sub key lets differently cased spellings reach the same folder on a
// case-sensitive file system. Callers turn an empty result into kRegistryInvalidParameter.
std::optional<std::filesystem::path> KeyFolder(std::string_view sub_key) {
  if (sub_key.find('\0') != std::string_view::npos) return std::nullopt;
  std::filesystem::path folder = RegistryFolder() / "hkey_local_machine";
  const auto joined = JoinSubPath(folder, ToLowerAscii(sub_key));
  return joined;
}

// Tabs separate the fields and newlines the records, so neither may appear raw in a name or text.
// The backslash is doubled so that Unescape can tell a real one from an escape.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // An unknown escape yields the character after the backslash, which is also how a doubled
    // backslash becomes one.
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// The values of a key folder; a missing or malformed file reads as empty.
std::vector<Entry> ReadValues(const std::filesystem::path& folder) {
  std::ifstream in(folder / kValuesFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return ParseRegistryValues(text.str());
}

std::string Serialise(const std::vector<Entry>& entries) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& e : entries) {
    if (e.value.type == RegistryType::String) {
      out += "sz\t" + Escape(e.name) + "\t" + Escape(e.value.text) + "\n";
    } else {
      out += "dword\t" + Escape(e.name) + "\t" + std::to_string(e.value.dword) + "\n";
    }
  }
  return out;
}

// One mutex serves all keys, so writers in this process wait for each other even when their keys
// differ. A change callback must not call ModifyValues again, since the mutex is not recursive.
std::mutex& ProcessWriteMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read, change and replace the values file of one key, serialised against
// writers in this process (mutex) and in others (flock on the key's lock file).
template <typename Change>
long ModifyValues(const std::filesystem::path& folder, Change change) {
  std::lock_guard guard(ProcessWriteMutex());
  // The lock has a file of its own, so it does not depend on the values file, which is replaced
  // while the lock is held.
  UniqueFd lock(::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // O_CREAT makes the lock file but not its folder, so a failed open on a key that has been
  // deleted is reported as not found.
  if (!lock) return std::filesystem::is_directory(folder) ? kRegistryWriteFault : kRegistryNotFound;
  while (::flock(lock.Get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  // Read only after the lock is taken; entries read earlier could miss another writer's change and
  // then overwrite it.
  std::vector<Entry> entries = ReadValues(folder);
  const long result = change(entries);
  // A change that reports anything but success leaves the file untouched.
  if (result != kRegistrySuccess) return result;
  std::string error;
  return WriteFileAtomically(folder / kValuesFile, Serialise(entries), &error, 0644) ? kRegistrySuccess
                                                                                     : kRegistryWriteFault;
}

long SetValue(const std::filesystem::path& folder, std::string_view name, RegistryValue value) {
  if (name.find('\0') != std::string_view::npos) return kRegistryInvalidParameter;
  return ModifyValues(folder, [&](std::vector<Entry>& entries) {
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return EqualsIgnoringCase(e.name, name); });
    if (it == entries.end()) {
      entries.push_back({std::string(name), std::move(value)});
    } else {
      // An existing entry keeps its position and the spelling of its stored name; its type may
      // change along with its data.
      it->value = std::move(value);
    }
    return kRegistrySuccess;
  });
}

}  // namespace

std::vector<RegistryEntry> ParseRegistryValues(std::string_view text) {
  std::vector<Entry> entries;
  std::istringstream in{std::string(text)};
  std::string line;
  // The first line must match the header exactly, otherwise no entry is read.
  if (!std::getline(in, line) || line != kHeader) return entries;
  while (std::getline(in, line)) {
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
    // A line with fewer than two tabs is skipped, and the remaining lines are still read.
    if (tab2 == std::string::npos) continue;
    const std::string type = line.substr(0, tab1);
    // For "dword", tab, "Port", tab, "8080" the tabs are at 5 and 10, so the name is the 4
    // characters from 6. Unescaping comes after the split, so an escaped tab cannot act as a
    // separator.
    Entry e{Unescape(std::string_view(line).substr(tab1 + 1, tab2 - tab1 - 1)), {}};
    const std::string data = Unescape(std::string_view(line).substr(tab2 + 1));
    if (type == "sz") {
      e.value.type = RegistryType::String;
      e.value.text = data;
    } else if (type == "dword") {
      e.value.type = RegistryType::Dword;
      try {
        e.value.dword = static_cast<std::uint32_t>(std::stoul(data));
      } catch (...) {
        // A number that stoul rejects or finds out of range drops this entry alone.
        continue;
      }
    } else {
      continue;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

long RegistryKey::Open(std::string_view sub_key, RegistryKey* key) {
  if (key == nullptr) return kRegistryInvalidParameter;
  const auto folder = KeyFolder(sub_key);
  if (!folder) return kRegistryInvalidParameter;
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) return kRegistryNotFound;
  key->folder_ = *folder;
  return kRegistrySuccess;
}

long RegistryKey::Create(std::string_view sub_key, RegistryKey* key) {
  if (key == nullptr) return kRegistryInvalidParameter;
  const auto folder = KeyFolder(sub_key);
  if (!folder) return kRegistryInvalidParameter;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  // The folder's presence decides the result, so creating a key that already exists succeeds and
  // opens it.
  if (!std::filesystem::is_directory(*folder, ec)) return kRegistryWriteFault;
  key->folder_ = *folder;
  return kRegistrySuccess;
}

long RegistryKey::QueryValue(std::string_view name, RegistryValue* value) const {
  if (folder_.empty() || value == nullptr) return kRegistryInvalidParameter;
  for (auto& e : ReadValues(folder_)) {
    if (EqualsIgnoringCase(e.name, name)) {
      *value = std::move(e.value);
      return kRegistrySuccess;
    }
  }
  return kRegistryNotFound;
}

// A null text pointer turns the call into a check that the value exists and is a string.
long RegistryKey::GetString(std::string_view name, std::string* text) const {
  RegistryValue value;
  const long rc = QueryValue(name, &value);
  if (rc != kRegistrySuccess) return rc;
  if (value.type != RegistryType::String) return kRegistryUnsupportedType;
  if (text != nullptr) *text = std::move(value.text);
  return kRegistrySuccess;
}

long RegistryKey::GetDword(std::string_view name, std::uint32_t* out) const {
  RegistryValue value;
  const long rc = QueryValue(name, &value);
  if (rc != kRegistrySuccess) return rc;
  if (value.type != RegistryType::Dword) return kRegistryUnsupportedType;
  if (out != nullptr) *out = value.dword;
  return kRegistrySuccess;
}

long RegistryKey::SetString(std::string_view name, std::string_view text) const {
  // Embedded NULs are refused here for the text and in SetValue for the name.
  if (folder_.empty() || text.find('\0') != std::string_view::npos) return kRegistryInvalidParameter;
  return SetValue(folder_, name, {RegistryType::String, std::string(text), 0});
}

long RegistryKey::SetDword(std::string_view name, std::uint32_t value) const {
  if (folder_.empty()) return kRegistryInvalidParameter;
  return SetValue(folder_, name, {RegistryType::Dword, {}, value});
}

long RegistryKey::DeleteValue(std::string_view name) const {
  if (folder_.empty()) return kRegistryInvalidParameter;
  return ModifyValues(folder_, [&](std::vector<Entry>& entries) {
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return EqualsIgnoringCase(e.name, name); });
    // Returning not found also makes ModifyValues skip the write.
    if (it == entries.end()) return kRegistryNotFound;
    entries.erase(it);
    return kRegistrySuccess;
  });
}

std::vector<std::string> RegistryKey::ValueNames() const {
  std::vector<std::string> names;
  if (folder_.empty()) return names;
  for (const auto& e : ReadValues(folder_)) names.push_back(e.name);
  return names;
}

std::vector<std::string> RegistryKey::SubKeyNames() const {
  std::vector<std::string> names;
  std::error_code ec;
  if (folder_.empty()) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::error_code type_ec;
    // Only folders are sub keys; this leaves out the values and lock files beside them. An entry
    // whose type cannot be read is left out too.
    if (entry.is_directory(type_ec)) names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

long DeleteRegistryKey(std::string_view sub_key) {
  const auto folder = KeyFolder(sub_key);
  if (!folder) return kRegistryInvalidParameter;
  std::error_code ec;
  // A sub key that resolves to the root is refused, because the recursive removal below would take
  // every key with it.
  if (*folder == RegistryFolder() / "hkey_local_machine") return kRegistryInvalidParameter;
  if (!std::filesystem::is_directory(*folder, ec)) return kRegistryNotFound;
  std::filesystem::remove_all(*folder, ec);
  return ec ? kRegistryWriteFault : kRegistrySuccess;
}

}  // namespace vantorix::platform
