#pragma once
// Replaces a file's whole content atomically: a reader (in this or another
// process) sees either the old file or the new one, never a partial write.
//
// The content goes to a temporary file in the same folder, is checked, flushed
// to disk (fsync), and renamed over the target; the folder is then synced.
// On any failure the temporary file is removed, the target is left as it was,
// and the result is false with a reason in *error. The folder is not created.
// Thread-safe; concurrent writers of one target each succeed, the last rename wins.

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorix::platform {

// mode is applied to a new file; an existing target keeps its mode.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view content, std::string* error,
                         unsigned mode = 0644);

}  // namespace vantorix::platform
