#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hdiutil {

// One attached image: the device's BSD name ("disk4"), its node path and the image file behind it.
struct AttachedDevice {
    unsigned number = 0;
    std::string bsdName;
    std::string devicePath;
    std::string imagePath;
};

// The folder of device nodes. A device is the pair of symbolic links diskN and rdiskN to its image
// file, so bytes written to either node land in the image and the folder itself is the whole state.
// Every change happens under an exclusive lock on the folder, so concurrent tools (also in other
// processes) never claim one number twice; diskN is made first and removed last, so it alone says
// whether a number is taken.
class DeviceDirectory {
public:
    explicit DeviceDirectory(std::filesystem::path directory);

    // Attaches the image as the lowest free diskN and returns that device.
    AttachedDevice attach(const std::filesystem::path& imagePath) const;

    // Detaches the device named by a BSD name ("disk4", "rdisk4") or by its node path in this folder.
    void detach(std::string_view device) const;

    // Every attached device, by number.
    std::vector<AttachedDevice> devices() const;

    // "disk4" or "rdisk4" -> 4; anything else (slices, paths, other names) -> nothing.
    static std::optional<unsigned> deviceNumber(std::string_view name, bool acceptRaw);

private:
    std::string nodePath(std::string_view name) const;

    std::filesystem::path directory_;
};

} // namespace hdiutil
