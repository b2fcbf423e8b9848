#pragma once
// Writes small archives for tests with libarchive: zip (or another format)
// holding the entries given, including the malformed ones a hostile package
// would carry (names with "..", absolute names, links). Header-only; the
// test target links LibArchive::LibArchive itself (the service opens the
// library only when it unpacks a package).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace vantorix::testing {

struct ArchiveEntrySpec {
  ArchiveEntrySpec(std::string entry_name, std::string entry_content = "", bool is_folder = false,
                   std::string link_target = "")
      : name(std::move(entry_name)),
        content(std::move(entry_content)),
        folder(is_folder),
        symlink_target(std::move(link_target)) {}
  std::string name;
  std::string content;  // a regular file's bytes
  bool folder = false;
  std::string symlink_target;  // non-empty: a symbolic link entry
};

// False when libarchive refused to write; format is ARCHIVE_FORMAT_ZIP or
// ARCHIVE_FORMAT_TAR_PAX_RESTRICTED.
inline bool WriteArchive(const std::filesystem::path& path, const std::vector<ArchiveEntrySpec>& entries,
                         int format = ARCHIVE_FORMAT_ZIP) {
  struct archive* out = archive_write_new();
  if (out == nullptr) return false;
  bool ok = archive_write_set_format(out, format) == ARCHIVE_OK &&
            archive_write_open_filename(out, path.c_str()) == ARCHIVE_OK;
  for (const ArchiveEntrySpec& spec : entries) {
    if (!ok) break;
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, spec.name.c_str());
    if (!spec.symlink_target.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, spec.symlink_target.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (spec.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(spec.content.size()));
    }
    ok = archive_write_header(out, entry) == ARCHIVE_OK;
    if (ok && spec.symlink_target.empty() && !spec.folder && !spec.content.empty()) {
      ok = archive_write_data(out, spec.content.data(), spec.content.size()) ==
           static_cast<la_ssize_t>(spec.content.size());
    }
    archive_entry_free(entry);
  }
  if (archive_write_close(out) != ARCHIVE_OK) ok = false;
  archive_write_free(out);
  return ok;
}

}  // namespace vantorix::testing
