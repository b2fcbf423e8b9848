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
struct Library {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_all) read_support_filter_all = nullptr;
  decltype(&::archive_read_support_format_zip) read_support_format_zip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_read_data_skip) read_data_skip = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_write_disk_new) write_disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data_block) write_data_block = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&::archive_entry_set_uid) entry_set_uid = nullptr;
  decltype(&::archive_entry_set_gid) entry_set_gid = nullptr;
};

template <typename Function>
bool Bind(void* handle, const char* name, Function& function, std::string* missing) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  if (function == nullptr && missing->empty()) *missing = name;
  return function != nullptr;
}

std::optional<Library> Load(std::string* error) {
  void* handle = ::dlopen(VANTORIX_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    *error = text != nullptr ? text : "cannot load " VANTORIX_LIBARCHIVE_SONAME;
    return std::nullopt;
  }
  Library l;
  std::string missing;
  const bool all = Bind(handle, "archive_read_new", l.read_new, &missing) &
                   Bind(handle, "archive_read_free", l.read_free, &missing) &
                   Bind(handle, "archive_read_support_filter_all", l.read_support_filter_all, &missing) &
                   Bind(handle, "archive_read_support_format_zip", l.read_support_format_zip, &missing) &
                   Bind(handle, "archive_read_support_format_tar", l.read_support_format_tar, &missing) &
                   Bind(handle, "archive_read_open_filename", l.read_open_filename, &missing) &
                   Bind(handle, "archive_read_next_header", l.read_next_header, &missing) &
                   Bind(handle, "archive_read_data_block", l.read_data_block, &missing) &
                   Bind(handle, "archive_read_data_skip", l.read_data_skip, &missing) &
                   Bind(handle, "archive_error_string", l.error_string, &missing) &
                   Bind(handle, "archive_write_disk_new", l.write_disk_new, &missing) &
                   Bind(handle, "archive_write_disk_set_options", l.write_disk_set_options, &missing) &
                   Bind(handle, "archive_write_header", l.write_header, &missing) &
                   Bind(handle, "archive_write_data_block", l.write_data_block, &missing) &
                   Bind(handle, "archive_write_finish_entry", l.write_finish_entry, &missing) &
                   Bind(handle, "archive_write_close", l.write_close, &missing) &
                   Bind(handle, "archive_write_free", l.write_free, &missing) &
                   Bind(handle, "archive_entry_pathname", l.entry_pathname, &missing) &
                   Bind(handle, "archive_entry_hardlink", l.entry_hardlink, &missing) &
                   Bind(handle, "archive_entry_symlink", l.entry_symlink, &missing) &
                   Bind(handle, "archive_entry_filetype", l.entry_filetype, &missing) &
                   Bind(handle, "archive_entry_size_is_set", l.entry_size_is_set, &missing) &
                   Bind(handle, "archive_entry_size", l.entry_size, &missing) &
                   Bind(handle, "archive_entry_set_perm", l.entry_set_perm, &missing) &
                   Bind(handle, "archive_entry_set_uid", l.entry_set_uid, &missing) &
                   Bind(handle, "archive_entry_set_gid", l.entry_set_gid, &missing);
  if (!all) {
    *error = std::string(VANTORIX_LIBARCHIVE_SONAME) + " has no " + missing;
    ::dlclose(handle);
    return std::nullopt;
  }
  return l;
}

// The loaded library, or null with the reason; loaded once, by the first caller.
const Library* Archive(std::string* error) {
  static std::string load_error;
  static const std::optional<Library> library = Load(&load_error);
  if (!library) *error = load_error;
  return library ? &*library : nullptr;
}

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

ArchiveResult Fail(ArchiveStatus status, std::string detail, const ArchiveResult& so_far) {
  ArchiveResult result = so_far;
  result.status = status;
  result.detail = std::move(detail);
  return result;
}

// The entry's name, or empty when it is no regular file or folder.
ArchiveStatus CheckEntry(const Library& lib, struct archive_entry* entry, std::string* name) {
  const char* raw = lib.entry_pathname(entry);
  *name = raw != nullptr ? raw : "";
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
  if (!reader) return Fail(ArchiveStatus::kUnreadable, detail, result);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = lib.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return Fail(ArchiveStatus::kUnreadable, ErrorText(lib, reader.get()), result);
    }
    std::string name;
    if (CheckEntry(lib, entry, &name) != ArchiveStatus::kOk) return Fail(ArchiveStatus::kUnsafeEntry, name, result);
    if (++result.entries > limits.max_entries) return Fail(ArchiveStatus::kTooManyEntries, name, result);
    const la_int64_t size = lib.entry_size_is_set(entry) ? lib.entry_size(entry) : 0;
    if (size > 0) result.bytes += static_cast<std::uint64_t>(size);
    if (result.bytes > limits.max_total_bytes) return Fail(ArchiveStatus::kTooLarge, name, result);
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
  if (!reader) return Fail(ArchiveStatus::kUnreadable, detail, result);
  Writer writer(lib.write_disk_new(), WriteCloser{&lib});
  if (!writer) return Fail(ArchiveStatus::kWriteFailed, "no writer", result);
  lib.write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = lib.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return Fail(ArchiveStatus::kUnreadable, ErrorText(lib, reader.get()), result);
    }
    // Checked again: the file may have changed since the checking pass.
    std::string name;
    if (CheckEntry(lib, entry, &name) != ArchiveStatus::kOk) return Fail(ArchiveStatus::kUnsafeEntry, name, result);
    if (++result.entries > limits.max_entries) return Fail(ArchiveStatus::kTooManyEntries, name, result);
    const bool folder = lib.entry_filetype(entry) == AE_IFDIR;
    lib.entry_set_perm(entry, folder ? 0755 : 0644);
    lib.entry_set_uid(entry, 0);
    lib.entry_set_gid(entry, 0);
    if (lib.write_header(writer.get(), entry) != ARCHIVE_OK) {
      return Fail(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(lib, writer.get()), result);
    }
    if (!folder) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = lib.read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
          return Fail(ArchiveStatus::kUnreadable, name + ": " + ErrorText(lib, reader.get()), result);
        }
        result.bytes += size;
        if (result.bytes > limits.max_total_bytes) return Fail(ArchiveStatus::kTooLarge, name, result);
        if (lib.write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return Fail(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(lib, writer.get()), result);
        }
      }
    }
    if (lib.write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return Fail(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(lib, writer.get()), result);
    }
  }
  if (lib.write_close(writer.get()) != ARCHIVE_OK) {
    return Fail(ArchiveStatus::kWriteFailed, ErrorText(lib, writer.get()), result);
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
  return "unreadable";
}

bool IsSafeArchiveEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::string_view rest(name);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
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
  if (lib == nullptr) return Fail(ArchiveStatus::kUnreadable, load_error, {});
  const std::filesystem::path source = std::filesystem::absolute(archive);
  ArchiveResult checked = Inspect(*lib, source, limits);
  if (!checked.Ok()) return checked;

  UniqueFd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return Fail(ArchiveStatus::kWriteFailed,
                "destination: " + std::error_code(errno, std::generic_category()).message(), {});
  }
  // libarchive's secure flags judge names relative to the working folder, so
  // the expansion runs on a thread whose working folder (unshared from the
  // process's) is the destination.
  ArchiveResult result;
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0 || ::fchdir(folder.Get()) != 0) {
      result = Fail(ArchiveStatus::kWriteFailed,
                    "working folder: " + std::error_code(errno, std::generic_category()).message(), {});
      return;
    }
    result = Expand(*lib, source, limits);
  });
  worker.join();
  return result;
}

}  // namespace vantorix::platform
