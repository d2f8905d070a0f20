#pragma once

#include "Foundation/Extensions/XPCDictionaryUUID.hpp"

#include <filesystem>
#include <string_view>

namespace CVDaemon {

// Where the image of a volume lives: the process's temporary directory, named by the UUID's
// upper-case text + ".dmg".
std::filesystem::path imageURL(const CVFoundation::UUID& volume);

// True only for files this daemon makes: directly in its temporary directory and named by an
// upper-case UUID + ".dmg". Deactivation removes nothing else, whatever the device was attached from.
bool isDaemonImage(const std::filesystem::path& image);

// A plain BSD name of a whole disk or a slice: "disk" and digits, optionally "s" and digits.
// Nothing that could be read as an option or a path.
bool isPlainDeviceName(std::string_view name);

} // namespace CVDaemon
