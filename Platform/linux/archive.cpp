/*
 * Unpacks a zip or tar archive into a folder in two passes: Inspect reads the headers and applies
 * the limits before anything is written, then Expand reads the archive again and writes it out.
 * Each pass opens its own reader and puts every entry it meets through CheckEntry. libarchive is
 * called through a table of function pointers that is filled once, and readers and writers keep a
 * pointer to that table for their clean-up. Expand writes relative to the working folder, so
 * ExtractArchive must first make the destination the working folder of the thread that runs it.
 */
#include "Platform/archive.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <archive.h>
#include <archive_entry.h>

#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

constexpr std::size_t kReadBlockBytes = 64 * 1024;

// libarchive is loaded when the first package is opened, not with the
// service: updates are rare, and the library with what it brings (libxml2,
// ICU, the compressors) would be 1.3 MiB of the service's memory all the
// time. Once loaded it stays.
//
// The functions called, each archive_<name>: one list makes both the table's
// members and their lookups, so the two cannot disagree.
// clang-format off
#define VANTORIX_ARCHIVE_FUNCTIONS(X) \
  X(read_new) \
  X(read_free) \
  X(read_support_filter_all) \
  X(read_support_format_zip) \
  X(read_support_format_tar) \
  X(read_open_filename) \
  X(read_next_header) \
  X(read_data_block) \
  X(read_data_skip) \
  X(error_string) \
  X(write_disk_new) \
  X(write_disk_set_options) \
  X(write_header) \
  X(write_data_block) \
  X(write_finish_entry) \
  X(write_close) \
  X(write_free) \
  X(entry_pathname) \
  X(entry_hardlink) \
  X(entry_symlink) \
  X(entry_filetype) \
  X(entry_size_is_set) \
  X(entry_size) \
  X(entry_set_perm) \
  X(entry_set_uid) \
  X(entry_set_gid)
// clang-format on

struct Library {
// decltype only takes the type from libarchive's header and does not use the function, so the
// members add no link-time need for the library.
#define VANTORIX_ARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  VANTORIX_ARCHIVE_FUNCTIONS(VANTORIX_ARCHIVE_MEMBER)
#undef VANTORIX_ARCHIVE_MEMBER
};

struct Loaded {
  std::optional<Library> library;
  std::string error;  // why there is none
};

