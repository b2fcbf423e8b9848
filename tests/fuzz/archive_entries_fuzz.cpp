// An update package as libarchive reads it (zip, tar and the rest), extracted
// with small limits into a folder of its own: whatever the entries say, no
// link is made and nothing lands outside the folder. The input is also taken
// as one entry name.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Platform/archive.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace fs = std::filesystem;

// A private folder below the target's platform root (or /tmp), made once
// and removed when the run ends.
struct Folder {
  fs::path path;
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& WorkFolder() {
  static const Folder folder{[] {
    const char* root = std::getenv("VANTORIX_PLATFORM_ROOT");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/archive-fuzz-XXXXXX";
    std::error_code ec;
    fs::create_directories(fs::path(pattern).parent_path(), ec);
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }()};
  return folder.path;
}

bool Inside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.lexically_normal().string();
  const std::string f = folder.lexically_normal().string() + "/";
  return p.compare(0, f.size(), f) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  const fs::path& work = WorkFolder();
  const fs::path base = work / "base";
  if (vantorix::platform::IsSafeArchiveEntryName(std::string(text)) && !Inside(base / fs::path(text), base)) {
    std::abort();
  }

  const fs::path package = work / "package";
  const fs::path destination = work / "out";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  vantorix::platform::ArchiveLimits limits;
  limits.max_entries = 64;
  limits.max_total_bytes = 1u << 20;
  (void)vantorix::platform::ExtractArchive(package, destination, limits);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink() || !Inside(it->path(), destination)) std::abort();
  }
  // An entry that climbed out of the destination lands beside it.
  for (const fs::directory_entry& entry : fs::directory_iterator(work, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "package" && name != "out") std::abort();
  }
  fs::remove_all(destination, ec);
  return 0;
}
