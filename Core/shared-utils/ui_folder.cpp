/*
 * Picks the folder the web interface is served from and fills it when needed. ChooseUiFolder first
 * has PrepareProgramDataUi ready a copy below ProgramData, then returns the first candidate that
 * ValidateUiFolder accepts. Copying and normalizing log their exceptions and return nothing, so
 * validating afterwards is what tells whether a folder can be used.
 */
#include "Core/shared-utils/ui_folder.h"

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;

// A file whose name starts with prefix and ends in extension may be copied to stable_name:
// index-4f2a.js serves as index.js.
struct NormalizeRule {
  std::string_view stable_name;
  std::string_view prefix;
  std::string_view extension;
};

constexpr std::array<NormalizeRule, 3> kRules = {{
    {"index.js", "index-", ".js"},
    {"react-vendor.js", "react-vendor", ".js"},
    {"index.css", "index", ".css"},
}};

// Mode 0755: the owner may write, all others may only list and enter.
constexpr fs::perms kFolderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// Reads the whole file as bytes; false when it cannot be opened.
bool ReadBytes(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The largest regular file of folder matching the rule; empty when none has
// a size above 0. Among equal sizes the first listed stays.
fs::path LargestMatch(const fs::path& folder, const NormalizeRule& rule) {
  fs::path chosen;
  std::uintmax_t chosen_size = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // The error-code overloads let an entry that vanishes or cannot be read be skipped without
    // ending the search.
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) continue;
    const std::string name = entry.path().filename().string();
    // The extension is the last one only, so index-4f2a.js.map counts as ".map" and is not taken
    // for a script.
    if (!name.starts_with(rule.prefix) || entry.path().extension() != rule.extension) continue;
    const std::uintmax_t size = entry.file_size(ec);
    if (ec) continue;
    if (size > chosen_size) {
      chosen = entry.path();
      chosen_size = size;
    }
  }
  return chosen;
}

}  // namespace

// Accepts a folder when index.html holds at least two asset references and each file they name
// exists, which catches a half-copied tree.
bool ValidateUiFolder(const fs::path& folder) {
  const fs::path index = folder / "index.html";
  if (!fs::exists(index)) return false;
  std::string html;
  if (!ReadBytes(index, html)) return false;
  constexpr std::string_view kMarker = "/assets/";
  int count = 0;
  std::size_t position = 0;
  while (true) {
    const std::size_t at = html.find(kMarker, position);
    // The only way to succeed. References are counted, not distinct files, so one asset named
    // twice is enough.
    if (at == std::string::npos) return count >= 2;
    const std::size_t begin = at + kMarker.size();
    // Stopping at '?' drops a query: /assets/index.js?v=2 is looked up as index.js.
    std::size_t end = html.find_first_of("\"'? ", begin);
    if (end == std::string::npos) end = html.size();
    position = end;
    // A bare "/assets/" names no file and is not counted; position has already moved on, so the
    // loop still advances.
    if (end == begin) continue;
    if (!fs::exists(folder / "assets" / html.substr(begin, end - begin))) return false;
    ++count;
  }
}

void CopyUiTree(const fs::path& source, const fs::path& destination) {
  try {
    fs::create_directories(destination);
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
      // A link could lead out of the source tree: links are never followed,
      // neither to files nor into folders (the iterator does not enter them).
      if (it->is_symlink()) continue;
      if (!it->is_regular_file()) continue;
      const fs::path relative = it->path().lexically_relative(source);
      if (relative.empty() || *relative.begin() == "..") continue;
      const fs::path target = destination / relative;
      // Folders are made only for files that need them, so empty source folders are not
      // reproduced. Files that exist only in the destination stay.
      fs::create_directories(target.parent_path());
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
    }
    VLOG_INFO(SERVICE_MAIN, "Copied UI files from {} to {}", source.string(), destination.string());
  } catch (const std::exception& e) {
    // The copy ends at the first exception, and files copied before it remain.
    VLOG_ERROR(SERVICE_MAIN, "Failed to copy UI files: {}", e.what());
  }
}