Loaded Load() {
  Loaded loaded;
  // RTLD_NOW resolves the library's symbols here, so an unresolved function shows up as a load
  // error and not in the middle of an extraction.
  void* handle = ::dlopen(VANTORIX_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    loaded.error = text != nullptr ? text : "cannot load " VANTORIX_LIBARCHIVE_SONAME;
    return loaded;
  }
  Library library;
// The name read_new is looked up as "archive_read_new". One missing function ends the whole load,
// so a Library that is handed out has every pointer set and callers need no null checks.
#define VANTORIX_ARCHIVE_BIND(name)                                                           \
  library.name = reinterpret_cast<decltype(library.name)>(::dlsym(handle, "archive_" #name)); \
  if (library.name == nullptr) {                                                              \
    loaded.error = VANTORIX_LIBARCHIVE_SONAME " has no archive_" #name;                       \
    ::dlclose(handle);                                                                        \
    return loaded;                                                                            \
  }
  VANTORIX_ARCHIVE_FUNCTIONS(VANTORIX_ARCHIVE_BIND)
#undef VANTORIX_ARCHIVE_BIND
  loaded.library = library;
  return loaded;
}

#undef VANTORIX_ARCHIVE_FUNCTIONS

// The loaded library, or null with the reason; loaded once, by the first caller.
const Library* Archive(std::string* error) {
  // The static is initialised once even when several threads arrive together. A failed load is
  // kept as well: later calls return the same reason and do not try again.
  static const Loaded loaded = Load();
  if (!loaded.library) *error = loaded.error;
  return loaded.library ? &*loaded.library : nullptr;
}

// The free function is in the table, so the deleter has to carry a pointer to it; the table must
// outlive the reader. unique_ptr does not call the deleter for a null archive.
struct ReadCloser {
  const Library* lib = nullptr;
  void operator()(struct archive* a) const { lib->read_free(a); }
};
struct WriteCloser {
  const Library* lib = nullptr;
  void operator()(struct archive* a) const { lib->write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadCloser>;
using Writer = std::unique_ptr<struct archive, WriteCloser>;

std::string ErrorText(const Library& lib, struct archive* a) {
  const char* text = lib.error_string(a);
  return text != nullptr ? text : "unknown error";
}

Reader OpenReader(const Library& lib, const std::filesystem::path& path, std::string* detail) {
  Reader reader(lib.read_new(), ReadCloser{&lib});
  // detail stays empty in this case; it is filled only when opening the file fails.
  if (!reader) return nullptr;
  // Zip and tar only: formats such as mtree may name files of the local disk.
  lib.read_support_filter_all(reader.get());
  lib.read_support_format_zip(reader.get());
  lib.read_support_format_tar(reader.get());
  if (lib.read_open_filename(reader.get(), path.c_str(), kReadBlockBytes) != ARCHIVE_OK) {
    *detail = ErrorText(lib, reader.get());
    return nullptr;
  }
  return reader;
}

// The counts reached so far are kept, so a failed result still tells how many entries and bytes
// were seen.
ArchiveResult ArchiveFailure(ArchiveStatus status, std::string detail, const ArchiveResult& so_far) {
  ArchiveResult result = so_far;
  result.status = status;
  result.detail = std::move(detail);
  return result;
}

// The entry's name, or empty when it is no regular file or folder.
ArchiveStatus CheckEntry(const Library& lib, struct archive_entry* entry, std::string* name) {
  // A name that libarchive cannot give becomes empty, which the name check below refuses. It is
  // stored before any check so that the caller can report it with a refusal.
  const char* raw = lib.entry_pathname(entry);
  *name = raw != nullptr ? raw : "";
  // A hard link has no file type of its own, so the type test below could not be relied on to
  // single it out.
  if (lib.entry_hardlink(entry) != nullptr || lib.entry_symlink(entry) != nullptr) {
    return ArchiveStatus::kUnsafeEntry;
  }
  const auto type = lib.entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) return ArchiveStatus::kUnsafeEntry;
  if (!IsSafeArchiveEntryName(*name)) return ArchiveStatus::kUnsafeEntry;
  return ArchiveStatus::kOk;
}

// The checking pass: headers only, nothing written.
ArchiveResult Inspect(const Library& lib, const std::filesystem::path& archive, const ArchiveLimits& limits) {
  ArchiveResult result;
  std::string detail;
  Reader reader = OpenReader(lib, archive, &detail);
  if (!reader) return ArchiveFailure(ArchiveStatus::kUnreadable, detail, result);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = lib.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only the more serious codes end the pass.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return ArchiveFailure(ArchiveStatus::kUnreadable, ErrorText(lib, reader.get()), result);
    }
    std::string name;
    if (CheckEntry(lib, entry, &name) != ArchiveStatus::kOk)
      return ArchiveFailure(ArchiveStatus::kUnsafeEntry, name, result);
    // Folders count too. With a limit of 3 the third entry passes and the fourth makes 4 > 3.
    if (++result.entries > limits.max_entries) return ArchiveFailure(ArchiveStatus::kTooManyEntries, name, result);
    // Some archives do not give a size in the header. Such an entry counts as 0 here, and Expand
    // counts its real bytes.
    const la_int64_t size = lib.entry_size_is_set(entry) ? lib.entry_size(entry) : 0;
    // A negative size would turn into a huge number in the unsigned sum.
    if (size > 0) result.bytes += static_cast<std::uint64_t>(size);
    if (result.bytes > limits.max_total_bytes) return ArchiveFailure(ArchiveStatus::kTooLarge, name, result);
    lib.read_data_skip(reader.get());
  }
  result.status = ArchiveStatus::kOk;
  return result;
}

// The writing pass, relative to the calling thread's working folder.
ArchiveResult Expand(const Library& lib, const std::filesystem::path& archive, const ArchiveLimits& limits) {
  ArchiveResult result;
  std::string detail;
  Reader reader = OpenReader(lib, archive, &detail);
  if (!reader) return ArchiveFailure(ArchiveStatus::kUnreadable, detail, result);
  Writer writer(lib.write_disk_new(), WriteCloser{&lib});
  if (!writer) return ArchiveFailure(ArchiveStatus::kWriteFailed, "no writer", result);
  // These flags make libarchive itself refuse "..", absolute names and paths that lead through a
  // symbolic link, the last of which a check of the name alone cannot see. The time flag restores
  // the entries' modification times.
  lib.write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = lib.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return ArchiveFailure(ArchiveStatus::kUnreadable, ErrorText(lib, reader.get()), result);
    }
    // Checked again: the file may have changed since the checking pass.
    std::string name;
    if (CheckEntry(lib, entry, &name) != ArchiveStatus::kOk)
      return ArchiveFailure(ArchiveStatus::kUnsafeEntry, name, result);
    if (++result.entries > limits.max_entries) return ArchiveFailure(ArchiveStatus::kTooManyEntries, name, result);
    const bool folder = lib.entry_filetype(entry) == AE_IFDIR;
    // The archive's own mode bits are dropped, so no set-uid or execute bit reaches a file.
    // Folders keep the search bit, which is needed to reach what is inside them.
    lib.entry_set_perm(entry, folder ? 0755 : 0644);
    lib.entry_set_uid(entry, 0);
    lib.entry_set_gid(entry, 0);
    if (lib.write_header(writer.get(), entry) != ARCHIVE_OK) {
      return ArchiveFailure(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(lib, writer.get()), result);
    }
    if (!folder) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = lib.read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
          return ArchiveFailure(ArchiveStatus::kUnreadable, name + ": " + ErrorText(lib, reader.get()), result);
        }
        // The data itself is counted, as a header's size may be missing or wrong. With a limit of
        // 100 and two blocks of 60, the second makes 120 and ends the pass before it is written;
        // what was written earlier stays in the destination.
        result.bytes += size;
        if (result.bytes > limits.max_total_bytes) return ArchiveFailure(ArchiveStatus::kTooLarge, name, result);
        if (lib.write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return ArchiveFailure(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(lib, writer.get()), result);
        }
      }
    }
    if (lib.write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return ArchiveFailure(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(lib, writer.get()), result);
    }
  }
  // Closing applies work that libarchive puts off to the end, such as folder times. It is called
  // explicitly because the deleter would drop its error.
  if (lib.write_close(writer.get()) != ARCHIVE_OK) {
    return ArchiveFailure(ArchiveStatus::kWriteFailed, ErrorText(lib, writer.get()), result);
  }
  result.status = ArchiveStatus::kOk;
  return result;
}

}  // namespace

