#pragma once
// Where the service finds the programs it runs, and the search path its
// children get.
//
// The service runs as root, started from whatever console installed it: the
// PATH it inherits may name tool folders of an account's home or folders any
// user can write, ahead of /usr/bin. So a program named without a folder is
// looked up in the fixed system folders only, and every child starts with
// PATH set to them (tar itself looks up gzip or xz through its PATH).
// Thread-safe; never throws but for std::bad_alloc.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

// The folders, in search order, as a PATH value.
inline constexpr std::string_view kSystemProgramPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The first regular, executable file of that name in those folders; empty
// when there is none, or when the name is empty or holds a '/'.
std::filesystem::path FindSystemProgram(std::string_view name);

// environment ("NAME=value" each) with every PATH entry dropped and one
// PATH=kSystemProgramPath in the place of the first (at the end when there
// was none).
std::vector<std::string> WithSystemProgramPath(std::vector<std::string> environment);

}  // namespace vantorix::platform
