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
#include <string>

namespace vantorix::platform {

// Links are followed: what is checked is the file that would be read or run
// and the folder that holds it. When the answer is no and reason is given, it
// gets a short English text for the log ("the file may be written by others").
bool IsTrustedExecutable(const std::filesystem::path& path, std::string* reason = nullptr);
bool IsTrustedDataFile(const std::filesystem::path& path, std::string* reason = nullptr);

}  // namespace vantorix::platform
