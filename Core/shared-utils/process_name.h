#pragma once
// The one rule that turns a process name into the key the service compares
// process names by: ASCII lower case, without a trailing ".exe" (a name of at
// least five characters), so "Game.EXE", "game.exe" and "game" are one
// process. Pure; any thread.

#include <string>
#include <string_view>

namespace Vantorix {

std::string NormalizeProcessName(std::string_view name);

}  // namespace Vantorix
