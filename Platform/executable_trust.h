#pragma once
// Whether a program found on disk may be run by this (privileged) process.
//
// A program is trusted when it is a regular file with an execute bit, and
// both the file and the folder holding it are owned by root or by this
// process's own user and are not writable by group or others. Anyone who
// could replace such a file could already act as us. A data file this process
// will parse (a model file found beside the program) is held to the same rule
// without the execute bit. Thread-safe; never throws.

#include <filesystem>

namespace vantorix::platform {

bool IsTrustedExecutable(const std::filesystem::path& path);
bool IsTrustedDataFile(const std::filesystem::path& path);

}  // namespace vantorix::platform
