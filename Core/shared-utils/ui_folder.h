#pragma once
// The browser user interface's folder: the prepared copy in the data folder
// (ProgramData/Vantorix/ui), its completeness test, its refresh from the
// installation tree and the stable names of its hashed bundles. Used by the
// service's start-up and by the HTTP server's refresh after an interface
// update. Every operation logs its own failures; none throws, except that the
// existence tests of ValidateUiFolder, PrepareProgramDataUi and ChooseUiFolder
// raise a file-system error other than "absent" (access denied, say).

#include <filesystem>
#include <string>

namespace Vantorix {

// A folder is complete when its index.html exists and names at least two
// files under "/assets/", every one of which exists in its assets folder.
bool ValidateUiFolder(const std::filesystem::path& folder);

// Copies every regular file of the source tree into the destination,
// overwriting. Paths are taken relative to the source lexically and symbolic
// links are skipped, so nothing outside the source is read and nothing
// outside the destination written.
void CopyUiTree(const std::filesystem::path& source, const std::filesystem::path& destination);

// Gives the hashed bundles of folder/assets their stable names (index.js,
// react-vendor.js, index.css) as copies of the largest match; a stable name
// that exists is left alone.
void NormalizeUiAssets(const std::filesystem::path& folder);

// The prepared folder, GetProgramDataPath("Vantorix\\ui").
std::filesystem::path PreparedUiFolder();

// Returns the prepared folder, refreshed from the installation tree beside
// the executable (exe_dir/ui, exe_dir/../ui, exe_dir/dist: the first holding
// an index.html) when it is not complete. The folder is created 0755.
std::filesystem::path PrepareProgramDataUi(const std::filesystem::path& exe_dir);

struct UiFolderChoice {
  std::string path;       // what the HTTP server serves
  bool accepted = false;  // a complete folder was found (else the prepared folder, incomplete)
};

// The folder the HTTP server serves. The development candidates beside the
// executable are offered only when allow_development (engineering mode or a
// debug build); otherwise only the prepared folder is.
UiFolderChoice ChooseUiFolder(const std::filesystem::path& exe_dir, bool allow_development);

}  // namespace Vantorix