const char* ArchiveStatusName(ArchiveStatus status) {
  switch (status) {
    case ArchiveStatus::kOk:
      return "ok";
    case ArchiveStatus::kUnreadable:
      return "unreadable";
    case ArchiveStatus::kUnsafeEntry:
      return "unsafe entry";
    case ArchiveStatus::kTooManyEntries:
      return "too many entries";
    case ArchiveStatus::kTooLarge:
      return "too large";
    case ArchiveStatus::kWriteFailed:
      return "write failed";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new status is not handled.
  return "unreadable";
}

// Only a whole part equal to ".." is refused: "a/../b" fails at its second part, while "a..b/c"
// passes. Empty parts, as in "a//b" or after a closing slash, are allowed.
bool IsSafeArchiveEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::string_view rest(name);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // Without a further slash this takes all that is left, so the last part is tested too before
    // the loop ends.
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

ArchiveResult ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             const ArchiveLimits& limits) {
  std::string load_error;
  const Library* lib = Archive(&load_error);
  if (lib == nullptr) return ArchiveFailure(ArchiveStatus::kUnreadable, load_error, {});
  // Made absolute before the worker changes its folder; a relative path would then be looked up
  // below the destination.
  const std::filesystem::path source = std::filesystem::absolute(archive);
  ArchiveResult checked = Inspect(*lib, source, limits);
  if (!checked.Ok()) return checked;

  // The destination must already exist, as it is opened and not created. The worker enters it
  // through this descriptor and does not look the path up again.
  UniqueFd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return ArchiveFailure(ArchiveStatus::kWriteFailed,
                          "destination: " + std::error_code(errno, std::generic_category()).message(), {});
  }
  // libarchive's secure flags judge names relative to the working folder, so
  // the expansion runs on a thread whose working folder (unshared from the
  // process's) is the destination.
  ArchiveResult result;
  std::thread worker([&] {
    // The order matters: unshare gives this thread a working folder of its own, and without it
    // fchdir would move every thread of the process. If unshare fails, fchdir is not tried.
    if (::unshare(CLONE_FS) != 0 || ::fchdir(folder.Get()) != 0) {
      result = ArchiveFailure(ArchiveStatus::kWriteFailed,
                              "working folder: " + std::error_code(errno, std::generic_category()).message(), {});
      return;
    }
    result = Expand(*lib, source, limits);
  });
  // The worker uses this function's locals by reference, so it must end before they go and before
  // result is read.
  worker.join();
  return result;
}

}  // namespace vantorix::platform
