/*
 * Decides which paths and names the daemon may act on: where a volume's image goes, whether a file
 * is one of its own images, and whether a device name is plain enough to pass on.
 */
#include "Daemon/ImageFiles.hpp"

#include <algorithm>
#include <system_error>

namespace CVDaemon {

namespace {

constexpr std::string_view imageExtension = ".dmg";

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Exactly the text imageURL gives a UUID.
bool isUpperCaseUUIDString(std::string_view text) {
    // Parsing and printing back rejects text that parses but is spelled differently, such as lower
    // case.
    const auto uuid = CVFoundation::UUID::parse(text);
    return uuid && uuid->uuidString() == text;
}

} // namespace

std::filesystem::path imageURL(const CVFoundation::UUID& volume) {
    // Throws when no temporary directory can be found, which activation reports as a failed step.
    return std::filesystem::temp_directory_path() / (volume.uuidString() + std::string(imageExtension));
}

bool isDaemonImage(const std::filesystem::path& image) {
    const std::string name = image.filename().string();
    // Four is the length of ".dmg": for "X.dmg" only "X" is checked.
    if (!name.ends_with(imageExtension) || !isUpperCaseUUIDString(std::string_view(name).substr(0, name.size() - 4))) {
        return false;
    }
    std::error_code error;
    // The error-code overloads make a missing directory or image answer false instead of throwing.
    const auto temporaryDirectory = std::filesystem::temp_directory_path(error);
    return !error && std::filesystem::equivalent(image.parent_path(), temporaryDirectory, error) && !error;
}

bool isPlainDeviceName(std::string_view name) {
    if (!name.starts_with("disk")) {
        return false;
    }
    name.remove_prefix(4);
    // "disk3s1" splits into "3" and "1"; "disk", "disk3s" and "disk3s1s2" fail because a part is
    // empty or not all digits.
    const auto slice = name.find('s');
    if (slice == std::string_view::npos) {
        return isDigits(name);
    }
    return isDigits(name.substr(0, slice)) && isDigits(name.substr(slice + 1));
}

} // namespace CVDaemon
