#include "Platform/archive.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include <archive.h>
#include <archive_entry.h>

#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

constexpr std::size_t kReadBlockBytes = 64 * 1024;

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadCloser>;
using Writer = std::unique_ptr<struct archive, WriteCloser>;

std::string ErrorText(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

Reader OpenReader(const std::filesystem::path& path, std::string* detail) {
  Reader reader(archive_read_new());
  if (!reader) return nullptr;
  // Zip and tar only: formats such as mtree may name files of the local disk.
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_zip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), kReadBlockBytes) != ARCHIVE_OK) {
    *detail = ErrorText(reader.get());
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
ArchiveStatus CheckEntry(struct archive_entry* entry, std::string* name) {
  const char* raw = archive_entry_pathname(entry);
  *name = raw != nullptr ? raw : "";
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
    return ArchiveStatus::kUnsafeEntry;
  }
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) return ArchiveStatus::kUnsafeEntry;
  if (!IsSafeArchiveEntryName(*name)) return ArchiveStatus::kUnsafeEntry;
  return ArchiveStatus::kOk;
}

// The checking pass: headers only, nothing written.
ArchiveResult Inspect(const std::filesystem::path& archive, const ArchiveLimits& limits) {
  ArchiveResult result;
  std::string detail;
  Reader reader = OpenReader(archive, &detail);
  if (!reader) return Fail(ArchiveStatus::kUnreadable, detail, result);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return Fail(ArchiveStatus::kUnreadable, ErrorText(reader.get()), result);
    }
    std::string name;
    if (CheckEntry(entry, &name) != ArchiveStatus::kOk) return Fail(ArchiveStatus::kUnsafeEntry, name, result);
    if (++result.entries > limits.max_entries) return Fail(ArchiveStatus::kTooManyEntries, name, result);
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size > 0) result.bytes += static_cast<std::uint64_t>(size);
    if (result.bytes > limits.max_total_bytes) return Fail(ArchiveStatus::kTooLarge, name, result);
    archive_read_data_skip(reader.get());
  }
  result.status = ArchiveStatus::kOk;
  return result;
}

// The writing pass, relative to the calling thread's working folder.
ArchiveResult Expand(const std::filesystem::path& archive, const ArchiveLimits& limits) {
  ArchiveResult result;
  std::string detail;
  Reader reader = OpenReader(archive, &detail);
  if (!reader) return Fail(ArchiveStatus::kUnreadable, detail, result);
  Writer writer(archive_write_disk_new());
  if (!writer) return Fail(ArchiveStatus::kWriteFailed, "no writer", result);
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return Fail(ArchiveStatus::kUnreadable, ErrorText(reader.get()), result);
    }
    // Checked again: the file may have changed since the checking pass.
    std::string name;
    if (CheckEntry(entry, &name) != ArchiveStatus::kOk) return Fail(ArchiveStatus::kUnsafeEntry, name, result);
    if (++result.entries > limits.max_entries) return Fail(ArchiveStatus::kTooManyEntries, name, result);
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    archive_entry_set_perm(entry, folder ? 0755 : 0644);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return Fail(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(writer.get()), result);
    }
    if (!folder) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
          return Fail(ArchiveStatus::kUnreadable, name + ": " + ErrorText(reader.get()), result);
        }
        result.bytes += size;
        if (result.bytes > limits.max_total_bytes) return Fail(ArchiveStatus::kTooLarge, name, result);
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return Fail(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(writer.get()), result);
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return Fail(ArchiveStatus::kWriteFailed, name + ": " + ErrorText(writer.get()), result);
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return Fail(ArchiveStatus::kWriteFailed, ErrorText(writer.get()), result);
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
  const std::filesystem::path source = std::filesystem::absolute(archive);
  ArchiveResult checked = Inspect(source, limits);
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
    result = Expand(source, limits);
  });
  worker.join();
  return result;
}

}  // namespace vantorix::platform
