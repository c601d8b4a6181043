#pragma once

#include <cstdint>
#include <string>

// The text Windows keeps for a code: the system's table, or a module's own
// (winhttp.dll keeps the texts of its codes).
namespace updater::platform::win32 {

// Without trailing line breaks; empty when there is none. `module` is an
// HMODULE, null for the system's table.
std::string messageText(void* module, std::uint32_t code);

}  // namespace updater::platform::win32
