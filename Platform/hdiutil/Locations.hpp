#pragma once

// Where the disk-image tool and its devices live. Shared by the tool itself, by DiskImage (which runs
// the tool and matches its device entries) and by device-daemon (which changes the device modes).

#include "Platform/hdiutil/BuiltLocation.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace hdiutil {

// The tool to run: $CV_HDIUTIL, else the one built with this tree.
inline std::filesystem::path executablePath() {
    const char* configured = std::getenv("CV_HDIUTIL");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return std::filesystem::path(builtExecutablePath);
}

// The folder of device nodes: $CV_DEV_DIR, else /dev.
inline std::filesystem::path deviceDirectory() {
    const char* configured = std::getenv("CV_DEV_DIR");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return "/dev";
}

// The node of a device by its BSD name ("disk4" -> "<device directory>/disk4"). The tool prints and
// lists exactly these paths, so comparing them as text is sound.
inline std::string devicePath(std::string_view bsdName) {
    return (deviceDirectory() / std::filesystem::path(bsdName)).string();
}

} // namespace hdiutil