void NormalizeUiAssets(const fs::path& folder) {
  try {
    const fs::path assets = folder / "assets";
    if (!fs::exists(assets)) return;
    for (const NormalizeRule& rule : kRules) {
      const fs::path stable = assets / rule.stable_name;
      // An existing stable name is kept, so repeated calls copy nothing more.
      if (fs::exists(stable)) continue;
      const fs::path chosen = LargestMatch(assets, rule);
      if (chosen.empty()) continue;
      fs::create_directories(stable.parent_path());
      fs::copy_file(chosen, stable, fs::copy_options::overwrite_existing);
      VLOG_INFO(SERVICE_MAIN, "Normalized UI asset: {} -> {}", chosen.filename().string(),
                std::string(rule.stable_name));
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "UI asset normalization failed: {}", e.what());
  }
}

// Spells the product folder out instead of using DataFolder, so the two must be kept in agreement.
fs::path PreparedUiFolder() { return GetProgramDataPath("Vantorix\\ui"); }

fs::path PrepareProgramDataUi(const fs::path& exe_dir) {
  const fs::path target = PreparedUiFolder();
  // A folder that already validates is returned as it is, with no copying.
  if (ValidateUiFolder(target)) return target;
  try {
    fs::create_directories(target);
    fs::permissions(target, kFolderMode, fs::perm_options::replace);
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to create the UI folder {}: {}", target.string(), e.what());
  }
  // The first source with an index.html wins, even if its assets are incomplete; the result is not
  // validated here.
  for (const fs::path& source : {exe_dir / "ui", exe_dir / ".." / "ui", exe_dir / "dist"}) {
    if (fs::exists(source / "index.html")) {
      CopyUiTree(source, target);
      break;
    }
  }
  NormalizeUiAssets(target);
  return target;
}

// Development folders, when allowed, are tried before the prepared one, so a local build takes
// precedence.
UiFolderChoice ChooseUiFolder(const fs::path& exe_dir, bool allow_development) {
  const fs::path prepared = PrepareProgramDataUi(exe_dir);
  std::vector<std::string> candidates;
  if (allow_development) {
    const std::string base = exe_dir.string();
    for (const char* tail : {"/../../../Frontend/react-ui/dist", "/dist", "/../ui", "/output/ui", "/ui"}) {
      candidates.push_back(base + tail);
    }
  }
  candidates.push_back(prepared.string());
  for (const std::string& candidate : candidates) {
    // Caught per candidate, so a file system error in one folder does not stop the search.
    try {
      if (ValidateUiFolder(candidate)) {
        VLOG_INFO(SERVICE_MAIN, "[HTTP] Serving UI from: {}", candidate);
        return {candidate, true};
      }
    } catch (const std::exception& e) {
      VLOG_WARN(SERVICE_MAIN, "[HTTP] UI folder {} skipped: {}", candidate, e.what());
    }
  }
  // Last resort: the installation's interface beside the executable folder.
  const fs::path source = exe_dir / ".." / "ui";
  // PrepareProgramDataUi stops at its first source, so this one may not have been copied yet if
  // the "ui" folder beside the executable was incomplete.
  if (fs::exists(source / "index.html")) {
    CopyUiTree(source, prepared);
    NormalizeUiAssets(prepared);
    if (ValidateUiFolder(prepared)) return {prepared.string(), true};
  }
  VLOG_ERROR(SERVICE_MAIN, "Warning: Could not find UI dist folder. UI will not be available.");
  VLOG_ERROR(SERVICE_MAIN, "Searched in:");
  for (const std::string& candidate : candidates) VLOG_ERROR(SERVICE_MAIN, "  {}", candidate);
  NormalizeUiAssets(prepared);
  // The path is returned even on failure; the false flag marks it as not usable.
  return {prepared.string(), false};
}

}  // namespace Vantorix
