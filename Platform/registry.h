#pragma once
// The registry of HKEY_LOCAL_MACHINE as a file-backed store.
//
// Each key is a folder below RegistryFolder()/hkey_local_machine (key path
// components written with '\', compared without regard to ASCII case and
// stored lower-case); its values live in one file, "values", in that folder.
// A write reads the file, changes it and replaces it atomically (temporary
// file, fsync, rename) under an advisory lock, so writers in several processes
// serialise and a reader in any process sees the old or the new file, never a
// mix. Value names compare without regard to ASCII case and keep the case of
// their first write. Text values are UTF-8.
//
// Results are the Windows error codes the callers test: 0 success, 2 missing
// key or value, 87 bad argument, 1630 a value of another type, 29 a failed
// write. Thread-safe; RegistryKey is a cheap value (a folder path).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

inline constexpr long kRegistrySuccess = 0;             // ERROR_SUCCESS
inline constexpr long kRegistryNotFound = 2;            // ERROR_FILE_NOT_FOUND
inline constexpr long kRegistryWriteFault = 29;         // ERROR_WRITE_FAULT
inline constexpr long kRegistryInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
inline constexpr long kRegistryUnsupportedType = 1630;  // ERROR_UNSUPPORTED_TYPE

enum class RegistryType : std::uint32_t { String = 1 /* REG_SZ */, Dword = 4 /* REG_DWORD */ };

struct RegistryValue {
  RegistryType type = RegistryType::String;
  std::string text;         // String
  std::uint32_t dword = 0;  // Dword
};

class RegistryKey {
 public:
  // Opens an existing key ("SOFTWARE\\Vantorix"); 2 when it does not exist.
  static long Open(std::string_view sub_key, RegistryKey* key);
  // Opens the key, creating it and its missing parents.
  static long Create(std::string_view sub_key, RegistryKey* key);

  long QueryValue(std::string_view name, RegistryValue* value) const;
  // QueryValue restricted to one type: 1630 when the value has another type.
  long GetString(std::string_view name, std::string* text) const;
  long GetDword(std::string_view name, std::uint32_t* value) const;

  long SetString(std::string_view name, std::string_view text) const;
  long SetDword(std::string_view name, std::uint32_t value) const;
  long DeleteValue(std::string_view name) const;

  std::vector<std::string> ValueNames() const;
  std::vector<std::string> SubKeyNames() const;  // lower-case, sorted

  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// One line of a key's "values" file: "sz" or "dword", the name and the data,
// tab-separated, with backslash escapes for '\\', tab, LF and CR.
struct RegistryEntry {
  std::string name;
  RegistryValue value;
};

// The entries of a "values" file's text, in file order: none without the
// header line; a line of another type, without its two tabs or with a dword
// that is not a number is skipped.
std::vector<RegistryEntry> ParseRegistryValues(std::string_view text);

// Removes a key with its values and sub-keys; 2 when it does not exist.
long DeleteRegistryKey(std::string_view sub_key);

}  // namespace vantorix::platform
